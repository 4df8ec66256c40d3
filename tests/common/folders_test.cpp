/*
 * Runs the folder lookups against a table of environments, setting or clearing HOME and the two
 * XDG variables for each row before comparing the paths that come back.
 */
#include "common/folders.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_home.h"

namespace velmora {
namespace {

using std::filesystem::path;

struct FolderCase {
    const char* label;
    // nullopt stands for a variable that is not set, while path("") sets it to an empty text; the
    // relative "rel" and the empty one both fall back to the folders under HOME.
    std::optional<path> home, config_home, data_home;
    path config, data, home_dir;
};

TEST(Folders, FollowXdgVariablesThenHomeThenCurrentFolder) {
    const FolderCase cases[] = {
        {"xdg set", "/h", "/c", "/d", "/c/velmora-studio", "/d/velmora-studio", "/h"},
        {"xdg unset", "/h", std::nullopt, std::nullopt, "/h/.config/velmora-studio",
         "/h/.local/share/velmora-studio", "/h"},
        {"xdg relative is ignored", "/h", path("rel"), path(""), "/h/.config/velmora-studio",
         "/h/.local/share/velmora-studio", "/h"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "./velmora-studio", "./velmora-studio",
         "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempHome env;
        env.set("HOME", c.home);
        env.set("XDG_CONFIG_HOME", c.config_home);
        env.set("XDG_DATA_HOME", c.data_home);
        EXPECT_EQ(folders::config_dir(), c.config);
        EXPECT_EQ(folders::data_dir(), c.data);
        EXPECT_EQ(folders::home_dir(), c.home_dir);
    }
}

}  // namespace
}  // namespace velmora
