// The per-user install: the installer entry, recognising an installed program, switching versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "core/update/install_layout.h"
#include "core/update/install_lock.h"
#include "core/update/package_archive.h"
#include "core/update/update_service.h"
#include "core/update/work_folder.h"
#include "support/temp_home.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LayoutTest : public ::testing::Test {
  protected:
    testing::TempHome home;
    InstallLayout layout = InstallLayout::for_user();

    // A full package as the release tool makes it; `skip` leaves one file out.
    fs::path package(const std::string& version, const std::string& skip = "") {
        std::string tag = version + skip;
        std::replace(tag.begin(), tag.end(), '/', '-');
        const fs::path tree = home.root() / ("tree-" + tag);
        for (const char* f : {kProgramPath, kHelperPath})
            if (skip != f) write(tree / f, "#!/bin/sh\n", fs::perms(0755));
        if (skip != "VERSION") write(tree / "VERSION", version + "\n");
        const fs::path file = home.root() / ("p-" + tag + ".tar.zst");
        EXPECT_TRUE(write_package(tree, file));
        return file;
    }
};

TEST_F(LayoutTest, InstallerPutsThePackageInPlaceAndMarksTheFirstStart) {
    auto installed = install_package(package("1.0.0"));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "1.0.0");
    EXPECT_EQ(layout.root, home.data() / "app");
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    auto state = layout.read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->installed_version, "1.0.0");
    EXPECT_EQ(state->pending_hook, PendingHook::FirstInstall);
    // Launcher and desktop entry point at `current`, so an update leaves them alone.
    EXPECT_EQ(fs::read_symlink(home.root() / ".local/bin/velmora-studio"),
              layout.current_link() / kProgramPath);
    const std::string desktop = read(home.root() / ".local/share/applications/velmora-studio.desktop");
    EXPECT_NE(desktop.find("Exec=\"" + (layout.current_link() / kProgramPath).string() + "\""),
              std::string::npos)
        << desktop;

    // A program inside the installed version folder belongs to the install; anything else does not.
    auto opened = open_install(layout.current_link() / kProgramPath);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->version, "1.0.0");
    EXPECT_EQ(opened->pending_hook(), PendingHook::FirstInstall);
    EXPECT_FALSE(open_install(home.root() / "build/bin/velmora-studio"));
    EXPECT_FALSE(open_install(layout.root / "1.0.0-other/bin/velmora-studio"));
}

TEST_F(LayoutTest, ANewerPackageBecomesCurrentAndTheRunningOneIsNotReplaced) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    ASSERT_TRUE(install_package(package("1.1.0")));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.1.0");
    EXPECT_TRUE(fs::exists(layout.version_dir("1.0.0") / kProgramPath));
    EXPECT_EQ(layout.read_state()->previous_version, "1.0.0");
    // The installed version again: its folder stays the very same, and so does its state.
    write(layout.version_dir("1.1.0") / "mark", "kept");
    auto again = install_package(package("1.1.0"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read(layout.version_dir("1.1.0") / "mark"), "kept");
    EXPECT_EQ(layout.read_state()->previous_version, "1.0.0");
}

TEST_F(LayoutTest, InstallerRefusesIncompletePackagesAndChangesNothing) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    for (const std::string& skip :
         {std::string("VERSION"), std::string(kProgramPath), std::string(kHelperPath)}) {
        SCOPED_TRACE(skip);
        EXPECT_FALSE(install_package(package("2.0.0", skip)));
        EXPECT_FALSE(fs::exists(layout.version_dir("2.0.0")));
        EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    }
    EXPECT_FALSE(install_package(home.root() / "missing.tar.zst"));
}

TEST_F(LayoutTest, NoInstallWithoutAReadableState) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    const fs::path program = layout.current_link() / kProgramPath;
    write(layout.state_file(), "{kaputt");
    EXPECT_FALSE(open_install(program));
    fs::remove(layout.state_file());
    auto opened = open_install(program);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("nicht über den Update-Dienst installiert"), std::string::npos);
}

TEST_F(LayoutTest, SwitchingToAnIncompleteVersionKeepsTheOldOneCurrent) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    fs::create_directories(layout.version_dir("1.1.0") / "bin");
    EXPECT_FALSE(layout.switch_current("1.1.0"));
    EXPECT_FALSE(layout.switch_current("9.9.9"));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    ASSERT_TRUE(install_package(package("1.1.0")));
    ASSERT_TRUE(layout.switch_current("1.0.0"));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    for (const auto& e : fs::directory_iterator(layout.root))
        EXPECT_NE(e.path().filename().string().rfind(".current", 0), 0u) << "no temporary link left behind";
}

