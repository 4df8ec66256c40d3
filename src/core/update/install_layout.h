// The per-user install layout the self-update service keeps:
//
//   $XDG_DATA_HOME/velmora-studio/app/
//     0.1.8/             one folder per installed version (bin/velmora-studio, bin/velmora-update-helper)
//     current -> 0.1.8   the version that starts; replaced only by renaming a new link over it
//     state.json         {"installed_version":"0.1.8","pending_hook":null|"first_install"|"after_update"}
//
// A program whose executable does not lie in the version folder the state names is not installed
// through the service (a development build in the build tree, say).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace velmora::update {

namespace fs = std::filesystem;

inline constexpr const char* kProgramPath = "bin/velmora-studio";
inline constexpr const char* kHelperPath = "bin/velmora-update-helper";

enum class PendingHook { None, FirstInstall, AfterUpdate };

struct InstallState {
    std::string installed_version;
    PendingHook pending_hook = PendingHook::None;
};

struct InstallLayout {
    fs::path root;  // .../velmora-studio/app

    static InstallLayout for_user();  // from the XDG variables of this process
    fs::path version_dir(const std::string& version) const { return root / version; }
    fs::path current_link() const { return root / "current"; }
    fs::path state_file() const { return root / "state.json"; }

    Result<InstallState> read_state() const;
    // Written to a temporary file and renamed over the old one.
    Status write_state(const InstallState& state) const;
    // Points `current` at a version folder: a new link renamed over the old one, so `current` always
    // names either the old or the new version.
    Status switch_current(const std::string& version) const;
};

// The install the running program belongs to, with its state; fails with the reason when the program
// was not installed through the service.
struct OpenedInstall {
    InstallLayout layout;
    InstallState state;
};
Result<OpenedInstall> open_install(const fs::path& running_executable);

// The running program's executable, symbolic links resolved.
fs::path running_executable();

}  // namespace velmora::update
