// The installation-wide lock: one update, installation or start-up settling at a time per app folder.
//
// A write lock on APP_DIR/update.lock, taken by fcntl on an open file description (F_OFD_SETLKW): it
// works on network homes, where the server keeps such locks, and it stays with the description, so a
// process that hands the descriptor to the helper it starts hands the lock over with it. The lock goes
// when the last descriptor of it is closed, at the latest when its holder ends.
//
// Whoever places a version folder, writes the state or switches `current` holds it, from the placing
// of the version through the switch. A start settles the state under it too; so does the removal of
// what cut-off runs left behind (leftovers.h), which relies on every writer of such files holding it.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velmora::update {

class InstallLock {
  public:
    // Waits until the lock of app_dir is free and takes it; the lock file is made when missing.
    static Result<InstallLock> take(const std::filesystem::path& app_dir);
    // The lock held through `fd`, a descriptor of the lock file handed over by the process that took
    // it; taken again on it when that process let it go meanwhile.
    static Result<InstallLock> adopt(int fd);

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

}  // namespace velmora::update
