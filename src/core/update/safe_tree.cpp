/*
 * Creates folders, files and links below one new root from untrusted entry names. Each add or
 * create call first reduces the name with safe_relative_path, then lets prepare make the parent
 * folders and refuse an existing entry, and only then creates the entry itself. The checks look at
 * the disk as earlier entries left it, so they hold only while nothing else changes the tree. A
 * failed call does not undo what was made before it; removing the tree is up to the caller.
 */
#include "core/update/safe_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/sys_error.h"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part.
// Callers that take raw text must skip them.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        parts.emplace_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return parts;
}

}  // namespace

Result<std::string> safe_relative_path(std::string_view name) {
    if (name.empty()) return err("Eintrag ohne Namen");
    if (name.front() == '/') return err("absoluter Pfad im Paket: " + std::string(name));
    // The system calls take C strings, which end at the first zero byte, so the path created would
    // differ from the name checked here.
    if (name.find('\0') != std::string_view::npos) return err("ungültiger Name im Paket");
    std::string out;
    for (const std::string& part : split(name)) {
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside, as in "a/../b": if "a" were a link, the step
        // would not lead back to where the text suggests.
        if (part == "..") return err("Pfad mit \"..\" im Paket: " + std::string(name));
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

Result<SafeTree> SafeTree::create(const fs::path& root) {
    // mkdir fails on anything that exists, even a link, so the tree starts empty. The parent of
    // root must already be there.
    if (::mkdir(root.c_str(), 0755) != 0)
        return err("Ordner nicht anlegbar: " + root.string() + ": " + last_sys_error());
    return SafeTree(root);
}

// Expects the output of safe_relative_path, without empty or ".." parts. For "a/b/c" it checks or
// creates "a" and "a/b", then requires that "c" does not exist.
Status SafeTree::prepare(const std::string& rel) {
    const auto parts = split(rel);
    fs::path at = root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        struct stat st;
        // lstat does not follow the last component, so a link placed by an earlier entry is seen
        // as a link and refused below. Checking from the top down means each parent is known to be
        // a real folder before the next step.
        if (::lstat(at.c_str(), &st) != 0) {
            if (::mkdir(at.c_str(), 0755) != 0) return err("Ordner nicht anlegbar: " + last_sys_error());
            continue;
        }
        if (S_ISLNK(st.st_mode)) return err("Pfad führt durch eine Verknüpfung: " + rel);
        if (!S_ISDIR(st.st_mode)) return err("Pfad führt durch eine Datei: " + rel);
    }
    struct stat st;
    // A link with a missing target counts as existing too, because lstat looks at the link itself.
    if (::lstat((root_ / rel).c_str(), &st) == 0) return err("Eintrag doppelt im Paket: " + rel);
    return ok_status();
}

Status SafeTree::add_dir(std::string_view name) {
    auto rel = safe_relative_path(name);
    if (!rel) return Error{rel.error()};
    // An entry such as "./" names the root, which create has already made.
    if (rel->empty()) return ok_status();
    struct stat st;
    const fs::path at = root_ / *rel;
    // This comes before prepare, which would report the folder as a duplicate. Archives may list a
    // folder after files inside it, when prepare has already created it as a parent.
    if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ok_status();  // made for an earlier entry
    if (auto ready = prepare(*rel); !ready) return ready;
    if (::mkdir(at.c_str(), 0755) != 0)
        return err("Ordner nicht anlegbar: " + *rel + ": " + last_sys_error());
    return ok_status();
}

Result<int> SafeTree::create_file(std::string_view name, unsigned mode) {
    auto rel = safe_relative_path(name);
    if (!rel) return Error{rel.error()};
    if (rel->empty()) return err("Datei ohne Namen im Paket");
    if (auto ready = prepare(*rel); !ready) return Error{ready.error()};
    const mode_t perm = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes open fail if the name exists, even as a link, so an existing file is never
    // overwritten.
    const int fd = ::open((root_ / *rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return err("Datei nicht anlegbar: " + *rel + ": " + last_sys_error());
    ::fchmod(fd, perm);  // independent of the umask
    return fd;
}

Status SafeTree::add_symlink(std::string_view name, std::string_view target) {
    auto rel = safe_relative_path(name);
    if (!rel) return Error{rel.error()};
    if (rel->empty()) return err("Verknüpfung ohne Namen im Paket");
    if (target.empty() || target.front() == '/')
        return err("Verknüpfung zeigt aus dem Ordner heraus: " + *rel);
    // The link's own folder holds no link on its way (prepare refuses those), so its ".." steps are
    // counted by name. They may only lead the target: after a name, which may itself be a link to
    // anywhere inside, a ".." could climb out of wherever that link leads.
    size_t depth = split(*rel).size() - 1;
    bool descended = false;
    for (const std::string& part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            descended = true;
            continue;
        }
        // For a link at "a/b/l" depth starts at 2: "../../c" uses up both steps and reaches the
        // root, while "../../../c" is refused at its third. "x/../c" is refused because the step
        // follows a name.
        if (descended || depth == 0) return err("Verknüpfung zeigt aus dem Ordner heraus: " + *rel);
        --depth;
    }
    // Runs after the target check, so a refused link leaves no new parent folders.
    if (auto ready = prepare(*rel); !ready) return ready;
    // The target is stored as given and need not exist, since its entry may come later in the
    // package.
    if (::symlink(std::string(target).c_str(), (root_ / *rel).c_str()) != 0)
        return err("Verknüpfung nicht anlegbar: " + *rel + ": " + last_sys_error());
    return ok_status();
}

}  // namespace velmora::update
