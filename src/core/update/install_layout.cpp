/*
 * Reads and changes the version folders, the `current` link and the state file of an install. A
 * new state or link is made under a temporary name in the app folder and renamed into place; names
 * left by a run that was cut off are found again by their prefix. A running copy holds a shared
 * lock on its VERSION file, and the removal of old versions passes over a folder whose exclusive
 * lock it cannot get. open_install joins the reading parts and accepts a program only when it lies
 * inside the version folder that `current` names.
 */
#include "core/update/install_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "common/folders.h"
#include "common/json.h"
#include "common/sys_error.h"
#include "core/update/durable_files.h"
#include "core/update/release_feed.h"
#include "core/update/work_folder.h"

namespace velmora::update {

namespace {

// Null stands for no hook; write_state stores it as a JSON null.
const char* hook_name(PendingHook h) {
    switch (h) {
        case PendingHook::FirstInstall:
            return "first_install";
        case PendingHook::AfterUpdate:
            return "after_update";
        case PendingHook::None:
            break;
    }
    return nullptr;
}

std::string random_suffix() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(::getpid());
}

constexpr const char* kStateTempPrefix = ".state.json.";
constexpr const char* kLinkTempPrefix = ".current.";

bool starts_with(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Removes a version folder unless a running copy holds it (hold_version). The exclusive lock stays on
// while the folder goes, so a copy that starts from it meanwhile learns that it is going.
void remove_unless_held(const fs::path& dir) {
    // Opened for writing because an exclusive fcntl lock demands it. Without a VERSION file there
    // is nothing to lock, and the folder is removed straight away.
    const int fd = ::open((dir / kVersionFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return;  // cannot tell whether it is in use
    std::error_code ec;
    if (fd < 0 || try_lock_file(fd)) fs::remove_all(dir, ec);
    if (fd >= 0) ::close(fd);
}

// Compares whole path components: /app/0.1.8 contains /app/0.1.8/bin/x but not /app/0.1.80/bin/x,
// which a comparison of the text would let through.
bool is_inside(const fs::path& dir, const fs::path& file) {
    auto d = dir.begin(), f = file.begin();
    for (; d != dir.end(); ++d, ++f)
        if (f == file.end() || *d != *f) return false;
    return true;
}

}  // namespace

InstallLayout InstallLayout::for_user() { return {folders::data_dir() / "app"}; }

// Only a missing or invalid installed version, or unreadable JSON, makes the state fail. An
// unknown hook counts as none and an invalid previous version as not known.
Result<InstallState> InstallLayout::read_state() const {
    std::ifstream in(state_file(), std::ios::binary);
    if (!in)
        return err("kein Installationszustand in " + root.string() +
                   " (nicht über den Update-Dienst installiert)");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = json::parse(text);
    if (!parsed.value) return err("Installationszustand unlesbar: " + parsed.error);
    const json::Value* version = parsed.value->get("installed_version");
    if (!version || !version->is_string() || !is_valid_version(version->as_string()))
        return err("Installationszustand ohne gültige Version");
    InstallState state{version->as_string(), PendingHook::None, ""};
    if (const json::Value* hook = parsed.value->get("pending_hook"); hook && hook->is_string()) {
        if (hook->as_string() == "first_install") state.pending_hook = PendingHook::FirstInstall;
        if (hook->as_string() == "after_update") state.pending_hook = PendingHook::AfterUpdate;
    }
    // Absent in states written before it was kept.
    if (const json::Value* previous = parsed.value->get("previous_version");
        previous && previous->is_string() && is_valid_version(previous->as_string()))
        state.previous_version = previous->as_string();
    return state;
}

Status InstallLayout::write_state(const InstallState& state) const {
    const char* hook = hook_name(state.pending_hook);
    const std::string text =
        json::write_pretty(json::Object()
                               .set("installed_version", state.installed_version)
                               .set("pending_hook", hook ? json::Value(hook) : json::Value())
                               .set("previous_version", state.previous_version.empty()
                                                            ? json::Value()
                                                            : json::Value(state.previous_version))) +
        "\n";
    // Lies beside the state file because a rename cannot cross file systems; the prefix lets
    // remove_leftovers find it after a crash.
    const fs::path tmp = root / (kStateTempPrefix + random_suffix());
    if (auto written = write_file_durably(tmp, state_file(), text, 0644); !written)
        return err("Installationszustand nicht schreibbar: " + written.error());
    return ok_status();
}

Result<std::string> InstallLayout::current_version() const {
    std::error_code ec;
    // Reads the text of the link without following it, so a version whose folder is missing is
    // still answered.
    const fs::path target = fs::read_symlink(current_link(), ec);
    if (ec) return err("keine installierte Version in " + root.string() + ": " + ec.message());
    // A plain version name, so the link stays inside the app folder.
    if (!is_valid_version(target.string()))
        return err("Verknüpfung " + current_link().string() + " nennt keine Version");
    return target.string();
}

Status InstallLayout::switch_current(const std::string& version) const {
    std::error_code ec;
    // Checked before anything changes, so `current` is not pointed at a folder without its
    // program. A lookup error counts as missing too.
    if (!fs::is_regular_file(version_dir(version) / kProgramPath, ec))
        return err("Version " + version + " ist nicht vollständig installiert");
    const fs::path tmp = root / (kLinkTempPrefix + random_suffix());
    // The target is the bare version name, resolved from the folder the link lies in, so it holds
    // wherever the app folder is.
    if (::symlink(version.c_str(), tmp.c_str()) != 0)
        return err("Verknüpfung nicht anlegbar: " + last_sys_error());
    // symlink cannot replace an existing name but rename can, and it replaces the old link itself,
    // not the folder behind it.
    if (::rename(tmp.c_str(), current_link().c_str()) != 0) {
        // The text is taken before unlink can change errno.
        const std::string why = last_sys_error();
        ::unlink(tmp.c_str());
        return err("Umschalten auf " + version + " fehlgeschlagen: " + why);
    }
    // The rename is an entry of this folder, so syncing it makes the switch durable. An error from
    // here comes after the switch: `current` already names the new version.
    return sync_folder(root);
}

// With 0.1.6, 0.1.7, 0.1.8 and 0.1.9 present, 0.1.8 running and no previous given, 0.1.7 is chosen
// to stay, 0.1.6 is removed if nobody holds it, and 0.1.9 is not considered.
void InstallLayout::remove_old_versions(const std::string& running, std::string previous) const {
    // Names are gathered first, so no folder is deleted while the listing is still being walked.
    std::vector<std::string> older;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // symlink_status: a link named like a version is no version folder and is never followed.
        if (is_valid_version(name) && fs::is_directory(it->symlink_status()) &&
            compare_versions(name, running) < 0)
            older.push_back(name);
    }
    if (previous.empty())
        for (const std::string& version : older)
            if (previous.empty() || compare_versions(version, previous) > 0) previous = version;
    // A given previous that matches none of these folders keeps none of them.
    for (const std::string& version : older)
        if (version != previous) remove_unless_held(version_dir(version));
}

bool InstallLayout::hold_version(const std::string& version) const {
    // Reading is enough for a shared lock. O_CLOEXEC keeps the descriptor from programs started
    // later, which would otherwise hold the lock beyond the end of this process.
    const int fd = ::open((version_dir(version) / kVersionFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (!try_share_file(fd)) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, as long as the process runs
}

void InstallLayout::remove_leftovers(const InstallLock& held) const {
    // Takes the lock object itself, so a caller must have obtained the installation lock first.
    remove_stale_work_folders(held, root);
    const auto remove_named = [](const fs::path& dir, std::initializer_list<const char*> prefixes) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Kept apart from ec, which the loop tests: an entry that cannot be removed does not
            // end the walk.
            std::error_code kept;
            for (const char* prefix : prefixes)
                if (starts_with(name, prefix) && !fs::is_directory(it->symlink_status(kept)))
                    fs::remove(it->path(), kept);  // a link itself, never what it points at
        }
    };
    remove_named(root, {kStateTempPrefix, kLinkTempPrefix});
    remove_named(helper_copy_dir(), {kHelperCopyPrefix});
}

// Answers an empty path when the link in /proc cannot be read.
fs::path running_executable() {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // The kernel marks an executable whose file was removed; the mark is not part of its path.
    constexpr std::string_view kRemovedMark = " (deleted)";
    // The mark is cut only when nothing exists under the full name, so a file really called "x
    // (deleted)" keeps its name.
    if (exe.ends_with(kRemovedMark) && !fs::exists(fs::symlink_status(exe, ec)))
        exe.resize(exe.size() - kRemovedMark.size());
    return exe;
}

Result<OpenedInstall> open_install(const fs::path& running) {
    InstallLayout layout = InstallLayout::for_user();
    auto state = layout.read_state();
    if (!state) return Error{state.error()};
    auto version = layout.current_version();
    if (!version) return Error{version.error()};
    std::error_code ec;
    // Both paths are resolved before they are compared; otherwise a home folder reached through a
    // link would make an installed program look foreign.
    const fs::path version_dir = fs::weakly_canonical(layout.version_dir(*version), ec);
    const fs::path exe = fs::weakly_canonical(running, ec);
    if (ec || !is_inside(version_dir, exe))
        return err("Programm läuft nicht aus der Installation (" + exe.string() +
                   "): Entwicklungs-Build, nicht über den Update-Dienst installiert");
    return OpenedInstall{std::move(layout), std::move(*version), std::move(*state)};
}

}  // namespace velmora::update
