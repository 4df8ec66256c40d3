// Puts a publish's files into the releases folder all or nothing. Each file is first written completely
// under a temporary name beside its place and synced; commit() then moves them into place in the order
// they were added, keeping a second link to every file it replaces, so that a failure at any step moves
// back what was already placed (the old feed comes back when its signature cannot be placed). Whatever
// the attempt made and did not place, folders included, is removed when the object goes. Failures throw
// ReleaseError.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace velmora::release {

class ReleaseCommit {
  public:
    explicit ReleaseCommit(const std::filesystem::path& releases)
        : releases_(std::filesystem::absolute(releases)) {}
    ~ReleaseCommit();
    ReleaseCommit(const ReleaseCommit&) = delete;
    ReleaseCommit& operator=(const ReleaseCommit&) = delete;

    // Adds the file `relative` (below the releases folder) with the given content, or a copy of `source`.
    void add(const std::filesystem::path& relative, std::string_view bytes);
    void add_copy(const std::filesystem::path& relative, const std::filesystem::path& source);

    // Moves every added file into place; on a failure everything is as it was before, and it throws.
    void commit();

  private:
    struct Entry {
        std::filesystem::path temp;    // the complete, synced content
        std::filesystem::path target;  // its place
        std::filesystem::path backup;  // a second link to the file it replaced, while one is kept
        bool placed = false;
    };

    int create_temp(const std::filesystem::path& relative);
    void make_folders(const std::filesystem::path& folder);
    void sync_folders() const;
    void move_back() noexcept;

    std::filesystem::path releases_;
    std::vector<Entry> entries_;
    std::vector<std::filesystem::path> made_folders_;  // outermost first
    bool committed_ = false;
};

}  // namespace velmora::release
