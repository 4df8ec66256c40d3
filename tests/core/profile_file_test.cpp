// profiles.json on disk: loading damaged and unreadable files, the atomic 0600 save and its failures.
#include "core/profile_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "core/profile_state.h"
#include "platform/secret_key.h"
#include "platform/secrets.h"
#include "support/file_bytes.h"
#include "support/sample_profile.h"
#include "support/small_tmpfs.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using testing::write_all;

using testing::sample_profile;

// Gives each test a home of its own. The paths below are built from it, so it has to stay the
// first member.
class ProfilesOnDisk : public ::testing::Test {
  protected:
    testing::TempHome home;
    fs::path file = home.config() / "profiles.json";
    fs::path bak = home.config() / "profiles.json.bak";
    fs::path tmp = home.config() / "profiles.json.tmp";

    // Lists leftovers of saves to profiles.json; an empty list means that a save or load has
    // cleaned up after itself.
    std::vector<std::string> temp_files() const { return testing::temp_files_of(file); }

    // Loads and returns what was logged meanwhile.
    std::string load_logging(LoadedProfiles& out) {
        ::testing::internal::CaptureStderr();
        // The warnings go to stderr, which is captured around this call alone. Whatever out held
        // before is replaced as a whole.
        out = load_profiles();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(ProfilesOnDisk, FirstStartCreatesTheFolderAndWritesNothing) {
    LoadedProfiles loaded;
    EXPECT_EQ(load_logging(loaded), "");
    EXPECT_EQ(loaded.store, ProfileStore{});
    EXPECT_FALSE(loaded.saves_refused);
    // The load makes the folder but no default profiles.json; the file first appears with a save.
    EXPECT_TRUE(fs::is_directory(home.config()));
    EXPECT_TRUE(fs::is_empty(home.config()));
}

TEST_F(ProfilesOnDisk, DamagedFilesAreMovedAsideWithAWarningThatQuotesNothing) {
    // One marker word stands in the name, the address, the password and the station name, so a
    // single search of the log tells whether the warning gave away any of them.
    const std::string good_profile =
        R"({"name":"GEHEIM","protocol":"p","server_url":"GEHEIM","mount":"m","source_password":"GEHEIM",)"
        R"("bitrate":128,"station_name":"GEHEIM","genre":"g"})";
    struct Case {
        const char* label;
        std::string bytes;
        std::string description;  // the reader's description inside the warning
    };
    // Numbers such as 128.0 and -1 may appear in a description, but text from the file is replaced
    // by "…". Cutting the last character of good_profile removes its closing brace so that another
    // key can follow. In the case with two bad profiles the reader stops at index 0 and does not
    // mention the second. The literal with \xFF is split because the E after it would otherwise be
    // read as a further hex digit.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"profiles\":[]}",
         "byte-order mark is not allowed at line 1 column 1"},
        {"trailing comma", "{\"profiles\":[" + good_profile + "],}", "trailing comma at line 1 column"},
        {"duplicate key", "{\"profiles\":[],\"last_used\":\"GEHEIM\",\"last_used\":null}",
         "duplicate field at line 1"},
        {"128.0 for an integer",
         "{\"profiles\":[" + good_profile.substr(0, good_profile.size() - 1) +
             ",\"reconnect_delay_secs\":128.0}]}",
         "profiles[0]: invalid type: floating point `128.0`, expected u32"},
        {"negative integer", R"({"profiles":[],"settings":{"recording_dir":null},"last_used":-1})",
         "last_used: invalid type: integer `-1`, expected a string"},
        {"first bad profile is reported",
         "{\"profiles\":[{}," + good_profile.substr(0, good_profile.size() - 1) +
             ",\"shoutcast_sid\":\"GEHEIM\"}]}",
         "profiles[0]: missing field `name`"},
        {"wrong type quotes no text",
         "{\"profiles\":[" + good_profile.substr(0, good_profile.size() - 1) +
             ",\"shoutcast_sid\":\"GEHEIM\"}]}",
         "profiles[0]: invalid type: string \"…\", expected u32"},
        {"missing profiles", R"({"last_used":"GEHEIM"})", "missing field `profiles`"},
        {"profiles null", R"({"profiles":null})", "profiles: invalid type: null, expected a sequence"},
        {"settings null", R"({"profiles":[],"settings":null})",
         "settings: invalid type: null, expected struct AppSettings"},
        {"profile without genre",
         R"({"profiles":[{"name":"a","protocol":"p","server_url":"u","mount":"m",)"
         R"("source_password":"GEHEIM","bitrate":1,"station_name":"s"}]})",
         "profiles[0]: missing field `genre`"},
        {"invalid UTF-8 in a string",
         "{\"profiles\":[],\"last_used\":\"GEH\xFF"
         "EIM\"}",
         "invalid unicode code point at line 1"},
        {"trailing bytes", "{\"profiles\":[]} GEHEIM", "trailing characters"},
        {"not an object", "[]", "invalid type: sequence, expected struct ProfileStore"},
    };
    // Each damaged file is kept under a name of its own: no later one replaces an earlier backup.
    write_all(bak, "an older backup");
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_all(file, c.bytes);
        // The plain .bak name is taken, so the backups are numbered from 1: the first case goes to
        // profiles.json.1.bak, the second to profiles.json.2.bak, and so on.
        const fs::path numbered = home.config() / ("profiles.json." + std::to_string(++number) + ".bak");
        LoadedProfiles loaded;
        loaded.store.last_used = "stale";
        std::string log = load_logging(loaded);
        // The warning is checked in three pieces, its start, the description and its end, because
        // some descriptions go on with a column that the cases leave out.
        EXPECT_NE(log.find("profiles.json defekt ("), std::string::npos) << log;
        EXPECT_NE(log.find(c.description), std::string::npos) << log;
        EXPECT_NE(log.find("), wird nach .bak verschoben"), std::string::npos) << log;
        EXPECT_EQ(log.find("GEHEIM"), std::string::npos) << log;
        EXPECT_EQ(loaded.store, ProfileStore{});
        EXPECT_FALSE(loaded.saves_refused) << "a damaged file does not block saving";
        // The name must be free again, or the next save would meet the damaged file.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(loaded.damaged);
        EXPECT_EQ(loaded.damaged->moved_to, numbered);
        EXPECT_NE(loaded.damaged->problem.find(c.description), std::string::npos) << loaded.damaged->problem;
        // The backup holds the exact bytes, including those that are no valid text, so that the
        // user can still repair it by hand.
        EXPECT_EQ(read_all(numbered), c.bytes);
    }
    EXPECT_EQ(read_all(bak), "an older backup");
    // A second pass once all cases have run: a later move that overwrote an earlier backup would
    // not show inside the loop.
    number = 0;
    for (const auto& c : cases)
        EXPECT_EQ(read_all(home.config() / ("profiles.json." + std::to_string(++number) + ".bak")), c.bytes);
}

