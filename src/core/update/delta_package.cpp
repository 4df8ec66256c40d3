/*
 * Describes a new version folder as patches against an old one, and rebuilds it from them.
 * write_delta walks the new folder, compresses each regular file against the old file at the same
 * path and records everything in a manifest. apply_delta loads the archive into memory, then
 * follows the manifest in order and creates each item through SafeTree. Both directions depend on
 * the same base bytes: what compress_against used as prefix, decompress_against must get again.
 * The first error ends either run.
 */
#include "core/update/delta_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "common/json.h"
#include "common/sys_error.h"
#include "core/update/archive_error.h"
#include "core/update/digest.h"
#include "core/update/safe_tree.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

// Written as the first entry, but looked up by name when reading, so its position doesn't matter
// there.
constexpr const char* kManifest = "delta.json";
// Largest file a delta may rebuild, and the largest window a patch may ask for (both 1 GiB).
constexpr uint64_t kMaxFileSize = 1ull << 30;
constexpr int kMaxWindowLog = 30;

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("nicht lesbar: " + path.string());
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return err("nicht lesbar: " + path.string());
    return bytes;
}

// Smallest exponent from 10 to 30 whose power of two covers the bytes: 1024 gives 10, 1025 gives
// 11, and 5,000,000 gives 23, as 2^22 is 4,194,304. Sizes above 1 GiB stay at 30.
int window_log_for(size_t bytes) {
    int log = 10;
    while (log < kMaxWindowLog && (size_t{1} << log) < bytes) ++log;
    return log;
}

// An empty base gives an ordinary frame that can be unpacked without any old file.
Result<std::string> compress_against(const std::string& base, const std::string& data) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 19);
    // Adds a checksum of the content to the frame, which zstd verifies when unpacking.
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
    if (!base.empty()) {
        // The base lies in front of the data, so a byte at the same place in both files is
        // base.size() bytes back. The window has to reach that far, or unchanged parts could not
        // be matched.
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, window_log_for(std::max(base.size(), data.size())));
        // Finds repeats far back in a large window, which the usual match search can miss.
        ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
        // The prefix is referenced, not copied, and holds for the next frame only; base must
        // therefore stay unchanged until ZSTD_compress2 returns.
        ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size());
    }
    // The bound covers the worst case, so a single call always has enough room; the string is cut
    // to the real length afterwards.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return err(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

Result<std::string> decompress_against(const std::string& base, const std::string& frame, uint64_t size) {
    // The size comes from the manifest, so it is limited before that much memory is allocated.
    if (size > kMaxFileSize) return err("Datei zu groß für ein Delta");
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    // By default zstd refuses windows above 2^27 when unpacking, while the writing side may choose
    // up to 2^30.
    ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
    if (!base.empty()) ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size());
    std::string out(size, '\0');
    const size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return err(std::string("Patch nicht anwendbar: ") + ZSTD_getErrorName(n));
    // The buffer is exactly as large as promised. A longer result already fails inside zstd; a
    // shorter one, say 90 bytes instead of 100, is caught here.
    if (n != size) return err("Patch ergibt die falsche Größe");
    return out;
}

// Every entry of the delta archive by name (a delta holds patches, not whole programs).
Result<std::map<std::string, std::string>> read_entries(const fs::path& file) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    // Accepts a plain tar, as write_delta makes it, and also one compressed as a whole with zstd.
    archive_read_support_filter_none(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
        return err(std::string("Delta nicht lesbar: ") + archive_error_string(a.get()));
    std::map<std::string, std::string> entries;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings of libarchive count as damage too; only a clean header is accepted.
        if (r != ARCHIVE_OK) return err(std::string("Delta beschädigt: ") + archive_error_string(a.get()));
        // Folders and links inside the archive are ignored: what gets created is decided by the
        // manifest alone.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const la_int64_t size = archive_entry_size(entry);
        // Checked before the buffer is allocated from it, as the header may claim any size.
        if (size < 0 || static_cast<uint64_t>(size) > kMaxFileSize) return err("Delta-Eintrag zu groß");
        std::string data(static_cast<size_t>(size), '\0');
        if (archive_read_data(a.get(), data.data(), data.size()) != size) return err("Delta beschädigt");
        // If a name occurs twice, the later entry replaces the earlier one.
        entries[archive_entry_pathname(entry)] = std::move(data);
    }
    return entries;
}

