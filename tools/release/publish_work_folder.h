// The work folder of a publish in the temporary directory: TMPDIR/velmora-release-XXXXXX.
//
// The publish holds a lock (flock) on the file "owner.lock" in it until it has removed the folder, so
// a folder whose lock is free belongs to a publish that was killed. The lock file is made under a name
// of its own, locked, and only then linked in as "owner.lock"; a folder without one is therefore one
// whose publish died before that step or is just at it. Whoever cleans up claims such a folder by making
// its "owner.lock" first; the live publish then finds the name taken and makes a new folder.
#pragma once

#include <filesystem>

namespace velmora::release {

class PublishWorkFolder {
  public:
    // A new, locked work folder in the temporary directory. Failures throw ReleaseError.
    PublishWorkFolder();
    // Removes the folder, then lets its lock go.
    ~PublishWorkFolder();
    PublishWorkFolder(const PublishWorkFolder&) = delete;
    PublishWorkFolder& operator=(const PublishWorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes the work folders in `tmp` whose publishes ended without removing them: killed, or made by a
// version of the tool without owner locks. Only the caller's own folders; links are not followed.
void remove_abandoned_work_folders(const std::filesystem::path& tmp);

}  // namespace velmora::release