TEST_F(ProfilesOnDisk, SparseFileLoadsWithDefaultsAndIsWrittenBackWhole) {
    // Has two unknown keys, "extra" and "x", and lacks the reconnect delay, the API key, the last
    // used name and the settings. The load must fill these in and stay silent.
    write_all(file, R"({"extra":1,"profiles":[{"name":"a","protocol":"p","server_url":"u","mount":"m",)"
                    R"("source_password":"plain-old","bitrate":1,"station_name":"s","genre":"g","x":true,)"
                    R"("shoutcast_sid":0}]})");
    LoadedProfiles loaded;
    EXPECT_EQ(load_logging(loaded), "");
    ASSERT_EQ(loaded.store.profiles.size(), 1u);
    const StreamProfile& p = loaded.store.profiles[0];
    EXPECT_EQ(p.source_password, "plain-old") << "plain secrets of older files are read unchanged";
    EXPECT_EQ(p.reconnect_delay_secs, 3u);
    EXPECT_EQ(p.api_key, "");
    // A stored 0 must remain a number and not become "no value", which is written as null.
    EXPECT_EQ(p.shoutcast_sid, 0u);
    EXPECT_EQ(loaded.store.last_used, std::nullopt);
    EXPECT_EQ(loaded.store.settings, AppSettings{});

    ASSERT_TRUE(save_profiles(loaded.store));
    std::string text = read_all(file);
    EXPECT_EQ(text.find("plain-old"), std::string::npos) << "the next save protects it";
    // Unknown keys are skipped by the reader and have no place in the store, so the save drops
    // them.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("\"x\""), std::string::npos);
    // Settings missing from the old file are written out as null, so the new file has the full set
    // of keys.
    EXPECT_NE(text.find("\"last_seen_changelog_version\": null"), std::string::npos);
    EXPECT_NE(text.find("\"shoutcast_sid\": 0"), std::string::npos);
    EXPECT_EQ(load_profiles().store, loaded.store);
    // Exactly read and write for the owner: the file holds passwords, sealed or not, and no one
    // else may open it.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfilesOnDisk, SecretThatCannotBeOpenedLoadsEmptyAndIsKeptUntilReplaced) {
    ProfileStore store;
    store.profiles.push_back(sample_profile("Main", "hackme"));
    store.profiles.push_back(sample_profile("Other", "second"));
    ASSERT_TRUE(save_profiles(store));
    const fs::path key = secrets::key_path();
    // The key is moved and not deleted, because a later step puts it back to show that the sealed
    // passwords were not lost.
    fs::rename(key, home.root() / "saved.key");  // a lost key, or a file from another account

    LoadedProfiles loaded;
    std::string log = load_logging(loaded);
    EXPECT_NE(log.find("source_password des Profils \"Main\""), std::string::npos) << log;
    EXPECT_EQ(log.find("api_key"), std::string::npos) << "an empty API key needs no key to be known: " << log;
    ASSERT_EQ(loaded.store.profiles.size(), 2u);
    EXPECT_EQ(loaded.store.profiles[0].source_password, "");
    EXPECT_EQ(loaded.store.profiles[0].unopened_api_key, "");
    // The password field is empty after such a load, and the sealed text travels beside it in a
    // field of its own. That keeps it from being taken for a password.
    std::string sealed_main = loaded.store.profiles[0].unopened_source_password;
    EXPECT_TRUE(secrets::is_protected(sealed_main));

    // Saved back with the password field left empty (another field changed): the sealed text stays,
    // and no new key is made, which would leave it sealed with a key that is gone.
    StreamProfile edited = sample_profile("MAIN", "");
    edited.genre = "Soul";
    // "MAIN" replaces "Main" because names match without regard to case. The edited record carries
    // no sealed text itself, so the upsert has to take it over from the old one; otherwise the
    // save would write an empty password over a good one.
    upsert_profile(loaded.store.profiles, edited);
    ASSERT_TRUE(save_profiles(loaded.store));
    EXPECT_NE(read_all(file).find(sealed_main), std::string::npos);
    EXPECT_FALSE(fs::exists(key));

    // A new password while another one stays sealed: refused with the reason, nothing written.
    const std::string before = read_all(file);
    // The new password replaces the sealed text of this profile and needs a key to be sealed with.
    // A newly made key could not open what "Other" still holds, so the save is refused and the
    // message names "Other" alone.
    upsert_profile(loaded.store.profiles, sample_profile("Main", "new"));
    auto refused = save_profiles(loaded.store);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Schlüsseldatei " + key.string() + " fehlt"), std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find("Profile \"Other\""), std::string::npos) << refused.error();
    // The refusal comes before any writing, so the edit saved a moment ago and both sealed texts
    // are still in the file.
    EXPECT_EQ(read_all(file), before);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(temp_files(), std::vector<std::string>{});

    // The key back: the old passwords open again, the edit is kept.
    fs::rename(home.root() / "saved.key", key);
    // Loads from the file, which never received the password "new"; that one existed in memory
    // only.
    ProfileStore reopened = load_profiles().store;
    ASSERT_EQ(reopened.profiles.size(), 2u);
    EXPECT_EQ(reopened.profiles[0].source_password, "hackme");
    EXPECT_EQ(reopened.profiles[0].genre, "Soul");
    EXPECT_EQ(reopened.profiles[1].source_password, "second");

    // With nothing sealed left unopened, a lost key is made anew at the next save.
    fs::remove(key);
    // This store holds no sealed text, so a new key can do no harm to it. What the file on disk
    // still holds does not count, since the store given to the save replaces it.
    ProfileStore fresh;
    fresh.profiles.push_back(sample_profile("Main", "typed-again"));
    ASSERT_TRUE(save_profiles(fresh));
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(load_profiles().store.profiles[0].source_password, "typed-again");
}

