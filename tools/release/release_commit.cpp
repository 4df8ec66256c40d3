#include "release/release_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/sys_error.h"
#include "core/update/digest.h"
#include "release/commit_journal.h"
#include "release/release_error.h"
#include "release/stop_signals.h"
#include "release/synced_file.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

// Removes a file that may be gone already; false when it stays.
bool remove_if_there(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

ReleaseCommit::~ReleaseCommit() {
    // What a failed commit could not move back stays, with the journal, for the next publish to undo.
    if (committed_ || !moved_back_whole_) return;
    bool removed = true;
    for (const Entry& e : entries_) {
        removed &= remove_if_there(e.temp);  // gone already once placed
        if (!e.backup.empty()) removed &= remove_if_there(e.backup);
    }
    if (journal_written_ && removed) ::unlink(journal_file(releases_).c_str());
    remove_made_folders(made_folders_);
}

// A new file beside the target, under a name no other file has.
int ReleaseCommit::create_temp(const fs::path& relative) {
    const fs::path target = releases_ / relative;
    make_folders(target.parent_path(), made_folders_);
    std::string temp = temp_pattern(target);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("nicht anlegbar: " + temp + ": " + last_sys_error());
    entries_.push_back({temp, target, {}, false, false});
    if (::fchmod(fd, 0644) != 0) {
        const std::string error = last_sys_error();
        ::close(fd);
        fail("nicht anlegbar: " + temp + ": " + error);
    }
    return fd;
}

void ReleaseCommit::add(const fs::path& relative, std::string_view bytes) {
    const int fd = create_temp(relative);
    const fs::path& temp = entries_.back().temp;
    try {
        write_all(fd, bytes, temp);
    } catch (const ReleaseError&) {
        ::close(fd);
        throw;
    }
    sync_and_close(fd, temp);
}

void ReleaseCommit::add_copy(const fs::path& relative, const fs::path& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("nicht lesbar: " + source.string() + ": " + last_sys_error());
    int out = -1;
    try {
        out = create_temp(relative);
        const fs::path& temp = entries_.back().temp;
        copy_contents(in, source, out, temp);
        const int done = out;
        out = -1;
        sync_and_close(done, temp);
    } catch (const ReleaseError&) {
        if (out >= 0) ::close(out);
        ::close(in);
        throw;
    }
    ::close(in);
}

void ReleaseCommit::write_journal_of_moves() {
    std::vector<JournalEntry> journal;
    for (Entry& e : entries_) {
        e.replaces = exists_here(e.target);
        auto sha = update::sha256_file_hex(e.temp);
        if (!sha) fail(sha.error());
        journal.push_back(
            {e.target.lexically_relative(releases_), e.temp.lexically_relative(releases_), e.replaces, *sha});
    }
    // From here on the journal may be there; it goes only once nothing of the attempt is left.
    journal_written_ = true;
    write_journal(releases_, journal);
}

void ReleaseCommit::commit() {
    stop_if_asked();
    write_journal_of_moves();
    try {
        for (Entry& e : entries_) {
            stop_if_asked();
            if (e.replaces) {
                e.backup = backup_of(e.temp);
                if (::link(e.target.c_str(), e.backup.c_str()) != 0) {
                    const std::string error = last_sys_error();
                    e.backup.clear();
                    fail("nicht zu sichern: " + e.target.string() + ": " + error);
                }
            }
            if (::rename(e.temp.c_str(), e.target.c_str()) != 0)
                fail("nicht an seinen Platz gebracht: " + e.target.string() + ": " + last_sys_error());
            e.placed = true;
        }
        sync_folders();
        stop_if_asked();
    } catch (const ReleaseError&) {
        moved_back_whole_ = move_back();
        throw;
    }
    committed_ = true;
    remove_backups();
}

void ReleaseCommit::sync_folders() const {
    std::set<fs::path> folders;
    for (const Entry& e : entries_) folders.insert(e.target.parent_path());
    for (const fs::path& made : made_folders_) folders.insert(made.parent_path());
    for (const fs::path& folder : folders) sync_folder(folder);
}

// Undoes the moves of a failed commit, last first: a replaced file is moved back from its second link,
// a new one removed. False when a move back failed.
bool ReleaseCommit::move_back() noexcept {
    bool whole = true;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->placed) continue;
        const bool undone = it->backup.empty() ? remove_if_there(it->target)
                                               : ::rename(it->backup.c_str(), it->target.c_str()) == 0;
        if (!undone) {
            whole = false;
            continue;
        }
        it->backup.clear();
        it->placed = false;
    }
    try {
        sync_folders();
    } catch (const ReleaseError&) {
        // The moves back are made; the error that led here is the one reported.
    }
    return whole;
}

// The files are in place: the second links of the replaced ones go, then the journal. A link that
// stays is reported; the journal stays with it, so that the next publish removes it.
void ReleaseCommit::remove_backups() {
    for (Entry& e : entries_) {
        if (e.backup.empty()) continue;
        if (!remove_if_there(e.backup))
            fail("die Dateien sind an ihrem Platz, aber die Sicherung " + e.backup.string() +
                 " ist nicht entfernbar: " + last_sys_error() + "; die nächste Veröffentlichung in " +
                 releases_.string() + " räumt sie weg");
        e.backup.clear();
    }
    const fs::path journal = journal_file(releases_);
    if (!remove_if_there(journal))
        fail("die Dateien sind an ihrem Platz, aber " + journal.string() + " ist nicht entfernbar: " +
             last_sys_error() + "; die nächste Veröffentlichung in " + releases_.string() + " räumt es weg");
}

}  // namespace velmora::release
