#include "common/folders.h"

#include <glib.h>

#include <cstdlib>
#include <string>

namespace velmora::folders {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "velmora-studio";

// An environment variable that holds an absolute path; relative values are ignored, as the XDG base
// directory rules ask.
const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : nullptr;
}

// The XDG base folder from its variable, else from HOME and the conventional sub-folder.
fs::path xdg_base(const char* variable, const char* below_home) {
    if (const char* v = absolute_env(variable)) return fs::path(v) / kAppFolder;
    if (const char* home = absolute_env("HOME")) return fs::path(home) / below_home / kAppFolder;
    return fs::path(".") / kAppFolder;
}

}  // namespace

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home && home[0] ? fs::path(home) : fs::path(".");
}

fs::path config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

fs::path data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

fs::path music_dir() {
    // GLib reads the user-dirs file once per process; its reload call is not thread-safe, so a Music
    // folder changed while the program runs applies from the next start.
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); music && music[0])
        return fs::path(music);
    return home_dir();
}

}  // namespace velmora::folders