TEST_F(ProfilesOnDisk, FailedSavesLeaveThePreviousFileComplete) {
    ProfileStore first;
    first.profiles.push_back(sample_profile("first", "pw1"));
    ASSERT_TRUE(save_profiles(first));
    const std::string before = read_all(file);
    ProfileStore second = first;
    second.profiles.push_back(sample_profile("second", "pw2"));

    // Group and others may now read the key, and a key open to others is not used for sealing.
    fs::permissions(secrets::key_path(), fs::perms(0644));
    auto unprotected = save_profiles(second);
    ASSERT_FALSE(unprotected);
    EXPECT_TRUE(unprotected.error().starts_with("Passwort-Schutz: Schlüsseldatei")) << unprotected.error();
    // Secrets are sealed before a temporary file is opened, so this failure leaves neither a
    // changed file nor a leftover.
    EXPECT_EQ(read_all(file), before);
    EXPECT_EQ(temp_files(), std::vector<std::string>{})
        << "nothing is written when a secret cannot be protected";
    // Put back so that the next save gets past the key and fails for its own reason.
    fs::permissions(secrets::key_path(), fs::perms(0600));

    // What stands at the name cannot be read: it is not replaced, it may be intact.
    fs::rename(file, home.root() / "saved");
    // A directory with something in it stands in for a file that exists but cannot be read. Its
    // content shows afterwards that it was neither removed nor replaced.
    fs::create_directories(file / "occupied");
    auto unreadable = save_profiles(second);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "profiles.json nicht lesbar: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file / "occupied"));
    EXPECT_EQ(temp_files(), std::vector<std::string>{}) << "a failed save removes its temporary file";
}

