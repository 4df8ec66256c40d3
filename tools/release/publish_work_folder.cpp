#include "release/publish_work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/sys_error.h"
#include "release/release_error.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "velmora-release-";
constexpr const char* kOwnerLock = "owner.lock";

bool is_work_folder_name(const std::string& name) {
    if (name.size() != kPrefix.size() + 6 || name.rfind(kPrefix, 0) != 0) return false;
    for (size_t i = kPrefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The descriptor of the folder's owner lock, locked by this process, when its publish is gone; -1 while
// that publish runs.
int claim_if_abandoned(int dir_fd) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir_fd, kOwnerLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // No lock file yet: making it claims the folder; a publish that is about to link its own
        // then finds the name taken and moves on.
        if (fd < 0 && errno == ENOENT)
            fd = ::openat(dir_fd, kOwnerLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;  // linked in just now: look again
        if (fd < 0) return -1;                    // a lock file that cannot be opened is left alone
        if (lock_now(fd)) return fd;
        ::close(fd);
        return -1;
    }
    return -1;
}

// Links a locked lock file into the new folder as its owner lock; answers the descriptor, or -1 when
// the folder was claimed or removed by a cleanup meanwhile.
int lock_new_folder(const fs::path& folder) {
    std::string temp = (folder / "owner.lock.XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        fail("kein Arbeitsordner: " + temp + ": " + last_sys_error());
    }
    if (!lock_now(fd)) {
        const std::string error = last_sys_error();
        ::close(fd);
        ::unlink(temp.c_str());
        fail("Arbeitsordner nicht sperrbar: " + folder.string() + ": " + error);
    }
    const bool linked = ::link(temp.c_str(), (folder / kOwnerLock).c_str()) == 0;
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked) return fd;
    ::close(fd);
    if (link_error == EEXIST || link_error == ENOENT) return -1;
    fail("Arbeitsordner nicht sperrbar: " + folder.string() + ": " + sys_error_text(link_error));
}

}  // namespace

PublishWorkFolder::PublishWorkFolder() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = (fs::temp_directory_path() / (std::string(kPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) fail("kein Arbeitsordner: " + pattern + ": " + last_sys_error());
        lock_fd_ = lock_new_folder(pattern);
        if (lock_fd_ >= 0) {
            path_ = pattern;
            return;
        }
    }
    fail("kein Arbeitsordner in " + fs::temp_directory_path().string() +
         ": jeder neue wurde sofort weggeräumt");
}

PublishWorkFolder::~PublishWorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    ::close(lock_fd_);
}

void remove_abandoned_work_folders(const fs::path& tmp) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_work_folder_name(it->path().filename().string())) continue;
        const int dir_fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) continue;  // a link or no folder
        struct stat st;
        const int lock_fd =
            ::fstat(dir_fd, &st) == 0 && st.st_uid == ::geteuid() ? claim_if_abandoned(dir_fd) : -1;
        ::close(dir_fd);
        if (lock_fd < 0) continue;
        std::error_code unremovable;
        fs::remove_all(it->path(), unremovable);
        ::close(lock_fd);
    }
}

}  // namespace velmora::release