// The hooks a start ran, in order.
struct HookLog {
    std::vector<std::string> calls;
    StartupHooks hooks() {
        return {[this](const std::string& v) { calls.push_back("first_install " + v); },
                [this](const std::string& v) { calls.push_back("after_update " + v); }};
    }
};

// Whatever a cut-off installation or update left, `current` decides which version is installed; the
// state counts only when it speaks of that version, and every start leaves it settled.
TEST_F(LayoutTest, AStartSettlesTheStateWithCurrent) {
    using enum PendingHook;
    struct Case {
        const char* what;
        const char* current;
        InstallState stored;
        std::vector<std::string> hooks_run;
        const char* previous_after;
    };
    const Case cases[] = {
        {"update's start", "1.1.0", {"1.1.0", AfterUpdate, "1.0.0"}, {"after_update 1.1.0"}, "1.0.0"},
        {"first start", "1.1.0", {"1.1.0", FirstInstall, ""}, {"first_install 1.1.0"}, ""},
        {"state written ahead, never switched", "1.0.0", {"1.1.0", AfterUpdate, "1.0.0"}, {}, ""},
        {"switched, state not written (older helper)", "1.1.0", {"1.0.0", None, ""}, {}, ""},
        {"switched, old version's first start owed", "1.1.0", {"1.0.0", FirstInstall, ""}, {}, ""},
    };
    ASSERT_TRUE(install_package(package("1.0.0")));
    ASSERT_TRUE(install_package(package("1.1.0")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(layout.switch_current(c.current));
        ASSERT_TRUE(layout.write_state(c.stored));
        const fs::path program = layout.current_link() / kProgramPath;

        auto opened = open_install(program);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->version, c.current);
        HookLog first;
        start_installed(program, first.hooks());
        EXPECT_EQ(first.calls, c.hooks_run);
        auto settled = layout.read_state();
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, (InstallState{c.current, PendingHook::None, c.previous_after}));
        HookLog second;
        start_installed(program, second.hooks());
        EXPECT_TRUE(second.calls.empty()) << "a hook runs once";
        // The program of the other version is not the installed one.
        const std::string other = std::string(c.current) == "1.0.0" ? "1.1.0" : "1.0.0";
        EXPECT_FALSE(open_install(layout.version_dir(other) / kProgramPath));
    }
}

// A start that comes while an update holds the installation lock between writing its state ahead and
// switching waits for the switch: it neither settles the state back nor takes the new version's hook.
TEST_F(LayoutTest, AStartWaitsForAnUpdateBetweenItsStateAndItsSwitch) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    ASSERT_TRUE(install_package(package("1.1.0")));
    ASSERT_TRUE(layout.switch_current("1.0.0"));
    ASSERT_TRUE(layout.write_state({"1.0.0", PendingHook::None, ""}));
    const InstallState ahead{"1.1.0", PendingHook::AfterUpdate, "1.0.0"};
    HookLog old_start;
    auto taken = InstallLock::take(layout.root, kCommandLockWait);
    ASSERT_TRUE(taken) << taken.error();
    std::optional<InstallLock> update;
    update.emplace(std::move(*taken));
    ASSERT_TRUE(layout.write_state(ahead));
    std::thread start(
        [&] { start_installed(layout.version_dir("1.0.0") / kProgramPath, old_start.hooks()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a start that does not wait
    EXPECT_TRUE(layout.read_state().value() == ahead) << "the state was settled back under the update";
    ASSERT_TRUE(layout.switch_current("1.1.0"));
    update.reset();
    start.join();
    EXPECT_TRUE(layout.read_state().value() == ahead) << "the old version's start left the state alone";
    EXPECT_TRUE(old_start.calls.empty());

    HookLog new_start;
    start_installed(layout.version_dir("1.1.0") / kProgramPath, new_start.hooks());
    EXPECT_EQ(new_start.calls, std::vector<std::string>{"after_update 1.1.0"});
    EXPECT_TRUE(layout.read_state().value() == (InstallState{"1.1.0", PendingHook::None, "1.0.0"}));
}

TEST_F(LayoutTest, NoInstallWithoutACurrentVersion) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    const fs::path program = layout.version_dir("1.0.0") / kProgramPath;
    for (const char* target : {"../1.0.0", "", "missing"}) {
        SCOPED_TRACE(target);
        fs::remove(layout.current_link());
        if (*target) fs::create_directory_symlink(target, layout.current_link());
        EXPECT_FALSE(open_install(program));
        HookLog log;
        start_installed(program, log.hooks());
        EXPECT_TRUE(log.calls.empty());
    }
}

// A start keeps the running version, the one before it and newer ones (an update about to switch may
// have placed one); older version folders go, and nothing outside the app folder is touched. The one
// before is the one the state names, or, in states that do not name it, the newest older folder.
TEST_F(LayoutTest, AStartRemovesVersionsOlderThanTheOneBefore) {
    struct Case {
        const char* previous;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"1.0.9",
         {"0.1.0", "0.2.0", "1.0.9", "1.1.0", "1.2.0", "current", "notes", "state.json", "update.lock"}},
        {"", {"0.1.0", "0.2.0", "1.0.10", "1.1.0", "1.2.0", "current", "notes", "state.json", "update.lock"}},
    };
    const fs::path outside = home.root() / "outside";
    write(outside / "keep.txt", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previous);
        fs::remove_all(layout.root);
        for (const char* v : {"0.9.0", "1.0.9", "1.0.10", "1.1.0", "1.2.0"})
            write(layout.version_dir(v) / kProgramPath, "#!/bin/sh\n", fs::perms(0755));
        fs::create_directory_symlink(outside, layout.root / "0.1.0");
        write(layout.root / "0.2.0", "a file named as a version");
        fs::create_directories(layout.root / "notes");
        ASSERT_TRUE(layout.switch_current("1.1.0"));
        ASSERT_TRUE(layout.write_state({"1.1.0", PendingHook::None, c.previous}));

        start_installed(layout.current_link() / kProgramPath, {});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(layout.root))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    }
}

