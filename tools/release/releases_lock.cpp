/*
 * Polls a non-blocking flock until it is taken, the limit passes or a stop signal was noted. An
 * open descriptor alone does not prove ownership: after each successful flock the code checks that
 * the folder still names the same file. The descriptor is kept between busy attempts and dropped
 * when its file has gone, and the destructor removes the name while the lock is still held.
 */
#include "release/releases_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>

#include "common/sys_error.h"
#include "release/release_error.h"
#include "release/stop_signals.h"
#include "release/synced_file.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = ".velmora-release.lock";

}  // namespace

ReleasesLock::ReleasesLock(const fs::path& releases, std::chrono::seconds wait_limit)
    : file_(releases / kLockFile) {
    try {
        wait_for_lock(releases, wait_limit);
    } catch (const ReleaseError&) {
        // The destructor does not run when the constructor throws, so the cleanup is done here.
        // The lock file stays, since another publish may hold it.
        if (fd_ >= 0) ::close(fd_);
        remove_made_folders(made_folders_);
        throw;
    }
}

void ReleasesLock::wait_for_lock(const fs::path& releases, std::chrono::seconds wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    bool told = false;
    for (;;) {
        stop_if_asked();
        const Attempt attempt = lock_current_file(releases);
        if (attempt == Attempt::Taken) return;
        if (attempt == Attempt::FileGone) continue;
        if (!told) {
            std::cerr << "velmora-release: eine andere Veröffentlichung in " << releases.string()
                      << " läuft; warte, bis sie fertig ist (höchstens " << wait_limit.count() << " s)\n"
                      << std::flush;
            told = true;
        }
        // Checked after an attempt, so a limit of 0 s still tries once before failing.
        if (std::chrono::steady_clock::now() >= deadline)
            fail("eine andere Veröffentlichung in " + releases.string() + " läuft nach " +
                 std::to_string(wait_limit.count()) + " s noch; nichts veröffentlicht");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ReleasesLock::Attempt ReleasesLock::lock_current_file(const fs::path& releases) {
    if (fd_ < 0) {
        make_folders(releases, made_folders_);
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) fail("Sperre nicht anlegbar: " + file_.string() + ": " + last_sys_error());
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Attempt::Busy;
        fail("Sperre nicht erhältlich: " + file_.string() + ": " + last_sys_error());
    }
    // The lock belongs to the inode, not the name. Without this comparison, a waiter could hold
    // the lock of a removed file while another publish locks a new one, and both would run.
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::lstat(file_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        return Attempt::Taken;
    // The publish before removed the file on its way out: the next attempt makes a new one.
    ::close(fd_);
    fd_ = -1;
    return Attempt::FileGone;
}

// Closing comes last: were the lock let go first, another publish could take this file just before
// it is unlinked.
ReleasesLock::~ReleasesLock() {
    if (fd_ < 0) return;
    ::unlink(file_.c_str());
    if (!keep_folders_) remove_made_folders(made_folders_);
    ::close(fd_);
}

}  // namespace velmora::release
