#include "core/update/install_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/sys_error.h"

namespace velmora::update {

namespace {

constexpr const char* kLockFile = "update.lock";

int lock_whole_file(int fd, int command) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    int rc;
    do rc = ::fcntl(fd, command, &lock);
    while (rc != 0 && errno == EINTR && command == F_OFD_SETLKW);
    return rc;
}

}  // namespace

Result<InstallLock> InstallLock::take(const std::filesystem::path& app_dir) {
    const std::filesystem::path file = app_dir / kLockFile;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return err("Sperre " + file.string() + " nicht anlegbar: " + last_sys_error());
    if (lock_whole_file(fd, F_OFD_SETLKW) != 0) {
        const std::string why = last_sys_error();
        ::close(fd);
        return err("Sperre " + file.string() + " nicht erhältlich: " + why);
    }
    return InstallLock(fd);
}

Result<InstallLock> InstallLock::adopt(int fd) {
    // The same description takes its own lock again at once; it is no longer handed on to programs
    // this process starts.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || lock_whole_file(fd, F_OFD_SETLKW) != 0)
        return err("übergebene Sperre unbrauchbar: " + last_sys_error());
    return InstallLock(fd);
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool try_lock_file(int fd) { return lock_whole_file(fd, F_OFD_SETLK) == 0; }

}  // namespace velmora::update
