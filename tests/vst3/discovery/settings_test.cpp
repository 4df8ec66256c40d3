// vst3-settings.json: strict loading with the move to .bak, the saved layout, failed saves, and the
// commands that change the record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/file_bytes.h"
#include "support/small_tmpfs.h"
#include "support/temp_home.h"
#include "test_paths.h"
#include "vst3/discovery/plugin_cache_commands.h"
#include "vst3/discovery/vst3_settings.h"

namespace velmora::vst3 {
namespace {

namespace fs = std::filesystem;

using velmora::testing::read_all;
using velmora::testing::write_all;

// The backslashes and quotes in the path and the name force escaping on save, and the empty last
// field must still be written. The class id is 4 + 28 = 32 characters long.
PluginInfo sample_plugin() {
    return {"C:\\VST3\\Gain.vst3",
            "/usr/lib/vst3/Gain.vst3/Contents/x86_64-linux/Gain.so",
            "Gain \"Pro\"",
            "Velmora Tests",
            "Audio Module Class",
            "0AB1" + std::string(28, '0'),
            ""};
}

// A complete plug-in record with sdk_version as its last key. The damaged-file test relies on that
// order: it cuts the text at that key and closes the object again, which leaves exactly one field
// missing.
const char* const kPluginJson =
    R"({"bundle_path":"b","binary_path":"c","name":"n","vendor":"v","category":"Audio Module Class",)"
    R"("cid_hex":"00","sdk_version":""})";

// home must stay the first member: the three paths are initialised from home.config(), and members
// are initialised in order of declaration.
class SettingsFile : public ::testing::Test {
  protected:
    velmora::testing::TempHome home;
    fs::path file = home.config() / "vst3-settings.json";
    fs::path bak = home.config() / "vst3-settings.json.bak";
    fs::path tmp = home.config() / "vst3-settings.json.tmp";

