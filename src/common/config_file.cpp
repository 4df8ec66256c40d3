#include "common/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    // A temporary file left by an older failed save may carry other permissions.
    if (fd < 0 || ::fchmod(fd, options.mode) != 0) {
        WriteFailure failure{WriteStep::CreateTemp, last_sys_error()};
        if (fd >= 0) ::close(fd);
        return failure;
    }
    auto fail = [fd](WriteStep step, std::string error) {
        ::close(fd);
        return WriteFailure{step, std::move(error)};
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(WriteStep::Write, n < 0 ? last_sys_error() : "write returned 0");
        rest.remove_prefix(size_t(n));
    }
    if (::fsync(fd) != 0 && options.sync_required) return fail(WriteStep::Sync, last_sys_error());
    if (::close(fd) != 0 && errno != EINTR) return WriteFailure{WriteStep::Write, last_sys_error()};
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return WriteFailure{WriteStep::Rename, last_sys_error()};
    return std::nullopt;
}

}  // namespace velmora::config_file