// A second running copy saved in between: a save writes its change onto what the file holds now, and
// its changes that a failed save left unwritten go with the next one.
TEST_F(ProfilesOnDisk, ChangesAreMadeToTheFileAsItIsAndKeptUntilWritten) {
    ProfileStore existing;
    existing.profiles.push_back(sample_profile("Existing", "pw0"));
    ASSERT_TRUE(save_profiles(existing));
    // Both states are loaded from the same file and start with the one profile "Existing". From
    // here on each has its own copy in memory.
    auto mine = ProfileState::load();
    auto other = ProfileState::load();

    ASSERT_TRUE(other->change(
        [](ProfileStore& s) { upsert_profile(s.profiles, sample_profile("FromOther", "pw1")); }));
    // This state has not seen "FromOther". Writing its own copy would drop that profile, so the
    // change is applied to a fresh reading of the file, which gives two profiles.
    ASSERT_TRUE(mine->change([](ProfileStore& s) { s.settings.recording_dir = "/rec"; }));
    EXPECT_EQ(mine->store.profiles.size(), 2u) << "the store now is what was written";

    // A save that fails (a new password while the kept ones cannot be opened) keeps its change in
    // memory; once the key is back it is written with the next change.
    fs::rename(secrets::key_path(), home.root() / "saved.key");
    // The function passed in has to be able to run again: it is applied to the memory now and to
    // the file's content at a later save. It should therefore hold the change itself and not a
    // result worked out from an older store.
    auto refused =
        mine->change([](ProfileStore& s) { upsert_profile(s.profiles, sample_profile("Later", "pw2")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(mine->store.profiles.back().name, "Later");
    fs::rename(home.root() / "saved.key", secrets::key_path());
    // The name matches "Existing" without regard to case. The other state still has that profile
    // in memory, and its next save must not bring it back.
    ASSERT_TRUE(other->change([](ProfileStore& s) { remove_profile(s, "existing"); }));
    // Two changes go out with this save: the profile "Later", left from the refused one, and the
    // last used name.
    ASSERT_TRUE(mine->change([](ProfileStore& s) { s.last_used = "FromOther"; }));

    ProfileStore now = load_profiles().store;
    std::vector<std::string> names;
    for (const auto& p : now.profiles) names.push_back(p.name + "=" + p.source_password);
    // "Existing" was removed by the other state, "FromOther" came from it, and "Later" was added
    // last when the waiting change was applied to the file.
    EXPECT_EQ(names, (std::vector<std::string>{"FromOther=pw1", "Later=pw2"}));
    EXPECT_EQ(now.settings.recording_dir, "/rec");
    EXPECT_EQ(now.last_used, "FromOther");
    EXPECT_EQ(mine->store, now);
}

TEST_F(ProfilesOnDisk, SaveOnAFullDiskKeepsTheFileAndLeavesNoTemporaryFile) {
    // Both limits matter: the inodes decide whether a file can be made, the 64k whether anything
    // can be written to it. The test uses up one and then the other.
    testing::SmallTmpfs disk(home.config(), "64k", /*inodes=*/16);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error());
    ProfileStore first;
    first.profiles.push_back(sample_profile("first", "pw1"));
    ASSERT_TRUE(save_profiles(first));
    const std::string before = read_all(file);
    ProfileStore second = first;
    // Twenty more profiles make the new content differ clearly from the old in size, so a partial
    // write could not pass for the old file.
    for (int i = 0; i < 20; ++i) second.profiles.push_back(sample_profile("p" + std::to_string(i), "pw"));

    // No file can be made.
    ASSERT_TRUE(disk.use_up_inodes());
    auto refused = save_profiles(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Tmp-Datei erstellen: No space left on device (os error 28)");
    EXPECT_EQ(read_all(file), before);
    // Without room for a new file the next save would stop at the same point as this one and never
    // get as far as writing.
    disk.free_up();

    // No byte can be written.
    ASSERT_TRUE(disk.fill());
    auto saved = save_profiles(second);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Tmp-Write: No space left on device (os error 28)");
    EXPECT_EQ(read_all(file), before);
    // Here the temporary file had been created before the write failed, so the save has to remove
    // it itself.
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    // Loading needs no free space, and the old store is still complete on the full disk.
    EXPECT_EQ(load_profiles().store, first);
}

TEST_F(ProfilesOnDisk, TemporaryFileOfAKilledSaveIsRemovedAtTheNextLoad) {
    ProfileStore store;
    store.profiles.push_back(sample_profile("kept", "pw"));
    ASSERT_TRUE(save_profiles(store));
    // Three kinds of leftovers: the fixed temporary name, one with a random ending, and one beside
    // the key file. Their halves of text must not be read as profiles.
    write_all(tmp, "{\"profiles\": [ half of a save");
    write_all(home.config() / "profiles.json.tmp.k3Yx9Q", "{\"profiles\": [ half of another");
    write_all(secrets::key_path().native() + ".4242.tmp", "half a key");
    // The load both returns the saved store and clears the leftovers, so no separate clean-up step
    // is needed.
    EXPECT_EQ(load_profiles().store, store);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(secrets::key_path().native() + ".4242.tmp"));
}

TEST_F(ProfilesOnDisk, FileThatIsADirectoryCountsAsUnreadableAndIsMovedAside) {
    // The inner folder makes it a directory that is not empty, so it can be moved but not simply
    // removed.
    fs::create_directories(file / "inside");
    LoadedProfiles loaded;
    std::string log = load_logging(loaded);
    EXPECT_NE(log.find("profiles.json defekt (nicht lesbar: Is a directory (os error 21))"),
              std::string::npos)
        << log;
    // No backup existed before, so the plain .bak name is free and is used without a number. The
    // directory arrives with its content.
    EXPECT_TRUE(fs::is_directory(bak / "inside"));
    EXPECT_FALSE(loaded.saves_refused);
    // Moving it aside freed the name, so the empty store can be saved at once.
    EXPECT_TRUE(save_profiles(loaded.store));
}

// Runs `child` in a forked process without root (a root process reads every file), and returns its exit
// code. The temporary home is handed to the unprivileged user first.
int run_unprivileged(const fs::path& root, const std::function<int()>& child) {
    // The usual user and group number of the account "nobody" on Linux.
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0) {
        // The content changes hands before the folder itself. lchown changes a symbolic link and
        // not the file it points to, which may lie outside the home. The codes 90 to 92 report a
        // failed preparation and stay apart from the small numbers that the children return.
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return 90;
        }
        if (::chown(root.c_str(), kNobody, kNobody) != 0) return 91;
    }
    // The child works on a copy of the memory, so a failed gtest check in it would not reach this
    // process. That is why the callers return numbers instead of using EXPECT.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because the process may no longer change it once it has given up
        // root. The child then leaves through _exit, so it does not run the fixture's destructors
        // or the exit handlers a second time.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(92);
        ::_exit(child());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, as a shell does: signal 11 becomes 139,
    // so a crash is not mistaken for one of the codes above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ProfilesOnDisk, UnreadableFileIsMovedAsideOrElseSavingIsRefused) {
    ProfileStore real;
    real.profiles.push_back(sample_profile("kept", "pw"));
    ASSERT_TRUE(save_profiles(real));
    // Read before the permissions are taken away, since a run without root could not read the file
    // afterwards.
    const std::string original = read_all(file);
    fs::permissions(file, fs::perms::none);

    // Movable: the unreadable file goes to .bak intact, and saving works again.
    int moved = run_unprivileged(home.root(), [&] {
        auto state = ProfileState::load();
        if (!state->store.profiles.empty() || state->saves_refused) return 1;
        if (!fs::exists(bak) || fs::exists(file)) return 2;
        // A change that does nothing still saves, which is enough to show that saving is not
        // blocked.
        return state->change([](ProfileStore&) {}) ? 0 : 3;
    });
    ASSERT_EQ(moved, 0);
    // The backup kept the file's mode, in which no one may read; a run without root needs this
    // before the comparison.
    fs::permissions(bak, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(bak), original);

    // Not movable (the folder takes no new names): every save is refused and the file stays as it was.
    fs::remove(file);
    fs::rename(bak, file);
    fs::permissions(file, fs::perms::none);
    // The folder can still be listed and entered, but without write permission nothing in it can
    // be renamed or created. So the file can be neither read nor moved aside.
    fs::permissions(home.config(), fs::perms::owner_read | fs::perms::owner_exec);
    int refused = run_unprivileged(home.root(), [&] {
        auto state = ProfileState::load();
        if (!state->saves_refused) return 1;
        auto saved =
            state->change([](ProfileStore& s) { s.profiles.push_back(sample_profile("new", "pw")); });
        // The error of the change has to be the reason that the load recorded, so the user learns
        // why the file was not read.
        if (saved || saved.error() != *state->saves_refused) return 2;
        if (saved.error().find("nicht lesbar") == std::string::npos) return 3;
        return 0;
    });
    EXPECT_EQ(refused, 0);
    // Write permission comes back first, since without it a run without root could not remove the
    // files in this folder.
    fs::permissions(home.config(), fs::perms::owner_all);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(file), original);
}

