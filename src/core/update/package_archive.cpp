/*
 * Unpacks a tar package into a new folder and packs a folder into a zstd-compressed tar, both by
 * streaming through libarchive. When unpacking, extract_package opens the file, creates the
 * destination as a SafeTree and passes both to extract_entries, which reads one header at a time
 * and lets the tree create the entry. The archive handle has a single read position, so
 * copy_entry_data takes an entry's data before the next header is read. Packing collects and sorts
 * all paths first, then writes a header and content for each. Errors travel up as a Status, and
 * the unique_ptr handles free the archive on every return.
 */
#include "core/update/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "common/sys_error.h"
#include "core/update/archive_error.h"
#include "core/update/safe_tree.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive returns null when the handle has no error text, and building a std::string from null
// is undefined, hence the fallback. The text belongs to the handle's latest failure, so it is
// fetched before the handle is used again.
std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unbekannter Fehler";
}

// Writes the current entry's data to fd, which stays open for the caller to close. The name only
// serves the error messages.
Status copy_entry_data(archive* a, int fd, const std::string& name) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return ok_status();
        // Warnings from libarchive count as damage too, because anything but ARCHIVE_OK or the end
        // of the data stops the copy.
        if (r != ARCHIVE_OK) return err("Paket beschädigt (" + name + "): " + archive_text(a));
        // Blocks of a sparse file carry their own offsets and may leave gaps, so each one is
        // placed by its offset instead of being appended.
        if (::lseek(fd, offset, SEEK_SET) < 0)
            return err("Schreiben fehlgeschlagen: " + name + ": " + last_sys_error());
        const char* p = static_cast<const char*>(buf);
        // write may accept only part of a block. With 65536 bytes to go and 40000 written, p moves
        // on by 40000 and the loop writes the other 25536.
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n <= 0)
                return err("Schreiben fehlgeschlagen: " + name + (n < 0 ? ": " + last_sys_error() : ""));
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
}

Status extract_entries(archive* a, SafeTree& tree) {
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return ok_status();
        if (r != ARCHIVE_OK) return err("Paket beschädigt: " + archive_text(a));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        // A hard link is marked by its link name and not reliably by its file type, so it has to
        // be refused before the switch, where it could pass for a regular file.
        if (archive_entry_hardlink(entry)) return err("harte Verknüpfung im Paket: " + name);
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                if (auto made = tree.add_dir(name); !made) return made;
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (auto made = tree.add_symlink(name, target ? target : ""); !made) return made;
                break;
            }
            case AE_IFREG: {
                // The tree reduces the permissions to 0755 or 0644, so other mode bits from the
                // package do not reach the disk.
                auto fd = tree.create_file(name, archive_entry_perm(entry));
                if (!fd) return Error{fd.error()};
                auto copied = copy_entry_data(a, *fd, name);
                // The descriptor is closed even when copying failed, so that no error path leaks
                // it. The error text is taken right after close, before another call can change
                // errno. A copy error takes precedence, and a failed close still counts because
                // some file systems report write errors only then.
                const bool closed = ::close(*fd) == 0;
                const std::string close_error = closed ? std::string() : last_sys_error();
                if (!copied) return copied;
                if (!closed) return err("Schreiben fehlgeschlagen: " + name + ": " + close_error);
                break;
            }
            default:
                return err("Eintragsart nicht erlaubt im Paket: " + name);
        }
    }
}

}  // namespace

// The package is opened before dest is created, so an unreadable package leaves no folder behind.
Status extract_package(const fs::path& file, const fs::path& dest) {
    ReadArchive a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_none(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
        return err("Paket nicht lesbar: " + archive_text(a.get()));
    auto tree = SafeTree::create(dest);
    // This return must stay ahead of the clean-up below: if dest already existed, create fails and
    // the folder, which is not ours, is left untouched.
    if (!tree) return Error{tree.error()};
    auto done = extract_entries(a.get(), *tree);
    if (!done) {
        std::error_code ec;
        // A failure to remove the folder is dropped in ec, so the caller gets the error that
        // stopped the unpacking.
        fs::remove_all(dest, ec);
    }
    return done;
}

Status write_package(const fs::path& dir, const fs::path& file) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The iterator does not descend into linked folders, so a link is packed as a link. An error
    // ends the loop and is told apart from a normal end by ec.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.push_back(it->path());
    if (ec) return err("Ordner nicht lesbar: " + dir.string() + ": " + ec.message());
    // Directory order depends on the file system. Paths compare element by element, so a folder
    // comes directly before its contents: "a", "a/b", then "a.txt".
    std::sort(entries.begin(), entries.end());

    WriteArchive a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_zstd(a.get());
    if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK)
        return err("Paket nicht schreibbar: " + archive_failure_text(a.get()));
    for (const fs::path& path : entries) {
        struct stat st;
        // lstat describes a link itself, where stat would describe its target.
        if (::lstat(path.c_str(), &st) != 0) return err("nicht lesbar: " + path.string());
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        archive_entry_free);
        archive_entry_set_pathname(e.get(), path.lexically_relative(dir).c_str());
        archive_entry_set_mtime(e.get(), 0, 0);
        std::string content;
        if (S_ISDIR(st.st_mode)) {
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            archive_entry_set_perm(e.get(), 0755);
        } else if (S_ISLNK(st.st_mode)) {
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_perm(e.get(), 0777);
            archive_entry_set_symlink(e.get(), fs::read_symlink(path).c_str());
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            // The tar header holds the size and precedes the data, so the file is read into memory
            // whole and its size taken from the bytes read, not from st. Header and data then
            // agree even if the file changes in between.
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (!in && !in.eof()) return err("nicht lesbar: " + path.string());
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // Reduced to two modes, as create_file does when unpacking: 0700 becomes 0755 and 0600
            // becomes 0644.
            archive_entry_set_perm(e.get(), (st.st_mode & 0111) ? 0755 : 0644);
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        } else {
            return err("Dateiart nicht verpackbar: " + path.string());
        }
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            return err("Paket nicht schreibbar: " + archive_failure_text(a.get()));
        // archive_write_data returns the number of bytes taken, so a short count is a failure as
        // well. Folders, links and empty files have no content and skip this.
        if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) !=
                                    static_cast<la_ssize_t>(content.size()))
            return err("Paket nicht schreibbar: " + archive_failure_text(a.get()));
    }
    // Closing writes out what the compressor still holds and the end of the archive. Left to the
    // deleter, a failure here, such as a full disk, would go unnoticed.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return err("Paket nicht schreibbar: " + archive_failure_text(a.get()));
    return ok_status();
}

}  // namespace velmora::update
