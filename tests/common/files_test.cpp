#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "common/config_file.h"
#include "support/file_bytes.h"
#include "support/temp_home.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

TEST(Files, ReadTellsOpenFromReadFailures) {
    velmora::testing::TempHome home;
    auto missing = read_whole_file(home.root() / "missing");
    EXPECT_EQ(missing.outcome, FileBytes::Outcome::OpenFailed);
    EXPECT_EQ(missing.error, ENOENT);
    auto folder = read_whole_file(home.root());
    EXPECT_EQ(folder.outcome, FileBytes::Outcome::ReadFailed);
    EXPECT_EQ(folder.error, EISDIR);
    std::ofstream(home.root() / "f", std::ios::binary) << std::string(200000, 'x') << '\0' << "end";
    auto file = read_whole_file(home.root() / "f");
    EXPECT_EQ(file.outcome, FileBytes::Outcome::Read);
    EXPECT_EQ(file.bytes.size(), 200004u);
}

TEST(Files, ReplaceWritesWholeOrNothing) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "new/folder/x.json";
    ASSERT_TRUE(replace_file(file, "eins"));
    EXPECT_EQ(read_all(file), "eins");
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::others_write), fs::perms::none);
    ASSERT_TRUE(replace_file(file, "zwei"));
    EXPECT_EQ(read_all(file), "zwei");
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{});

    // The temporary file cannot be made (the folder is a file): the error, nothing written.
    std::ofstream(home.root() / "plain") << "a file";
    auto refused = replace_file(home.root() / "plain/x.json", "drei");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_all(home.root() / "plain"), "a file");
}

// Processes that each add their own line to one file at the same moment: every line is kept, and the
// file is whole at every moment a reader looks.
TEST(Files, UpdatesOfSeveralProcessesAtOnceAreAllKept) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "lines.json";
    constexpr int kProcesses = 8, kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                auto failed = config_file::update(
                    file, [&](const config_file::Current& current) -> Result<std::string> {
                        return current.bytes + std::to_string(p) + "-" + std::to_string(i) + "\n";
                    });
                if (failed) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    int torn = 0;
    for (pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            std::string now = read_all(file);
            if (!now.empty() && now.back() != '\n') ++torn;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an update failed";
    }
    EXPECT_EQ(torn, 0);
    std::istringstream lines(read_all(file));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(seen.insert(line).second) << line;
    EXPECT_EQ(seen.size(), size_t(kProcesses * kEach));
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{});
}

TEST(Files, KilledReplaceLeavesTheOldOrTheNewContents) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "x.json";
    const std::string a(3'000'000, 'a'), b(2'000'000, 'b');
    ASSERT_TRUE(replace_file(file, a));
    std::mt19937 rng(4321);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) {
                (void)replace_file(file, b);
                (void)replace_file(file, a);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 30000)(rng));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string now = read_all(file);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(Files, FailedReplaceRemovesItsTemporaryFile) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "x.json";
    ASSERT_TRUE(replace_file(file, "eins"));
    fs::create_directory(home.root() / "y.json");  // the rename over a folder fails
    const fs::path blocked = home.root() / "y.json";
    auto failed = config_file::replace(blocked, "zwei");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, config_file::WriteStep::Rename);
    EXPECT_EQ(velmora::testing::temp_files_of(blocked), std::vector<std::string>{});

    // A change that refuses writes nothing and answers its own message.
    auto refused = config_file::update(file, [](const config_file::Current& current) -> Result<std::string> {
        return err("refused after reading " + current.bytes);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->step, config_file::WriteStep::Change);
    EXPECT_EQ(refused->error, "refused after reading eins");
    EXPECT_EQ(read_all(file), "eins");
    EXPECT_TRUE(fs::is_directory(blocked));
}

