/*
 * Wraps the POSIX file calls so that a failure leaves as a ReleaseError carrying the system's
 * error text. Descriptors are closed by hand, so each function keeps a clear rule on who closes:
 * write_all and copy_contents leave that to the caller, while sync_and_close takes the descriptor
 * over even when it throws. Single files are made durable by write_new_file, and the names in a
 * folder by sync_folder; copy_tree does not sync what it copies.
 */
#include "release/synced_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/sys_error.h"
#include "release/release_error.h"
#include "release/stop_signals.h"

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
        // A write of 0 bytes is an error too, since going on could loop forever.
        if (n <= 0)
            fail("nicht schreibbar: " + path.string() + ": " +
                 (n < 0 ? last_sys_error() : "nichts geschrieben"));
        // A write may take only part: if 4 of 10 bytes went out, the next round starts at the
        // fifth with 6 left.
        bytes.remove_prefix(size_t(n));
    }
}

void sync_and_close(int fd, const fs::path& path) {
    const bool synced = ::fsync(fd) == 0;
    // The text is taken now because close() may change errno.
    const std::string sync_error = synced ? std::string() : last_sys_error();
    // close() after a failed or interrupted close must not be repeated: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR)
        fail("nicht schreibbar (close): " + path.string() + ": " + last_sys_error());
    // Reported only after the close, so the descriptor is gone on every way out and the caller
    // must not close it again.
    if (!synced) fail("nicht auf die Platte gebracht (fsync): " + path.string() + ": " + sync_error);
}

void copy_contents(int in, const fs::path& source, int out, const fs::path& dest) {
    char buf[1 << 16];
    for (;;) {
        // Asked once per block of at most 65536 bytes, so a stop signal also ends the copy of a
        // large file. The throw leaves both descriptors open for the caller.
        stop_if_asked();
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("nicht lesbar: " + source.string() + ": " + last_sys_error());
        if (n == 0) return;
        write_all(out, std::string_view(buf, size_t(n)), dest);
    }
}

namespace {

// Closes both descriptors on every path, but does not remove a partly written `to`.
void copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) fail("nicht lesbar: " + from.string() + ": " + last_sys_error());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        const std::string error = last_sys_error();
        ::close(in);
        fail("nicht anlegbar: " + to.string() + ": " + error);
    }
    try {
        copy_contents(in, from, out, to);
    } catch (const ReleaseError&) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    if (::close(out) != 0 && errno != EINTR)
        fail("nicht schreibbar (close): " + to.string() + ": " + last_sys_error());
}

}  // namespace

void copy_tree(const fs::path& from, const fs::path& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) fail("nicht lesbar: " + from.string() + ": " + last_sys_error());
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) return copy_file(from, to, mode);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) fail("nicht lesbar: " + from.string() + ": " + sys_error_text(ec.value()));
        if (::symlink(target.c_str(), to.c_str()) != 0)
            fail("nicht anlegbar: " + to.string() + ": " + last_sys_error());
        return;
    }
    if (!S_ISDIR(st.st_mode)) fail("Dateiart nicht kopierbar: " + from.string());
    // The owner's rights are added because the entries are created inside afterwards: a folder of
    // mode 0555 is asked for as 0755.
    if (::mkdir(to.c_str(), mode | S_IRWXU) != 0)
        fail("Ordner nicht anlegbar: " + to.string() + ": " + last_sys_error());
    std::error_code ec;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        copy_tree(it->path(), to / it->path().filename());
    if (ec) fail("Ordner nicht lesbar: " + from.string() + ": " + sys_error_text(ec.value()));
}

bool exists_here(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void make_folders(const fs::path& folder, std::vector<fs::path>& made) {
    if (exists_here(folder)) return;
    // The recursion ends at a folder that exists, at the root, which is its own parent, or at a
    // relative name without a parent. With only a present, a/b/c appends a/b and then a/b/c.
    if (folder.has_parent_path() && folder.parent_path() != folder) make_folders(folder.parent_path(), made);
    if (::mkdir(folder.c_str(), 0755) == 0)
        made.push_back(folder);
    else if (errno != EEXIST)
        fail("Ordner nicht anlegbar: " + folder.string() + ": " + last_sys_error());
}

void remove_made_folders(const std::vector<fs::path>& made) noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

void write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Fails before the try block, so a file that was already at `path` is not unlinked.
    if (fd < 0) fail("nicht anlegbar: " + path.string() + ": " + last_sys_error());
    bool written = false;
    try {
        write_all(fd, bytes, path);
        // From here sync_and_close owns the descriptor. Closing it again in the handler could hit
        // an unrelated file that got the same number.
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
    // The descriptor is read-only; fsync on a folder flushes its entries, not the contents of the
    // files in it.
    sync_and_close(fd, folder);
}

}  // namespace velmora::release
