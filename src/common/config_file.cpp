#include "common/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/files.h"
#include "common/folders.h"
#include "common/sys_error.h"

namespace velmora::config_file {
namespace fs = std::filesystem;

fs::path in_config_dir(std::string_view name) {
    fs::path dir = folders::config_dir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir / name;
}

fs::path sibling(const fs::path& path, const char* extension) {
    fs::path p = path;
    p.replace_extension(extension);
    return p;
}

ReadOutcome read_whole(const fs::path& path, std::string& bytes, std::string& error) {
    FileBytes file = read_whole_file(path);
    if (file.outcome == FileBytes::Outcome::Read) {
        bytes.append(file.bytes);
        return ReadOutcome::Read;
    }
    error = sys_error_text(file.error);
    const bool missing =
        file.outcome == FileBytes::Outcome::OpenFailed && (file.error == ENOENT || file.error == ENOTDIR);
    return missing ? ReadOutcome::Missing : ReadOutcome::Unreadable;
}

std::optional<WriteFailure> replace(const fs::path& path, std::string_view text,
                                    const ReplaceOptions& options) {
    const fs::path tmp = sibling(path, options.temp_extension);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0) return WriteFailure{WriteStep::CreateTemp, last_sys_error()};
    // Held until the file is renamed or removed: remove_stale_temp of another process leaves it alone.
    ::flock(fd, LOCK_EX);
    // A failed save removes what it wrote; nothing of it is ever read.
    auto fail = [&](WriteStep step, std::string error) {
        ::unlink(tmp.c_str());
        if (fd >= 0) ::close(fd);
        return WriteFailure{step, std::move(error)};
    };
    // A temporary file left by an older failed save may carry other permissions.
    if (::fchmod(fd, options.mode) != 0) return fail(WriteStep::CreateTemp, last_sys_error());
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(WriteStep::Write, n < 0 ? last_sys_error() : "write returned 0");
        rest.remove_prefix(size_t(n));
    }
    if (::fsync(fd) != 0 && options.sync_required) return fail(WriteStep::Sync, last_sys_error());
    // The lock belongs to the open file, not to the descriptor: a copy keeps it through the rename
    // while the close reports a late write error first.
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    fd = lock;
    if (!closed) return fail(WriteStep::Write, last_sys_error());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, last_sys_error());
    if (fd >= 0) ::close(fd);
    return std::nullopt;
}

void remove_stale_temp(const fs::path& path, const char* temp_extension) {
    const fs::path tmp = sibling(path, temp_extension);
    int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(tmp.c_str());
    ::close(fd);
}

Result<fs::path> move_aside(const fs::path& path) {
    constexpr int kMostBackups = 100000;
    for (int n = 0; n < kMostBackups; ++n) {
        fs::path bak = path.native() + (n == 0 ? std::string() : "." + std::to_string(n)) + ".bak";
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bak.c_str(), RENAME_NOREPLACE) == 0) return bak;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return err(last_sys_error());
        // A file system without the no-replace move: look first, then move.
        struct stat st {};
        if (::lstat(bak.c_str(), &st) == 0) continue;
        if (std::rename(path.c_str(), bak.c_str()) == 0) return bak;
        return err(last_sys_error());
    }
    return err(sys_error_text(EEXIST));
}

}  // namespace velmora::config_file
