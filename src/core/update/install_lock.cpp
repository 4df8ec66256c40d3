#include "core/update/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/sys_error.h"

namespace velmora::update {

namespace {

constexpr std::chrono::milliseconds kRetryPause{50};

int lock_whole_file(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool held_elsewhere(int error) { return error == EAGAIN || error == EACCES; }

// Tries the write lock on fd until it is free or `limit` has passed.
Status lock_within(int fd, std::chrono::milliseconds limit, const std::function<void()>& on_wait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (lock_whole_file(fd, F_WRLCK) != 0) {
        if (!held_elsewhere(errno)) return err(last_sys_error());
        if (std::chrono::steady_clock::now() >= deadline) return err(kInstallBusy);
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(kRetryPause);
    }
    return ok_status();
}

}  // namespace

Result<InstallLock> InstallLock::take(const std::filesystem::path& app_dir, std::chrono::milliseconds limit,
                                      const std::function<void()>& on_wait) {
    const std::filesystem::path file = file_in(app_dir);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err("Sperre " + file.string() + " nicht anlegbar: " + last_sys_error());
    // Lock files of earlier installations were readable by everyone, and a read lock on them was enough
    // to hold up this user's program.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    if (auto locked = lock_within(fd, limit, on_wait); !locked) {
        ::close(fd);
        if (is_install_busy(locked.error())) return Error{locked.error()};
        return err("Sperre " + file.string() + " nicht erhältlich: " + locked.error());
    }
    return InstallLock(fd);
}

Result<InstallLock> InstallLock::adopt(int fd, std::chrono::milliseconds limit) {
    // The same description takes its own lock again at once; it is no longer handed on to programs
    // this process starts.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return err("übergebene Sperre unbrauchbar: " + last_sys_error());
    if (auto locked = lock_within(fd, limit, {}); !locked)
        return err("übergebene Sperre unbrauchbar: " + locked.error());
    return InstallLock(fd);
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool try_lock_file(int fd) { return lock_whole_file(fd, F_WRLCK) == 0; }

bool try_share_file(int fd) { return lock_whole_file(fd, F_RDLCK) == 0; }

void keep_private(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace velmora::update
