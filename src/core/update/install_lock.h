// The installation-wide lock: one update, installation or start-up settling at a time per app folder.
//
// A write lock on APP_DIR/update.lock, taken by fcntl on an open file description (F_OFD_SETLK): it
// works on network homes, where the server keeps such locks, and it stays with the description, so a
// process that hands the descriptor to the helper it starts hands the lock over with it. The lock goes
// when the last descriptor of it is closed, at the latest when its holder ends.
//
// Whoever places a version folder, writes the state or switches `current` holds it, from the placing
// of the version through the switch. A start settles the state under it too; so does the removal of
// what cut-off runs left behind (leftovers.h), which relies on every writer of such files holding it.
//
// Nobody waits for it without a bound: a holder may be stopped (Ctrl-Z) or hang, and every other copy
// of the program must still start and answer. The lock file is the user's alone, so no other user can
// take a lock on it and hold up this user's program.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace velmora::update {

// The error of a lock that another process held for the whole time a taker was willing to wait.
inline constexpr const char* kInstallBusy =
    "Eine andere Kopie von Velmora Studio installiert gerade ein Update";
inline bool is_install_busy(const std::string& error) { return error.rfind(kInstallBusy, 0) == 0; }

// How long takers wait. A command of an open window waits only as long as another copy's start takes
// to settle the state (it runs where the window is answered); a start gives up after a few seconds
// and starts without its clean-up; the installer and the helper say what they wait for and give up
// late, with an error.
inline constexpr std::chrono::milliseconds kCommandLockWait{1000};
inline constexpr std::chrono::milliseconds kStartLockWait{5000};
inline constexpr std::chrono::milliseconds kInstallerLockWait{60000};

class InstallLock {
  public:
    // The lock file of an app folder.
    static std::filesystem::path file_in(const std::filesystem::path& app_dir) {
        return app_dir / "update.lock";
    }

    // Takes the lock of app_dir, retrying while another process holds it, for at most `limit`; then
    // fails with kInstallBusy. `on_wait` is told once when the first try found the lock held. The lock
    // file is made when missing and made the user's alone.
    static Result<InstallLock> take(const std::filesystem::path& app_dir, std::chrono::milliseconds limit,
                                    const std::function<void()>& on_wait = {});
    // The lock held through `fd`, a descriptor of the lock file handed over by the process that took
    // it; taken again on it, with the same bound, when that process let it go meanwhile.
    static Result<InstallLock> adopt(int fd, std::chrono::milliseconds limit);

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

    int fd() const { return fd_; }

  private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Locks of files that mark a thing in use (work folders): an exclusive lock on an open file description,
// without waiting. Answers false when another description holds it.
bool try_lock_file(int fd);
// A shared lock of the same kind, without waiting; false when another description holds it exclusively.
bool try_share_file(int fd);

// Makes a folder of the install the user's alone (0700) when it is not yet; folders of other users and
// links are left as they are.
void keep_private(const std::filesystem::path& dir);

}  // namespace velmora::update
