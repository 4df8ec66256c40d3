/*
 * Reads a whole file through POSIX calls, and replaces one by passing the write to
 * config_file::replace and turning its failure into a Status.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/config_file.h"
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
            // An interrupted read is no failure; the same read is tried again.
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
    // The error_code overload keeps a failure here from throwing, and the code itself isn't looked
    // at.
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::string extension = path.extension().string();
    // Keeps the old extension in front: "a.json" gives "json.tmp", and a name without an extension
    // gives "tmp".
    std::string temp_extension = (extension.empty() ? std::string() : extension.substr(1) + ".") + "tmp";
    auto failure =
        config_file::replace(path, text, {.temp_extension = temp_extension.c_str(), .mode = mode_t(mode)});
    if (!failure) return ok_status();
    return err(failure->error);
}

}  // namespace velmora
