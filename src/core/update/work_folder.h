// Work folders of downloads and installations inside the app folder (".download-XXXXXX",
// ".install-XXXXXX"). The process that makes one holds an exclusive lock on it until it removes it again,
// so a folder whose lock is free belongs to a process that ended on the way (killed while unpacking, say)
// and may go. The lock is taken before anything is written into the folder: a free lock on a folder
// that holds something therefore always means its owner is gone, while a free lock on an empty one may
// be a folder whose owner is about to lock it, and that one stays.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velmora::update {

class WorkFolder {
  public:
    // A new, locked folder parent/<prefix>XXXXXX; prefix is one of the work folder prefixes.
    static Result<WorkFolder> create(const std::filesystem::path& parent, const char* prefix);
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

// Removes the work folders in app_dir left by processes that ended before removing them. Links are
// neither followed nor removed.
void remove_stale_work_folders(const std::filesystem::path& app_dir);

}  // namespace velmora::update
