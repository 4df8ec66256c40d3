#include "release/release_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/sys_error.h"
#include "release/release_error.h"
#include "release/synced_file.h"

namespace velmora::release {

namespace fs = std::filesystem;

namespace {

bool exists_here(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ReleaseCommit::~ReleaseCommit() {
    for (const Entry& e : entries_) {
        ::unlink(e.temp.c_str());  // gone already once placed
        if (!e.backup.empty()) ::unlink(e.backup.c_str());
    }
    if (!committed_)
        for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) ::rmdir(it->c_str());
}

void ReleaseCommit::make_folders(const fs::path& folder) {
    if (exists_here(folder)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) make_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0755) == 0)
        made_folders_.push_back(folder);
    else if (errno != EEXIST)
        fail("Ordner nicht anlegbar: " + folder.string() + ": " + last_sys_error());
}

// A new file beside the target, under a name no other file has: ".NAME.velmora-release-XXXXXX".
int ReleaseCommit::create_temp(const fs::path& relative) {
    const fs::path target = releases_ / relative;
    make_folders(target.parent_path());
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".velmora-release-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("nicht anlegbar: " + temp + ": " + last_sys_error());
    entries_.push_back({temp, target, {}, false});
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
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("nicht lesbar: " + source.string() + ": " + last_sys_error());
            if (n == 0) break;
            write_all(out, std::string_view(buf, size_t(n)), temp);
        }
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

void ReleaseCommit::commit() {
    try {
        for (Entry& e : entries_) {
            if (exists_here(e.target)) {
                e.backup = e.temp.string() + ".old";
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
    } catch (const ReleaseError&) {
        move_back();
        throw;
    }
    committed_ = true;
}

void ReleaseCommit::sync_folders() const {
    std::set<fs::path> folders;
    for (const Entry& e : entries_) folders.insert(e.target.parent_path());
    for (const fs::path& made : made_folders_) folders.insert(made.parent_path());
    for (const fs::path& folder : folders) sync_folder(folder);
}

// Undoes the moves of a failed commit, last first: a replaced file is moved back from its second link,
// a new one removed.
void ReleaseCommit::move_back() noexcept {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->placed) continue;
        if (!it->backup.empty())
            ::rename(it->backup.c_str(), it->target.c_str());
        else
            ::unlink(it->target.c_str());
        it->placed = false;
    }
    try {
        sync_folders();
    } catch (const ReleaseError&) {
        // The moves back are made; the error that led here is the one reported.
    }
}

}  // namespace velmora::release
