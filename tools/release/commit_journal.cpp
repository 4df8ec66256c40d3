/*
 * Turns the planned moves of a commit into a line-based text file and back, and makes and
 * recognises the names of its temporaries and backups. The text is a header, one tab-separated
 * line per entry and a closing line; the reader hands out entries only once it has met that
 * closing line. The name functions share their constants, and read_journal uses is_trail_name to
 * refuse a temporary that temp_pattern could not have led to.
 */
#include "release/commit_journal.h"

#include <cctype>
#include <cerrno>
#include <sstream>

#include "common/files.h"
#include "common/sys_error.h"
#include "release/release_error.h"
#include "release/synced_file.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "velmora-release-journal 1";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kTempMark = ".velmora-release-";
constexpr std::string_view kBackupSuffix = ".old";

bool is_inside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const fs::path& part : relative)
        if (part == ".." || part == ".") return false;
    return true;
}

}  // namespace

fs::path journal_file(const fs::path& releases) { return releases / ".velmora-release.journal"; }

void write_journal(const fs::path& releases, const std::vector<JournalEntry>& entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const JournalEntry& e : entries)
        text += std::string(e.replaces ? "1" : "0") + "\t" + e.sha256 + "\t" + e.temp.generic_string() +
                "\t" + e.target.generic_string() + "\n";
    text += std::string(kEnd) + "\n";
    write_new_file(journal_file(releases), text, 0600);
    // The file's name is an entry of the folder, so the folder is synced after the file has been
    // made.
    sync_folder(releases);
}

std::optional<std::vector<JournalEntry>> read_journal(const fs::path& releases) {
    const fs::path file = journal_file(releases);
    FileBytes bytes = read_whole_file(file);
    // Only a missing file counts as no journal; other read failures throw, so an interrupted
    // commit is not mistaken for none.
    if (bytes.outcome == FileBytes::Outcome::OpenFailed && bytes.error == ENOENT) return std::nullopt;
    if (bytes.outcome != FileBytes::Outcome::Read)
        fail("nicht lesbar: " + file.string() + ": " + sys_error_text(bytes.error));
    std::istringstream in(bytes.bytes);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return std::nullopt;
    std::vector<JournalEntry> entries;
    while (std::getline(in, line)) {
        // The closing line must also be the last: anything after its line break makes the journal
        // count as incomplete.
        if (line == kEnd) return in.eof() || in.peek() == EOF ? std::optional(entries) : std::nullopt;
        std::istringstream fields(line);
        std::string replaces, sha, temp, target;
        if (!std::getline(fields, replaces, '\t') || !std::getline(fields, sha, '\t') ||
            !std::getline(fields, temp, '\t') || !std::getline(fields, target))
            return std::nullopt;
        JournalEntry e{target, temp, replaces == "1", sha};
        if (!is_inside(e.target) || !is_inside(e.temp) || e.temp.parent_path() != e.target.parent_path() ||
            !is_trail_name(e.temp.filename().string()))
            fail("unbrauchbares Journal einer abgebrochenen Veröffentlichung: " + file.string());
        entries.push_back(std::move(e));
    }
    return std::nullopt;
}

std::string temp_pattern(const fs::path& target) {
    // For "v1/app" this gives "v1/.app.velmora-release-XXXXXX"; staying in the target's folder
    // lets a plain rename put the file in place.
    return (target.parent_path() / ("." + target.filename().string() + std::string(kTempMark) + "XXXXXX"))
        .string();
}

fs::path backup_of(const fs::path& temp) { return temp.string() + std::string(kBackupSuffix); }

bool is_trail_name(std::string_view name) {
    if (name.size() > kBackupSuffix.size() &&
        name.substr(name.size() - kBackupSuffix.size()) == kBackupSuffix)
        name.remove_suffix(kBackupSuffix.size());
    // The last mark is taken, since the target's own name may contain the same text.
    const size_t mark = name.rfind(kTempMark);
    // In ".app.velmora-release-Ab12Cd" the mark is at 4 and 17 long, so the size must be 4 + 17 +
    // 6 = 27. A mark below 2 would leave no target name after the dot.
    if (name.empty() || name[0] != '.' || mark == std::string_view::npos || mark < 2 ||
        name.size() != mark + kTempMark.size() + 6)
        return false;
    for (char c : name.substr(mark + kTempMark.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace velmora::release
