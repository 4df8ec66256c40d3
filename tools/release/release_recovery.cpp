/*
 * Judges a journaled commit as a whole by hashing its targets, then settles its entries one by
 * one. The order on disk matters: moves are settled, their folders synced, and only then is the
 * journal removed, so a run that is itself cut short finds the journal again and repeats its
 * steps. A sweep by file name then catches what no journal covered. The set of touched folders
 * runs through all of it and decides which folders may go and whether a message is printed.
 */
#include "release/release_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>

#include "common/sys_error.h"
#include "core/update/digest.h"
#include "release/commit_journal.h"
#include "release/release_error.h"
#include "release/synced_file.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

// A backup is a hard link, so until the move both names lead to one inode. A missing name gives
// false.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A name already gone counts as removed, so recovery can run again over its own half-done work.
void remove_left(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("Rest einer abgebrochenen Veröffentlichung nicht entfernbar: " + path.string() + ": " +
             last_sys_error());
}

bool holds(const fs::path& file, const std::string& sha256) {
    auto sha = update::sha256_file_hex(file);
    return sha && *sha == sha256;
}

// Puts back what the move of one file changed, whether or not it was made.
void undo(const fs::path& releases, const JournalEntry& e) {
    const fs::path target = releases / e.target, temp = releases / e.temp;
    const fs::path backup = releases / backup_of(e.temp);
    // Without a backup, a replacing entry leaves the target as it is; a new one removes it only
    // when the temp is gone, the sign that the move was made.
    if (exists_here(backup)) {
        // rename() between two links to one file does nothing and leaves both names, so this case
        // needs its own removal.
        if (same_file(backup, target))
            remove_left(backup);  // linked, not yet replaced
        else if (::rename(backup.c_str(), target.c_str()) != 0)
            fail("nicht zurückzuholen: " + target.string() + ": " + last_sys_error());
    } else if (!e.replaces && !exists_here(temp)) {
        remove_left(target);  // a new file, moved into place
    }
    remove_left(temp);
}

// Removes the temporaries and backups in `folder`; answers whether there were any.
bool remove_trail(const fs::path& folder) {
    bool found = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!is_trail_name(it->path().filename().string()) || it->is_directory(ec)) continue;
        remove_left(it->path());
        found = true;
    }
    if (ec) fail("Ordner nicht lesbar: " + folder.string() + ": " + sys_error_text(ec.value()));
    return found;
}

}  // namespace

void recover_releases_folder(const fs::path& releases) {
    std::set<fs::path> touched;
    const char* done = nullptr;
    if (auto journal = read_journal(releases)) {
        bool complete = true;
        for (const JournalEntry& e : *journal) complete = complete && holds(releases / e.target, e.sha256);
        for (auto it = journal->rbegin(); it != journal->rend(); ++it) {
            if (complete) {
                remove_left(releases / backup_of(it->temp));
                remove_left(releases / it->temp);
            } else {
                undo(releases, *it);
            }
            touched.insert((releases / it->target).parent_path());
        }
        // Must come before the journal goes: a power cut could otherwise keep the journal's
        // removal and lose the moves undone here.
        for (const fs::path& folder : touched) sync_folder(folder);
        done = complete ? "zu Ende geführt" : "rückgängig gemacht";
    }
    // A journal cut off while written: nothing was moved yet.
    remove_left(journal_file(releases));

    if (remove_trail(releases)) touched.insert(releases);
    std::error_code ec;
    for (auto it = fs::directory_iterator(releases, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec) && remove_trail(it->path()))
            touched.insert(it->path());
    if (ec) fail("Ordner nicht lesbar: " + releases.string() + ": " + sys_error_text(ec.value()));
    // Nothing was cleaned up, so there is no message, even when a cut-off journal was just
    // removed.
    if (touched.empty()) return;

    // A folder that held only what the dead publish made goes with it.
    for (const fs::path& folder : touched)
        if (folder != releases && fs::is_empty(folder, ec) && ::rmdir(folder.c_str()) != 0)
            fail("Ordner nicht entfernbar: " + folder.string() + ": " + last_sys_error());
    sync_folder(releases);
    std::cerr << "velmora-release: die abgebrochene Veröffentlichung in " << releases.string() << " ist "
              << (done ? done : "weggeräumt") << "\n"
              << std::flush;
}

}  // namespace velmora::release
