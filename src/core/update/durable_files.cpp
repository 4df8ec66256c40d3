/*
 * Gets bytes, renames and folder entries onto the disk in an order that a power cut cannot turn
 * into a half-written result. A single file is written under a temporary name, synced and closed
 * before it is renamed over its target; the folder is synced last, since the rename is recorded
 * there. A tree is synced entry by entry, its root at the end.
 */
#include "core/update/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

Status sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0) return err(path.string() + " nicht sicherbar: " + last_sys_error());
    const bool synced = ::fsync(fd) == 0;
    // close may change errno, so the reason fsync gave is put aside before it.
    const int sync_errno = errno;
    ::close(fd);
    if (!synced)
        return err(path.string() + " nicht auf die Platte geschrieben: " + sys_error_text(sync_errno));
    return ok_status();
}

}  // namespace

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A signal arrived before any byte was taken, so the same rest is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && errno ? errno : EIO;
        // A short write is no error: when 4 of 10 bytes were taken, the next round offers the
        // other 6.
        text.remove_prefix(size_t(n));
    }
    return 0;
}

Status sync_folder(const fs::path& dir) { return sync_path(dir, O_DIRECTORY); }

Status sync_tree(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // symlink_status describes a link itself, which is neither file nor folder here and so is
        // skipped.
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(st) || fs::is_directory(st))
            if (auto synced = sync_path(it->path(), fs::is_directory(st) ? O_DIRECTORY : 0); !synced)
                return synced;
    }
    if (ec) return err(dir.string() + " nicht lesbar: " + ec.message());
    return sync_folder(dir);
}

Status write_file_durably(const fs::path& temp, const fs::path& path, std::string_view text, mode_t mode) {
    ::unlink(temp.c_str());
    // O_EXCL makes the open fail when something appears at this name again after the unlink.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return err(path.string() + ": " + last_sys_error());
    int failed_errno = 0;
    auto failed = [&failed_errno](int e) { failed_errno = e ? e : EIO; };
    if (::fchmod(fd, mode) != 0) failed(errno);  // independent of the umask
    if (!failed_errno) failed_errno = write_all(fd, text);
    // Must come before the rename, or the new name could reach the disk ahead of the contents.
    if (!failed_errno && ::fsync(fd) != 0) failed(errno);
    if (::close(fd) != 0 && !failed_errno) failed(errno);
    if (!failed_errno && ::rename(temp.c_str(), path.c_str()) != 0) failed(errno);
    if (failed_errno) {
        ::unlink(temp.c_str());
        return err(path.string() + ": " + sys_error_text(failed_errno));
    }
    return sync_folder(path.parent_path());
}

}  // namespace velmora::update
