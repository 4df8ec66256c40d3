#include "core/update/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "common/sys_error.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

// An open descriptor of a real folder (never through a link), or -1.
int open_folder(const fs::path& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_work_folder_name(const std::string& name) {
    for (const char* prefix : {kDownloadPrefix, kInstallPrefix})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const fs::path& parent, const char* prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return err("Arbeitsordner nicht anlegbar: " + last_sys_error());
    const int fd = open_folder(pattern);
    // Blocking: a cleanup that holds the lock meanwhile finds the folder empty and leaves it.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        const std::string why = last_sys_error();
        if (fd >= 0) ::close(fd);
        ::rmdir(pattern.c_str());
        return err("Arbeitsordner nicht anlegbar: " + why);
    }
    return WorkFolder(pattern, fd);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
    other.path_.clear();
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_stale_work_folders(const fs::path& app_dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(app_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!is_work_folder_name(it->path().filename().string())) continue;
        const int fd = open_folder(it->path());
        if (fd < 0) continue;  // a link or no folder
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code unreadable;
            const bool empty = fs::is_empty(it->path(), unreadable);
            if (!unreadable && !empty) fs::remove_all(it->path(), unreadable);
        }
        ::close(fd);
    }
}

}  // namespace velmora::update