    // Loads the settings while standard error is captured and hands the text back through log, so
    // a test can check the warning, or its absence, along with the record. Captures cannot be
    // nested, so don't call it inside another one.
    Vst3Settings load_logging(std::string& log) {
        ::testing::internal::CaptureStderr();
        Vst3Settings s = load_vst3_settings();
        log = ::testing::internal::GetCapturedStderr();
        return s;
    }
};

TEST_F(SettingsFile, FirstStartGivesDefaultsAndWritesNothing) {
    std::string log;
    EXPECT_EQ(load_logging(log), Vst3Settings{});
    EXPECT_EQ(log, "");
    // Loading creates the config folder but no settings file in it; defaults reach the disk only
    // through a save.
    EXPECT_TRUE(fs::is_directory(home.config()));
    EXPECT_TRUE(fs::is_empty(home.config()));
    // This state is default-constructed and never loaded, so the expected text shows the layout of
    // an empty record, with an unset time as null.
    Vst3State state;
    EXPECT_EQ(json::write_compact(get_vst3_settings(state)),
              R"({"custom_scan_paths":[],"cached_plugins":[],"last_scan_unix":null})");
}

TEST_F(SettingsFile, DamagedFilesAreMovedToBakAndGiveDefaults) {
    const std::string plugin = kPluginJson;
    struct Case {
        const char* label;
        std::string bytes;
        std::string reason;  // the reader's text inside the warning
    };
    // The reason is matched as a substring of the warning, so it may be one word from the parser
    // or a full message with the path of the bad element, such as cached_plugins[0].
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"custom_scan_paths\":[],\"cached_plugins\":[]}",
         "byte-order mark"},
        {"duplicate key", R"({"custom_scan_paths":[],"cached_plugins":[],"custom_scan_paths":[]})",
         "duplicate"},
        {"negative time", R"({"custom_scan_paths":[],"cached_plugins":[],"last_scan_unix":-1})",
         "last_scan_unix: invalid type: integer `-1`, expected u64 or null"},
        {"fractional time", R"({"custom_scan_paths":[],"cached_plugins":[],"last_scan_unix":1.5})",
         "last_scan_unix: invalid type: floating point `1.5`, expected u64 or null"},
        {"trailing bytes", R"({"custom_scan_paths":[],"cached_plugins":[]} x)", "trailing"},
        {"no custom paths", R"({"cached_plugins":[]})", "missing field `custom_scan_paths`"},
        {"no plugin list", R"({"custom_scan_paths":[]})", "missing field `cached_plugins`"},
        {"plugin without sdk_version",
         R"({"custom_scan_paths":[],"cached_plugins":[)" + plugin.substr(0, plugin.find(",\"sdk_version")) +
             "}]}",
         "cached_plugins[0]: missing field `sdk_version`"},
        {"path not a string", R"({"custom_scan_paths":[7],"cached_plugins":[]})",
         "custom_scan_paths[0]: invalid type: integer `7`, expected a string"},
        {"empty file", "", "EOF"},
        {"not an object", "[]", "invalid type: sequence, expected a map"},
    };
    // Each damaged file is kept under a name of its own: no later one replaces an earlier backup.
    write_all(bak, "older backup");
    // Counts the backups from 1. The plain .bak name is already taken by the older backup, so the
    // first case must land in vst3-settings.json.1.bak, the second in vst3-settings.json.2.bak,
    // and so on.
    int number = 0;
    for (const auto& c : cases) {
        write_all(file, c.bytes);
        const fs::path numbered = home.config() / ("vst3-settings.json." + std::to_string(++number) + ".bak");
        std::string log;
        EXPECT_EQ(load_logging(log), Vst3Settings{}) << c.label;
        EXPECT_NE(log.find("vst3-settings.json defekt ("), std::string::npos) << c.label << ": " << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.label << ": " << log;
        EXPECT_NE(log.find("), wird nach .bak verschoben"), std::string::npos) << c.label << ": " << log;
        EXPECT_NE(log.find("velmora_studio_lib::vst3::settings"), std::string::npos) << c.label;
        EXPECT_NE(log.find("vst3-settings.json liegt jetzt in " + numbered.string()), std::string::npos)
            << c.label << ": " << log;
        // The damaged file is moved, not copied. The name is then free, and the next case writes
        // its own bytes there.
        EXPECT_FALSE(fs::exists(file)) << c.label;
        EXPECT_EQ(read_all(numbered), c.bytes) << c.label;
    }
    EXPECT_EQ(read_all(bak), "older backup");
    // A second pass once all cases have run: the check inside the loop would miss a later case
    // overwriting an earlier backup.
    number = 0;
    for (const auto& c : cases)
        EXPECT_EQ(read_all(home.config() / ("vst3-settings.json." + std::to_string(++number) + ".bak")),
                  c.bytes);
}

TEST_F(SettingsFile, AcceptedFormsLoadAndUnknownKeysGoAtTheNextSave) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<uint64_t> time;
    };
    // The time may be absent or null, and both load as no value. 18446744073709551615 is 2^64 - 1,
    // the largest value the field can hold; it must survive exactly, which a detour through a
    // double would not allow.
    const Case cases[] = {
        {"white space around", " \n\t{\"custom_scan_paths\":[\"/a\"],\"cached_plugins\":[]}\n ",
         std::nullopt},
        {"time null", R"({"custom_scan_paths":["/a"],"cached_plugins":[],"last_scan_unix":null})",
         std::nullopt},
        {"time max",
         R"({"custom_scan_paths":["/a"],"cached_plugins":[],"last_scan_unix":18446744073709551615})",
         UINT64_MAX},
        {"unknown keys",
         std::string(R"({"extra":{"x":1},"custom_scan_paths":["/a"],"cached_plugins":[)") + kPluginJson +
             R"(],"last_scan_unix":5})",
         5},
    };
    for (const auto& c : cases) {
        write_all(file, c.bytes);
        std::string log;
        Vst3Settings s = load_logging(log);
        EXPECT_EQ(log, "") << c.label;
        EXPECT_EQ(s.custom_scan_paths, std::vector<std::string>{"/a"}) << c.label;
        EXPECT_EQ(s.last_scan_unix, c.time) << c.label;
        // Saving writes the record and not the text it was read from, so the key "extra" is lost
        // here while the known fields load back equal.
        ASSERT_TRUE(save_vst3_settings(s)) << c.label;
        EXPECT_EQ(read_all(file).find("extra"), std::string::npos) << c.label;
        EXPECT_EQ(load_vst3_settings(), s) << c.label;
    }
}

