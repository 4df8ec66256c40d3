/*
 * Makes, holds and cleans up temporary folders whose owner is told by a file lock. A WorkFolder
 * keeps the locked descriptor next to its path, and its destructor deletes the tree. The sweep for
 * leftovers probes the same lock from outside: if it can be taken, the owner is gone. Both entry
 * points ask for an InstallLock they never read, so that callers must have one.
 */
#include "core/update/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/sys_error.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerLock = "owner.lock";

bool is_work_folder_name(const std::string& name) {
    for (const char* prefix : {kDownloadPrefix, kInstallPrefix})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Whether the process that made the folder behind dir_fd still holds it.
bool owner_holds(int dir_fd) {
    const int fd = ::openat(dir_fd, kOwnerLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // Versions before the lock file locked the folder itself; one of them may still be running beside.
    if (fd < 0 && errno == ENOENT) return ::flock(dir_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd < 0) return true;  // a lock file that cannot be opened is left alone
    // When the lock is free, this probe takes it itself; the close below gives it back.
    const bool held = !try_lock_file(fd);
    ::close(fd);
    return held;
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const InstallLock&, const fs::path& parent, const char* prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the final name over the X's in place, so from here on pattern is the real
    // path.
    if (!::mkdtemp(pattern.data())) return err("Arbeitsordner nicht anlegbar: " + last_sys_error());
    const fs::path lock_file = fs::path(pattern) / kOwnerLock;
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !try_lock_file(fd)) {
        // Read the error text first, since the cleanup calls below may overwrite errno.
        const std::string why = last_sys_error();
        if (fd >= 0) ::close(fd);
        ::unlink(lock_file.c_str());
        ::rmdir(pattern.c_str());
        return err("Arbeitsordner nicht anlegbar: " + why);
    }
    return WorkFolder(pattern, fd);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
    // A moved-from path has no guaranteed value; it must be empty so that the old object's
    // destructor does not delete the folder.
    other.path_.clear();
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_stale_work_folders(const InstallLock&, const fs::path& app_dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(app_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!is_work_folder_name(it->path().filename().string())) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // a link or no folder
        const bool stale = !owner_holds(fd);
        ::close(fd);
        // Kept apart from ec, which ends the loop: one folder that cannot be removed must not stop
        // the sweep.
        std::error_code unremovable;
        if (stale) fs::remove_all(it->path(), unremovable);
    }
}

}  // namespace velmora::update
