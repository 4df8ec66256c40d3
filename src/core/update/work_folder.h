// Work folders of downloads and installations inside the app folder (".download-XXXXXX",
// ".install-XXXXXX"). The process that makes one holds a lock on the file "owner.lock" in it until it has
// removed the folder again, so a folder whose lock is free, or that has no lock file, belongs to a
// process that ended on the way (killed while unpacking, say) and may go. Folders are made and such
// folders removed only under the installation-wide lock (install_lock.h): a folder is never seen
// between its making and the locking of its lock file.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "core/update/install_lock.h"

namespace velmora::update {

class WorkFolder {
  public:
    // A new, locked folder parent/<prefix>XXXXXX; prefix is one of the work folder prefixes.
    static Result<WorkFolder> create(const InstallLock& held, const std::filesystem::path& parent,
                                     const char* prefix);
    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&&) = delete;
    // Removes the folder, then lets the lock go.
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    WorkFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

inline constexpr const char* kDownloadPrefix = ".download-";
inline constexpr const char* kInstallPrefix = ".install-";

// Removes the work folders in app_dir left by processes that ended before removing them, empty ones
// included. Links are neither followed nor removed.
void remove_stale_work_folders(const InstallLock& held, const std::filesystem::path& app_dir);

}  // namespace velmora::update