// Null when the key is missing or holds no string. The pointer leads into v and is valid only as
// long as v is.
const std::string* string_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

// One write may take only part of the bytes. If 4 of 10 are taken, the next call starts at offset
// 4 with 6 left. A result of 0 counts as a failure, so the loop can't spin forever.
Status write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return err(n < 0 ? "Schreiben fehlgeschlagen: " + last_sys_error() : "Schreiben fehlgeschlagen");
        done += static_cast<size_t>(n);
    }
    return ok_status();
}

// The content is rebuilt and checked in memory first; the file is created only once its SHA-256
// matches, so wrong content is never written.
Status rebuild_file(SafeTree& tree, const json::Value& e, const std::map<std::string, std::string>& entries,
                    const fs::path& old_dir, const std::string& path) {
    const std::string* sha = string_of(e, "sha256");
    const std::string* data_name = string_of(e, "data");
    const json::Value* size = e.get("size");
    const json::Value* mode = e.get("mode");
    if (!sha || !data_name || !size || size->kind() != json::Kind::UInt || !mode ||
        mode->kind() != json::Kind::UInt)
        return err("Delta-Eintrag unvollständig: " + path);
    auto data = entries.find(*data_name);
    if (data == entries.end()) return err("Delta-Daten fehlen: " + path);
    std::string base;
    // Without "base" the prefix stays empty and the data must be a plain frame.
    if (const std::string* base_name = string_of(e, "base")) {
        auto rel = safe_relative_path(*base_name);
        // The name comes from the delta and has to stay a relative path; an empty one would mean
        // old_dir itself.
        if (!rel || rel->empty()) return err("Delta-Basis ungültig: " + path);
        const fs::path base_path = old_dir / *rel;
        struct stat st;
        // lstat doesn't follow a link in the last part of the path, so a symlink is refused as a
        // base just as write_delta never uses one.
        if (::lstat(base_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return err("Basisdatei fehlt: " + *rel);
        auto bytes = read_file(base_path);
        if (!bytes) return Error{bytes.error()};
        base = std::move(*bytes);
    }
    auto rebuilt = decompress_against(base, data->second, size->as_uint());
    if (!rebuilt) return err(path + ": " + rebuilt.error());
    if (sha256_hex(*rebuilt) != *sha) return err(path + ": Ergebnis hat die falsche SHA-256-Prüfsumme");
    // The manifest holds the mode in decimal: 493 is 0755 and 420 is 0644.
    auto fd = tree.create_file(path, static_cast<unsigned>(mode->as_uint()));
    if (!fd) return Error{fd.error()};
    auto written = write_all(*fd, *rebuilt);
    // Closed even after a failed write, so the descriptor isn't leaked. The result matters,
    // because some file systems report a write error only on close.
    const bool closed = ::close(*fd) == 0;
    // Fetched at once, before another call can change errno.
    const std::string close_error = closed ? std::string() : last_sys_error();
    if (!written) return err(path + ": " + written.error());
    if (!closed) return err(path + ": Schreiben fehlgeschlagen: " + close_error);
    return ok_status();
}

// Only what the manifest lists is created. A file of the old folder that is not listed is absent
// from the new one, and even an unchanged file needs its own entry.
Status rebuild(SafeTree& tree, const std::map<std::string, std::string>& entries, const fs::path& old_dir) {
    auto manifest_bytes = entries.find(kManifest);
    if (manifest_bytes == entries.end()) return err("Delta ohne delta.json");
    auto manifest = json::parse(manifest_bytes->second);
    if (!manifest.value) return err("delta.json unlesbar: " + manifest.error);
    const json::Value* list = manifest.value->get("entries");
    if (!list || !list->is_array()) return err("delta.json ohne Einträge");
    for (const json::Value& e : list->as_array()) {
        const std::string* path = string_of(e, "path");
        const std::string* type = string_of(e, "type");
        if (!path || !type) return err("Delta-Eintrag ohne Pfad oder Art");
        Status done = ok_status();
        if (*type == "dir") {
            done = tree.add_dir(*path);
        } else if (*type == "symlink") {
            const std::string* target = string_of(e, "target");
            done = target ? tree.add_symlink(*path, *target) : err("Verknüpfung ohne Ziel: " + *path);
        } else if (*type == "file") {
            done = rebuild_file(tree, e, entries, old_dir, *path);
        } else {
            // An unknown type is an error rather than skipped, since skipping would leave an
            // incomplete version that looks finished.
            done = err("Eintragsart unbekannt: " + *path);
        }
        if (!done) return done;
    }
    return ok_status();
}

}  // namespace

Status apply_delta(const fs::path& delta, const fs::path& old_dir, const fs::path& dest) {
    // Read completely before dest is created, so a damaged archive leaves nothing behind.
    auto entries = read_entries(delta);
    if (!entries) return Error{entries.error()};
    auto tree = SafeTree::create(dest);
    // Returns ahead of the removal below, so a dest that SafeTree::create turns down is not
    // deleted.
    if (!tree) return Error{tree.error()};
    auto done = rebuild(*tree, *entries, old_dir);
    if (!done) {
        std::error_code ec;
        // The error_code form doesn't throw, and its outcome is dropped so that the caller gets
        // the error that stopped the rebuild.
        fs::remove_all(dest, ec);
    }
    return done;
}

Status write_delta(const fs::path& old_dir, const std::string& from_version, const fs::path& new_dir,
                   const std::string& to_version, const fs::path& delta) {
    std::vector<fs::path> paths;
    std::error_code ec;
    // Links to folders are not followed by default; they appear as single items and are recorded
    // as links.
    for (auto it = fs::recursive_directory_iterator(new_dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path());
    if (ec) return err("Ordner nicht lesbar: " + new_dir.string());
    // Makes the order independent of the file system and puts a folder ahead of its contents
    // ("bin" before "bin/x"), which is the order rebuild adds them in.
    std::sort(paths.begin(), paths.end());

    json::Array list;
    std::vector<std::pair<std::string, std::string>> data;  // archive name, zstd frame
    for (const fs::path& p : paths) {
        const std::string rel = p.lexically_relative(new_dir).string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return err("nicht lesbar: " + p.string());
        if (S_ISDIR(st.st_mode)) {
            list.push_back(json::Object().set("path", rel).set("type", "dir"));
        } else if (S_ISLNK(st.st_mode)) {
            list.push_back(json::Object()
                               .set("path", rel)
                               .set("type", "symlink")
                               .set("target", fs::read_symlink(p).string()));
        } else if (S_ISREG(st.st_mode)) {
            auto bytes = read_file(p);
            if (!bytes) return Error{bytes.error()};
            struct stat old_st;
            const fs::path old = old_dir / rel;
            std::string base;
            // A path that is new, or was a folder or link before, has no base and is packed whole.
            const bool has_base = ::lstat(old.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
            if (has_base) {
                auto old_bytes = read_file(old);
                if (!old_bytes) return Error{old_bytes.error()};
                base = std::move(*old_bytes);
            }
            auto frame = compress_against(base, *bytes);
            if (!frame) return Error{frame.error()};
            // Numbered by regular files only: the first gets "data/0", and folders and links in
            // between use up no number. The manifest entry connects this name to the path.
            const std::string name = "data/" + std::to_string(data.size());
            json::Object e = json::Object()
                                 .set("path", rel)
                                 .set("type", "file")
                                 .set("mode", (st.st_mode & 0111) ? 0755u : 0644u)
                                 .set("size", uint64_t{bytes->size()})
                                 .set("sha256", sha256_hex(*bytes));
            // An empty old file was not used as a prefix, so it isn't named as a base either.
            if (has_base && !base.empty()) e.set("base", rel);
            e.set("data", name);
            list.push_back(std::move(e));
            data.emplace_back(name, std::move(*frame));
        } else {
            return err("Dateiart nicht verpackbar: " + p.string());
        }
    }
    const std::string manifest = json::write_pretty(
        json::Object().set("from", from_version).set("to", to_version).set("entries", std::move(list)));
    // Complete only after every file has been packed, yet placed at the front of the archive.
    data.insert(data.begin(), {kManifest, manifest});

    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), delta.c_str()) != ARCHIVE_OK)
        return err("Delta nicht schreibbar: " + archive_failure_text(a.get()));
    for (const auto& [name, bytes] : data) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The tar header carries the size, so it has to be set before the header is written.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
            archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
            return err("Delta nicht schreibbar: " + archive_failure_text(a.get()));
    }
    // Closing writes the end of the archive. Left to the deleter, a failure at this point would go
    // unnoticed.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return err("Delta nicht schreibbar: " + archive_failure_text(a.get()));
    return ok_status();
}

}  // namespace velmora::update
