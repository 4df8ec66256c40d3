#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/sys_error.h"

namespace velmora {

FileBytes read_whole_file(const std::filesystem::path& path) {
    FileBytes out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.outcome = FileBytes::Outcome::OpenFailed;
        out.error = errno;
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            out.outcome = FileBytes::Outcome::ReadFailed;
            out.error = errno;
            out.bytes.clear();
            break;
        }
        out.bytes.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

Status replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return err(last_sys_error());
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = n < 0 ? last_sys_error() : sys_error_text(EIO);
            ::close(fd);
            ::unlink(tmp.c_str());
            return err(why);
        }
        text.remove_prefix(size_t(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string why = last_sys_error();
        ::unlink(tmp.c_str());
        return err(why);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = last_sys_error();
        ::unlink(tmp.c_str());
        return err(why);
    }
    return ok_status();
}

}  // namespace velmora