TEST_F(SettingsFile, SavedLayoutIsTwoSpaceIndentedInFieldOrder) {
    Vst3Settings s;
    s.custom_scan_paths = {"C:\\Plugins", "/home/x/VST"};
    s.cached_plugins = {sample_plugin()};
    s.last_scan_unix = 1700000000;
    ASSERT_TRUE(save_vst3_settings(s));
    EXPECT_EQ(read_all(file), R"({
  "custom_scan_paths": [
    "C:\\Plugins",
    "/home/x/VST"
  ],
  "cached_plugins": [
    {
      "bundle_path": "C:\\VST3\\Gain.vst3",
      "binary_path": "/usr/lib/vst3/Gain.vst3/Contents/x86_64-linux/Gain.so",
      "name": "Gain \"Pro\"",
      "vendor": "Velmora Tests",
      "category": "Audio Module Class",
      "cid_hex": "0AB10000000000000000000000000000",
      "sdk_version": ""
    }
  ],
  "last_scan_unix": 1700000000
})");
    // Masked to the permission bits, the mode must be exactly 0600: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{});
    EXPECT_EQ(load_vst3_settings(), s);

    // Empty lists stay on one line as [], and the unset time is written as null instead of being
    // left out.
    ASSERT_TRUE(save_vst3_settings(Vst3Settings{}));
    EXPECT_EQ(read_all(file),
              "{\n  \"custom_scan_paths\": [],\n  \"cached_plugins\": [],\n  \"last_scan_unix\": null\n}");
}

TEST_F(SettingsFile, FailedSavesKeepTheFileAndTheChangeInMemory) {
    // The small file system is mounted over the config folder, so using up its inodes makes file
    // creation fail there and nowhere else. Where mounting isn't possible, the test is skipped.
    velmora::testing::SmallTmpfs disk(home.config(), "64k", /*inodes=*/16);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error());
    // The braces fill custom paths, cached plug-ins and scan time in that order. This save and the
    // next must come before the inodes run out, as they produce the good file that has to survive.
    ASSERT_TRUE(save_vst3_settings(Vst3Settings{{}, {sample_plugin()}, 42}));
    Vst3State state;
    state.settings = load_vst3_settings();
    ASSERT_TRUE(set_vst3_settings(state, {"/old"}));
    const std::string before = read_all(file);

    ASSERT_TRUE(disk.use_up_inodes());  // the temporary file cannot be created
    auto refused = set_vst3_settings(state, {"/new", "/new"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "tmp-File anlegen fehlgeschlagen: No space left on device (os error 28)");
    // Position 1 is right after the opening brace. The refused paths are therefore in the memory
    // record, duplicate included, although the file still holds "/old".
    EXPECT_EQ(json::write_compact(get_vst3_settings(state)).find(R"("custom_scan_paths":["/new","/new"])"),
              1u);
    EXPECT_EQ(state.settings.cached_plugins.size(), 1u);
    EXPECT_EQ(read_all(file), before);
    // Gives the inodes back; without this the next save would fail as well.
    disk.free_up();

    // Cleared paths keep the list and the time.
    auto cleared = set_vst3_settings(state, {});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(json::write_compact(*cleared),
              json::write_compact(to_json(Vst3Settings{{}, {sample_plugin()}, 42})));
    // Loads from disk again, because the returned record alone would not show that the change
    // reached the file.
    EXPECT_TRUE(load_vst3_settings().custom_scan_paths.empty());
    EXPECT_EQ(load_vst3_settings().last_scan_unix, 42u);
}