// A saver that holds the folder's lock and never lets go (stopped with Ctrl-Z, hung) must not freeze
// the window of another copy whose command saves: that save gives up after its bound, writes nothing and
// says why; once the holder is gone, saves work again.
TEST(Files, ASaveGivesUpOnALockHeldByAStoppedSaver) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "x.json";
    ASSERT_TRUE(replace_file(file, "eins"));
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(held[1], "x", 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);

    for (bool whole : {true, false}) {
        auto failed = whole
                          ? config_file::replace(file, "zwei")
                          : config_file::update(file, [](const config_file::Current&) -> Result<std::string> {
                                return std::string("drei");
                            });
        ASSERT_TRUE(failed) << (whole ? "replace" : "update");
        EXPECT_EQ(failed->step, config_file::WriteStep::Lock);
        EXPECT_NE(failed->error.find(home.root().string()), std::string::npos) << failed->error;
        EXPECT_EQ(read_all(file), "eins");
        EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{});
    }

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(held[0]);
    ::close(held[1]);
    EXPECT_FALSE(config_file::replace(file, "vier"));
    EXPECT_EQ(read_all(file), "vier");
}

// The settings folder is the user's alone, also one that an older version or the user left open to
// others: another local user could otherwise open it and hold the lock every save takes on it.
TEST(Files, TheConfigFolderIsTheUsersAlone) {
    velmora::testing::TempHome home;
    const fs::path dir = fs::path(::getenv("XDG_CONFIG_HOME")) / "velmora-studio";
    for (mode_t before : {mode_t(0), mode_t(0755), mode_t(0711), mode_t(0700)}) {
        fs::remove_all(dir);
        if (before != 0) {
            fs::create_directories(dir);
            ASSERT_EQ(::chmod(dir.c_str(), before), 0);
        }
        EXPECT_EQ(config_file::in_config_dir("profiles.json"), dir / "profiles.json");
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << "folder made " << before;
    }
}

TEST(Files, StaleTemporaryFilesAreRemovedUnlessASaveRuns) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "x.json";
    // The fixed name older versions wrote and the names of this version's saves.
    const std::vector<fs::path> stale = {home.root() / "x.json.tmp", home.root() / "x.json.tmp.a1B2c3"};
    const std::vector<fs::path> others = {home.root() / "x.json.tmp.toolong", home.root() / "y.json.tmp",
                                          home.root() / "x.json.tmp.ab-cde"};
    auto plant = [&] {
        for (const auto& p : stale) std::ofstream(p) << "cut off";
    };
    for (const auto& p : others) std::ofstream(p) << "not a leftover of x.json";
    plant();
    config_file::remove_stale_temp(file);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;

    // A save of another process holds the folder's lock: its file may be among them, all stay.
    plant();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        int fd = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        char c = 0;
        if (::write(fds[1], &c, 1) != 1) _exit(1);
        ::pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    config_file::remove_stale_temp(file);
    for (const auto& p : stale) EXPECT_TRUE(fs::exists(p)) << p;
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    config_file::remove_stale_temp(file);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;

    // Anything but a regular file is not a leftover of a save.
    fs::create_directory(stale[0]);
    config_file::remove_stale_temp(file);
    EXPECT_TRUE(fs::is_directory(stale[0]));
}

TEST(Files, MoveAsideNeverReplacesAnEarlierBackup) {
    velmora::testing::TempHome home;
    const fs::path file = home.root() / "s.json";
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        std::ofstream(file) << "damage " << i;
        auto moved = config_file::move_aside(file);
        ASSERT_TRUE(moved) << moved.error();
        expected.push_back(i == 0 ? "s.json.bak" : "s.json." + std::to_string(i) + ".bak");
        EXPECT_EQ(moved->filename(), expected.back());
        EXPECT_FALSE(fs::exists(file));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read_all(home.root() / expected[i]), "damage " + std::to_string(i));

    // A gap left by a removed backup is filled before the next number.
    fs::remove(home.root() / expected[1]);
    std::ofstream(file) << "damage 4";
    auto moved = config_file::move_aside(file);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename(), "s.json.1.bak");

    auto nothing = config_file::move_aside(file);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "No such file or directory (os error 2)");
}
