// One publish at a time per releases folder: a lock (flock) on the hidden file ".velmora-release.lock"
// in it, held from before the publish reads the feed until its files are in place or undone. A publish
// that finds it held says so and waits for the other to end, then builds on the feed that one wrote.
//
// The file exists only while a publish runs (or after one was killed; the next takes it over), so the
// folder holds nothing else between publishes. Whoever removes it holds the lock at that moment; a
// waiter that then gets the lock of a file no longer in the folder starts over on a new one.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace velmora::release {

class ReleasesLock {
  public:
    // Takes the lock of `releases`, making the folder when missing. Waits at most `wait_limit` for
    // another publish, then fails; a stop signal ends the wait as well. Failures throw ReleaseError.
    ReleasesLock(const std::filesystem::path& releases, std::chrono::seconds wait_limit);
    // Removes the lock file and lets the lock go; removes the folders it made unless keep_folders().
    ~ReleasesLock();
    ReleasesLock(const ReleasesLock&) = delete;
    ReleasesLock& operator=(const ReleasesLock&) = delete;

    // The publish placed its files: the folders stay.
    void keep_folders() { keep_folders_ = true; }

  private:
    void wait_for_lock(const std::filesystem::path& releases, std::chrono::seconds wait_limit);
    // One attempt on the lock file that is in the folder now.
    enum class Attempt { Taken, Busy, FileGone };
    Attempt lock_current_file(const std::filesystem::path& releases);

    std::filesystem::path file_;
    int fd_ = -1;
    std::vector<std::filesystem::path> made_folders_;  // outermost first
    bool keep_folders_ = false;
};

}  // namespace velmora::release