TEST_F(LayoutTest, LeftoversOfCutOffRunsGoAndWhatIsInUseStays) {
    fs::create_directories(layout.root);
    const fs::path outside = home.root() / "outside";
    write(outside / "keep.txt", "x");
    // Left by a download that was killed while unpacking; it holds a link out of the app folder.
    const fs::path stale = layout.root / ".download-a1b2c3";
    write(stale / "unpacked/bin/velmora-studio", "half");
    fs::create_directory_symlink(outside, stale / "unpacked/out");
    write(layout.root / ".install-d4e5f6/full.tar", "half");
    // Empty: its owner was cut off right after making it.
    fs::create_directories(layout.root / ".download-empty1");
    // Locked as the versions before the lock file did: a download of an older copy still running.
    write(layout.root / ".download-older1/full.tar", "half");
    const int older_lock = ::open((layout.root / ".download-older1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(older_lock, LOCK_EX), 0);
    fs::create_directory_symlink(outside, layout.root / ".download-link11");
    write(layout.root / "1.0.0/bin/velmora-studio", "#!/bin/sh\n");
    // Temporary files of writers that were cut off, and a link at such a name pointing out.
    write(layout.root / ".state.json.123456", "{");
    fs::create_symlink(outside / "keep.txt", layout.root / ".current.99");
    write(layout.helper_copy_dir() / "update-helper-AbC123", "half a helper");
    fs::path used;
    {
        auto lock = InstallLock::take(layout.root, kCommandLockWait);
        ASSERT_TRUE(lock) << lock.error();
        auto running = WorkFolder::create(*lock, layout.root, kDownloadPrefix);
        ASSERT_TRUE(running) << running.error();
        used = running->path();
        write(used / "delta.tar", "in progress");
        auto empty_in_use = WorkFolder::create(*lock, layout.root, kInstallPrefix);
        ASSERT_TRUE(empty_in_use) << empty_in_use.error();

        layout.remove_leftovers(*lock);
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_FALSE(fs::exists(layout.root / ".install-d4e5f6"));
        EXPECT_TRUE(fs::exists(used / "delta.tar"));
        EXPECT_FALSE(fs::exists(layout.root / ".download-empty1")) << "its owner is gone";
        EXPECT_TRUE(fs::exists(empty_in_use->path()));
        EXPECT_TRUE(fs::exists(layout.root / ".download-older1/full.tar"));
        EXPECT_TRUE(fs::is_symlink(layout.root / ".download-link11"));
        EXPECT_FALSE(fs::exists(layout.root / ".state.json.123456"));
        EXPECT_FALSE(fs::is_symlink(layout.root / ".current.99"));
        EXPECT_FALSE(fs::exists(layout.helper_copy_dir() / "update-helper-AbC123"));
        EXPECT_EQ(read(outside / "keep.txt"), "x");
        EXPECT_TRUE(fs::exists(layout.root / "1.0.0/bin/velmora-studio"));
        EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    }
    EXPECT_FALSE(fs::exists(used)) << "a work folder goes with its owner";
    ::close(older_lock);
}

// Nobody waits for the lock without a bound: a holder may be stopped or hang. A taker tries until its
// bound, is told once that it waits, and then fails with the text the commands show.
TEST_F(LayoutTest, TheInstallLockIsWaitedForOnlyUntilItsBound) {
    fs::create_directories(layout.root);
    auto held = InstallLock::take(layout.root, kCommandLockWait);
    ASSERT_TRUE(held) << held.error();
    int told = 0;
    auto second = InstallLock::take(layout.root, std::chrono::milliseconds(200), [&] { ++told; });
    ASSERT_FALSE(second);
    EXPECT_TRUE(is_install_busy(second.error())) << second.error();
    EXPECT_EQ(told, 1);
    { InstallLock gone = std::move(*held); }
    told = 0;
    auto free_again = InstallLock::take(layout.root, std::chrono::milliseconds(0), [&] { ++told; });
    EXPECT_TRUE(free_again) << free_again.error();
    EXPECT_EQ(told, 0);
}

// A start that cannot get the lock within its bound (another copy stopped while installing) starts
// anyway: it leaves the state, the hook owed and the clean-up to a later start, which does them.
TEST_F(LayoutTest, AStartThatCannotGetTheLockSkipsOnlyItsSettlingAndCleanUp) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    ASSERT_TRUE(install_package(package("1.1.0")));
    ASSERT_TRUE(install_package(package("1.2.0")));
    write(layout.root / ".state.json.777", "{");
    const fs::path program = layout.current_link() / kProgramPath;
    const InstallState owed{"1.2.0", PendingHook::FirstInstall, "1.1.0"};
    {
        auto installing = InstallLock::take(layout.root, kCommandLockWait);
        ASSERT_TRUE(installing) << installing.error();
        HookLog blocked;
        start_installed(program, blocked.hooks());  // returns after its bound, not when the lock goes
        EXPECT_TRUE(blocked.calls.empty());
        EXPECT_EQ(layout.read_state().value(), owed);
        EXPECT_TRUE(fs::exists(layout.version_dir("1.0.0")));
        EXPECT_TRUE(fs::exists(layout.root / ".state.json.777"));
    }
    HookLog later;
    start_installed(program, later.hooks());
    EXPECT_EQ(later.calls, std::vector<std::string>{"first_install 1.2.0"});
    EXPECT_EQ(layout.read_state().value(), (InstallState{"1.2.0", PendingHook::None, "1.1.0"}));
    EXPECT_FALSE(fs::exists(layout.version_dir("1.0.0")));
    EXPECT_FALSE(fs::exists(layout.root / ".state.json.777"));
}

// The lock file and the folders it lies in are the user's alone, for a new installation and for one
// made before with looser modes, which the next installation or start tightens.
TEST_F(LayoutTest, TheInstallIsTheUsersAlone) {
    const fs::path data = layout.root.parent_path();
    const fs::path lock_file = layout.root / "update.lock";
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const auto loosen = [&] {
        fs::permissions(data, fs::perms(0755));
        fs::permissions(layout.root, fs::perms(0755));
        fs::permissions(lock_file, fs::perms(0644));
    };
    ::umask(022);
    ASSERT_TRUE(install_package(package("1.0.0")));
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"new installation", [] {}},
        {"installation again", [&] { ASSERT_TRUE(install_package(package("1.0.0"))); }},
        {"start", [&] { start_installed(layout.current_link() / kProgramPath, {}); }},
    };
    for (const auto& [what, way] : ways) {
        SCOPED_TRACE(what);
        if (std::string(what) != "new installation") loosen();
        way();
        EXPECT_EQ(mode(data), 0700u);
        EXPECT_EQ(mode(layout.root), 0700u);
        EXPECT_EQ(mode(lock_file), 0600u);
    }
}

// A version folder that a running copy of the program started from stays while that copy runs, even
// when it is old enough to go; the first start after that copy ended removes it.
TEST_F(LayoutTest, AVersionFolderStaysWhileACopyRunsFromIt) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {  // copy A: starts as 1.0.0 and runs on
        start_installed(layout.current_link() / kProgramPath, {});
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_TRUE(install_package(package("1.1.0")));
    ASSERT_TRUE(install_package(package("1.2.0")));
    const fs::path newest = layout.current_link() / kProgramPath;
    start_installed(newest, {});
    EXPECT_TRUE(fs::exists(layout.version_dir("1.0.0") / kProgramPath)) << "removed under a running copy";
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    start_installed(newest, {});
    EXPECT_FALSE(fs::exists(layout.version_dir("1.0.0")));
    EXPECT_TRUE(fs::exists(layout.version_dir("1.1.0") / kProgramPath)) << "the version before stays";
}

}  // namespace
}  // namespace velmora::update
