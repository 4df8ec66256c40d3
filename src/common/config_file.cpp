#include "common/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/folders.h"
#include "common/sys_error.h"

namespace velmora::config_file {
namespace fs = std::filesystem;

fs::path in_config_dir(std::string_view name) {
    fs::path dir = folders::config_dir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    // The folder is the user's alone: besides the passwords, its saves hold a lock on the folder itself,
    // which another local user could otherwise take and keep, and every save would fail.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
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

namespace {

fs::path folder_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The lock that every save of a folder's files holds: flock on the folder itself, so that no lock file
// is left among the user's files. Where the file system cannot lock, it is simply not held. A save
// takes milliseconds; a holder that keeps it for seconds is stopped (Ctrl-Z, a debugger) or hung, and
// waiting for it would freeze the window whose command saves, so the wait has a bound.
class FolderLock {
  public:
    enum class Outcome { Held, Busy, Unlockable };

    FolderLock(const fs::path& folder, std::chrono::milliseconds wait) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                outcome_ = Outcome::Held;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                outcome_ = Outcome::Busy;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    Outcome outcome() const { return outcome_; }

  private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::Unlockable;
};

constexpr std::chrono::seconds kSaveLockWait{10};

WriteFailure busy_failure(const fs::path& folder) {
    return WriteFailure{WriteStep::Lock,
                        "Ein anderes Programm (eine zweite, angehaltene Kopie?) speichert seit " +
                            std::to_string(kSaveLockWait.count()) + " s in " + folder.string() +
                            "; nichts gespeichert, später erneut versuchen"};
}

constexpr std::string_view kUniqueSuffix = ".XXXXXX";

// Writes `text` into a temporary file of this save alone and renames it over `path`; the caller holds
// the folder's lock.
std::optional<WriteFailure> write_over(const fs::path& path, std::string_view text,
                                       const ReplaceOptions& options) {
    std::string tmp = sibling(path, options.temp_extension).native() + std::string(kUniqueSuffix);
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return WriteFailure{WriteStep::CreateTemp, last_sys_error()};
    // A failed save removes what it wrote; nothing of it is ever read.
    auto fail = [&](WriteStep step, std::string error) {
        ::unlink(tmp.c_str());
        if (fd >= 0) ::close(fd);
        return WriteFailure{step, std::move(error)};
    };
    if (::fchmod(fd, options.mode) != 0) return fail(WriteStep::CreateTemp, last_sys_error());
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(WriteStep::Write, n < 0 ? last_sys_error() : "write returned 0");
        rest.remove_prefix(size_t(n));
    }
    if (::fsync(fd) != 0 && options.sync_required) return fail(WriteStep::Sync, last_sys_error());
    // The close may report a late write error.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    fd = -1;
    if (!closed) return fail(WriteStep::Write, last_sys_error());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, last_sys_error());
    return std::nullopt;
}

}  // namespace

std::optional<WriteFailure> update(const fs::path& path, const Change& change,
                                   const ReplaceOptions& options) {
    FolderLock lock(folder_of(path), kSaveLockWait);
    if (lock.outcome() == FolderLock::Outcome::Busy) return busy_failure(folder_of(path));
    Current current;
    current.outcome = read_whole(path, current.bytes, current.error);
    auto text = change(current);
    if (!text) return WriteFailure{WriteStep::Change, text.error()};
    return write_over(path, *text, options);
}

std::optional<WriteFailure> replace(const fs::path& path, std::string_view text,
                                    const ReplaceOptions& options) {
    FolderLock lock(folder_of(path), kSaveLockWait);
    if (lock.outcome() == FolderLock::Outcome::Busy) return busy_failure(folder_of(path));
    return write_over(path, text, options);
}

bool is_temp_of(const fs::path& path, std::string_view file_name, const char* temp_extension) {
    const std::string temp = sibling(path, temp_extension).filename().native();
    if (file_name == temp) return true;  // the fixed name older versions wrote
    if (file_name.size() != temp.size() + kUniqueSuffix.size() || !file_name.starts_with(temp)) return false;
    std::string_view suffix = file_name.substr(temp.size());
    return suffix[0] == '.' && std::all_of(suffix.begin() + 1, suffix.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

void remove_stale_temps(const fs::path& folder, const std::function<bool(std::string_view)>& is_temp) {
    // Saves create their temporary files only while holding this lock: held here, none is running.
    FolderLock lock(folder, std::chrono::milliseconds(0));
    if (lock.outcome() != FolderLock::Outcome::Held) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_temp(it->path().filename().native())) continue;
        // A writer that does not take the folder's lock (the key file's) holds its file's own.
        int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

void remove_stale_temp(const fs::path& path, const char* temp_extension) {
    remove_stale_temps(folder_of(path),
                       [&](std::string_view name) { return is_temp_of(path, name, temp_extension); });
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
