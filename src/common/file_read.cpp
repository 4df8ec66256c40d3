/*
 * Gathers a file's contents through POSIX open and read calls into one string, and records in the
 * returned struct which step failed and its errno.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
            // Earlier chunks are dropped, so a failed read hands back no partial contents.
            out.bytes.clear();
            break;
        }
        out.bytes.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

}  // namespace velmora