TEST_F(ProfilesOnDisk, KilledSaveLeavesEitherTheOldOrTheNewFile) {
    // The two stores differ in their number of profiles, 300 and 150, so a count tells which was
    // written. Long passwords in one and a folder name of 100000 characters in the other make the
    // writes large, which gives the kill a better chance of landing in the middle of one.
    ProfileStore a, b;
    for (int i = 0; i < 300; ++i)
        a.profiles.push_back(sample_profile("a" + std::to_string(i), std::string(200, 'x')));
    for (int i = 0; i < 150; ++i) b.profiles.push_back(sample_profile("b" + std::to_string(i), "y"));
    b.settings.recording_dir = std::string(100000, 'r');
    ASSERT_TRUE(save_profiles(a));

    // A fixed seed repeats the same waiting times, between 0.5 and 30 milliseconds. Where in a
    // save the kill lands still differs from run to run.
    std::mt19937 rng(1234);
    int saw_a = 0, saw_b = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Switches between the two stores until it is killed, so the loop needs no end and the
            // child never returns into the test.
            for (;;) {
                (void)save_profiles(b);
                (void)save_profiles(a);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 30000)(rng));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        // Reads the file directly instead of calling load_profiles, which would move a damaged
        // file aside and hand back an empty store. It would also remove the temporary files that
        // are checked after the loop.
        auto parsed = json::parse(read_all(file));
        ASSERT_TRUE(parsed.value) << "round " << round << ": " << parsed.error;
        auto store = read_profile_store(*parsed.value);
        ASSERT_TRUE(store) << store.error();
        size_t n = store->profiles.size();
        // A mixture of both stores could be valid JSON too, so the number of profiles has to be
        // exactly one or the other.
        ASSERT_TRUE(n == a.profiles.size() || n == b.profiles.size()) << n;
        (n == a.profiles.size() ? saw_a : saw_b)++;
    }
    // 300 and 150 both leave 0, so either store may be the last one written.
    EXPECT_EQ(load_profiles().store.profiles.size() % 150, 0u);
    EXPECT_EQ(temp_files(), std::vector<std::string>{})
        << "the load after a killed save removes what it left";
    // How the rounds divide depends on timing, so the counts are printed and not checked.
    std::cout << "after kills: old/new content " << saw_a << "/" << saw_b << "\n";
}

}  // namespace
}  // namespace velmora
