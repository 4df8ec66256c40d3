// Puts a publish's files into the releases folder all or nothing. Each file is first written completely
// under a temporary name beside its place and synced; commit() then records the moves in a journal
// (commit_journal.h) and moves the files into place in the order they were added, keeping a second link
// to every file it replaces, so that a failure or a stop signal at any step moves back what was already
// placed (the old feed comes back when its signature cannot be placed), and a publish killed on the way
// is finished or undone by the next (release_recovery.h). Whatever the attempt made and did not place,
// folders included, is removed when the object goes; the journal goes last, once nothing of the attempt
// is left. Failures throw ReleaseError.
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
    // When only the backups of the replaced files cannot be removed afterwards, the files stay in place
    // and it throws as well, saying so; the next publish removes what is left.
    void commit();

  private:
    struct Entry {
        std::filesystem::path temp;    // the complete, synced content
        std::filesystem::path target;  // its place
        std::filesystem::path backup;  // a second link to the file it replaced, while one is kept
        bool replaces = false;
        bool placed = false;
    };

    int create_temp(const std::filesystem::path& relative);
    void write_journal_of_moves();
    void sync_folders() const;
    bool move_back() noexcept;
    void remove_backups();

    std::filesystem::path releases_;
    std::vector<Entry> entries_;
    std::vector<std::filesystem::path> made_folders_;  // outermost first
    bool journal_written_ = false;
    bool moved_back_whole_ = true;
    bool committed_ = false;
};

}  // namespace velmora::release
