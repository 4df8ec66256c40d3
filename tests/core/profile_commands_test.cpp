// The profile and settings commands where the file cannot take the change: the change stays in memory.
#include "core/profile_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/small_tmpfs.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace pc = profile_commands;

StreamProfile profile(std::string name) {
    StreamProfile p;
    p.name = std::move(name);
    p.source_password = "pw";
    return p;
}

// Counts through the command's answer, which shows the profiles in memory; the file may hold fewer
// after a failed save.
size_t stored_profiles(ProfileState& state) {
    return pc::list_profiles(state).get("profiles")->as_array().size();
}

class ProfileCommands : public ::testing::Test {
  protected:
    testing::TempHome home;
    // Initialised after home, so that the load looks into the temporary folder.
    std::shared_ptr<ProfileState> state = ProfileState::load();
    fs::path file = home.config() / "profiles.json";
};

TEST_F(ProfileCommands, BlankNamesAreRefusedBeforeAnythingChanges) {
    // Blank covers more than ASCII: the ideographic space, the no-break space and the line
    // separator count as well. A name with blanks around a letter, as in the last check, is
    // accepted.
    for (const char* name : {"", "   ", "\t\n", "\u3000\u00a0", "\u2028"}) {
        auto r = pc::save_profile(*state, profile(name));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Profil-Name darf nicht leer sein");
    }
    EXPECT_EQ(stored_profiles(*state), 0u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(pc::save_profile(*state, profile(" x ")));
}

TEST_F(ProfileCommands, FailedSaveKeepsTheChangeInMemoryForTheNextSave) {
    // Mounted over the folder after the state was loaded from it, so the saves below meet the
    // small file system.
    testing::SmallTmpfs disk(home.config(), "64k", /*inodes=*/16);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error());
    ASSERT_TRUE(disk.use_up_inodes());  // no temporary file can be made
    auto saved = pc::save_profile(*state, profile("Main"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Tmp-Datei erstellen: No space left on device (os error 28)");
    // This save fails like the one before, and both changes now wait in memory together.
    auto dir = pc::set_recording_dir(*state, std::string("/rec"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(stored_profiles(*state), 1u);
    EXPECT_EQ(*pc::get_app_settings(*state).get("effective_recording_dir"), json::Value("/rec"));
    EXPECT_FALSE(fs::exists(file));

    disk.free_up();
    // The command sets just the changelog version, yet its save carries the waiting profile and
    // recording folder along. Saving the profile had also made it the last used one, which the
    // reloaded store shows.
    ASSERT_TRUE(pc::mark_changelog_seen(*state, "0.1.8"));
    auto reloaded = load_profiles().store;
    ASSERT_EQ(reloaded.profiles.size(), 1u);
    EXPECT_EQ(reloaded.last_used, "Main");
    EXPECT_EQ(reloaded.settings.recording_dir, "/rec");
    EXPECT_EQ(reloaded.settings.last_seen_changelog_version, "0.1.8");
}

TEST_F(ProfileCommands, RefusedSavesFailEveryChangingCommandAndTouchNoFile) {
    std::ofstream(file) << "the user's real file";
    // Set by hand here; a load sets it when the file can neither be read nor moved aside.
    state->saves_refused = "gesperrt";
    // The commands run in this order on one state while the list is built, and their results are
    // checked afterwards. An earlier refusal therefore must not turn a later command into a
    // success.
    const std::vector<std::pair<const char*, Result<json::Value>>> results = {
        {"save_profile", pc::save_profile(*state, profile("x"))},
        {"delete_profile", pc::delete_profile(*state, "x")},
        {"set_last_used_profile", pc::set_last_used_profile(*state, std::nullopt)},
        {"set_app_settings", pc::set_app_settings(*state, AppSettings{})},
        {"set_recording_dir", pc::set_recording_dir(*state, std::nullopt)},
        {"set_last_audio_source", pc::set_last_audio_source(*state, std::string("in::x"))},
        {"mark_changelog_seen", pc::mark_changelog_seen(*state, "0.1.8")},
    };
    for (const auto& [name, r] : results) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "gesperrt") << name;
    }
    // A command that wrote despite its error would have replaced this text, which is not even
    // JSON.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's real file");
}

}  // namespace
}  // namespace velmora