// Two running copies: the paths set in one and the scan saved by the other are both kept.
TEST_F(SettingsFile, ChangesOfTwoCopiesAreBothKept) {
    // Neither state loads anything first, so second has never seen "/from-first".
    Vst3State first, second;
    ASSERT_TRUE(set_vst3_settings(first, {"/from-first"}));
    // The lambda sets just the list and the time. The path set by first can survive only if
    // change() applies the lambda to what the file holds now; saving second's own empty record
    // would erase it.
    ASSERT_TRUE(second.change([](Vst3Settings& s) {
        s.cached_plugins = {sample_plugin()};
        s.last_scan_unix = 7;
    }));
    EXPECT_EQ(load_vst3_settings(), (Vst3Settings{{"/from-first"}, {sample_plugin()}, 7}));
    EXPECT_EQ(second.settings, load_vst3_settings()) << "the record now is what was written";
}

TEST_F(SettingsFile, WriteFailingPartWayLeavesTheFormerFileWhole) {
    Vst3Settings big;
    // 200 paths of at least 17 characters come to more than 3400 bytes, well past the 1024 allowed
    // below.
    for (int i = 0; i < 200; ++i) big.custom_scan_paths.push_back("/plugins/folder-" + std::to_string(i));
    ASSERT_TRUE(save_vst3_settings(Vst3Settings{{"/kept"}, {sample_plugin()}, 7}));
    const std::string before = read_all(file);

    // A child whose files may not grow past 1 KiB: the write stops part-way with EFBIG.
    pid_t child = ::fork();
    // The limit is set in a forked child because it lasts for the life of the process and would
    // hit later tests. SIGXFSZ is ignored first: by default it kills the process, whereas ignored
    // it lets the write return EFBIG.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = save_vst3_settings(big);
        // The verdict travels as the exit code, since a failed expectation in the child would not
        // be counted in the parent. _exit skips the exit handlers and stdio buffers inherited from
        // the test program.
        _exit(!saved && saved.error() == "schreiben fehlgeschlagen: File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first: a child ended by a signal has no valid exit code and must count as a
    // failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the save must fail with the write's message";
    EXPECT_EQ(read_all(file), before);
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{})
        << "a failed save removes its temporary file";
    EXPECT_EQ(load_vst3_settings().custom_scan_paths, std::vector<std::string>{"/kept"});

    // A save killed part-way leaves its temporary file; the next start removes it.
    write_all(tmp, "{\"custom_scan_paths\": [");
    // Leftovers are planted in both forms, the bare .tmp name and one with a suffix. Both hold
    // cut-off JSON, yet loading must still return the record from the settings file itself.
    write_all(tmp.native() + ".Zq81xY", "{\"custom_scan_paths\": [\"/a");
    EXPECT_EQ(load_vst3_settings().custom_scan_paths, std::vector<std::string>{"/kept"});
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{});
}

TEST_F(SettingsFile, RescanWhoseSaveFailsStillShowsTheNewList) {
    const fs::path root = home.root() / "plugins";
    fs::create_directories(root);
    fs::create_directory_symlink(testing::plugin_bundle("velmora_test_gain_plain"),
                                 root / "velmora_test_gain_plain.vst3");
    Vst3State state;
    // The scan root is put straight into the memory record, because saving it would need the file
    // name that is blocked below.
    state.settings.custom_scan_paths = {root.string()};
    state.settings.cached_plugins = {sample_plugin()};
    fs::create_directories(file / "blocker");  // what stands at the name cannot be read, so it stays
    auto scanned = rescan_vst3_plugins(state);
    ASSERT_FALSE(scanned);
    // The error comes from reading, not writing: a save looks at what stands at the name first and
    // gives up if it can't be read, leaving the folder alone.
    EXPECT_EQ(scanned.error(), "lesen fehlgeschlagen: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file / "blocker"));
    // The list is taken from the state, so it shows the scan's result even though nothing was
    // written. The old entry is searched by its binary path, which the scanned module does not
    // share.
    const std::string listed = json::write_compact(list_vst3_plugins(state));
    EXPECT_NE(listed.find("\"name\":\"Velmora Test Gain Plain\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find(sample_plugin().binary_path), std::string::npos)
        << "the scan's list replaces the old one";
    ASSERT_TRUE(state.settings.last_scan_unix);
    // Five seconds of tolerance cover the time between the scan's clock reading and this one.
    EXPECT_NEAR(double(*state.settings.last_scan_unix), double(::time(nullptr)), 5.0);
}

}  // namespace
}  // namespace velmora::vst3
