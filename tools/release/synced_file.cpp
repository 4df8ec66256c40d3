#include "release/synced_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/sys_error.h"
#include "release/release_error.h"

namespace velmora::release {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    FileBytes file = read_whole_file(path);
    if (file.outcome != FileBytes::Outcome::Read)
        fail("nicht lesbar: " + path.string() + ": " + sys_error_text(file.error));
    return std::move(file.bytes);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fail("nicht schreibbar: " + path.string() + ": " +
                 (n < 0 ? last_sys_error() : "nichts geschrieben"));
        bytes.remove_prefix(size_t(n));
    }
}

void sync_and_close(int fd, const fs::path& path) {
    const bool synced = ::fsync(fd) == 0;
    const std::string sync_error = synced ? std::string() : last_sys_error();
    // close() after a failed or interrupted close must not be repeated: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR)
        fail("nicht schreibbar (close): " + path.string() + ": " + last_sys_error());
    if (!synced) fail("nicht auf die Platte gebracht (fsync): " + path.string() + ": " + sync_error);
}

void write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail("nicht anlegbar: " + path.string() + ": " + last_sys_error());
    bool written = false;
    try {
        write_all(fd, bytes, path);
        written = true;
        sync_and_close(fd, path);
    } catch (const ReleaseError&) {
        if (!written) ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Ordner nicht zu öffnen: " + folder.string() + ": " + last_sys_error());
    sync_and_close(fd, folder);
}

}  // namespace velmora::release
