// The per-user install layout the self-update service keeps:
//
//   $XDG_DATA_HOME/velmora-studio/app/
//     0.1.8/             one folder per installed version (bin/velmora-studio, bin/velmora-update-helper)
//     current -> 0.1.8   the installed version: the one that starts; replaced only by renaming a new link
//                        over it, so it names the old or the new version at every moment
//     state.json         {"installed_version":"0.1.8","pending_hook":null|"first_install"|"after_update",
//                         "previous_version":"0.1.7"|null}
//
// `current` alone decides which version is installed. The state carries what the link cannot: the hook
// owed to that version's next start and the version installed before it. An installation or an update
// writes the state ahead, for the version it is about to switch to, before it switches; a state that
// names another version than `current` is left from a switch that never happened (or, from older
// installs, from a switch whose state was never written) and counts for nothing. Every start settles
// the state to `current`.
//
// A program whose executable does not lie in the version folder `current` names, or an app folder
// without a state, is not installed through the service (a development build in the build tree, say).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/update/install_lock.h"

namespace velmora::update {

namespace fs = std::filesystem;

inline constexpr const char* kProgramPath = "bin/velmora-studio";
inline constexpr const char* kHelperPath = "bin/velmora-update-helper";
// The version a version folder holds, as text; a running copy also marks its folder in use with it.
inline constexpr const char* kVersionFile = "VERSION";
// The copy of the helper an update runs, in the folder above the app folder: "update-helper-XXXXXX".
inline constexpr const char* kHelperCopyPrefix = "update-helper-";

enum class PendingHook { None, FirstInstall, AfterUpdate };

struct InstallState {
    std::string installed_version;  // the version the state was written for
    PendingHook pending_hook = PendingHook::None;
    std::string previous_version;  // the one installed before it; empty when not known
    bool operator==(const InstallState&) const = default;
};

struct InstallLayout {
    fs::path root;  // .../velmora-studio/app

    static InstallLayout for_user();  // from the XDG variables of this process
    fs::path version_dir(const std::string& version) const { return root / version; }
    fs::path current_link() const { return root / "current"; }
    fs::path state_file() const { return root / "state.json"; }
    fs::path helper_copy_dir() const { return root.parent_path(); }

    Result<InstallState> read_state() const;
    // Written to a temporary file, renamed over the old one and made durable before it returns, so a
    // switch that follows never reaches the disk without it.
    Status write_state(const InstallState& state) const;
    // The version `current` names.
    Result<std::string> current_version() const;
    // Points `current` at a version folder: a new link renamed over the old one, so `current` always
    // names either the old or the new version.
    Status switch_current(const std::string& version) const;
    // Removes the version folders older than `running` except `previous` (when empty: the newest folder
    // older than `running`). Newer folders stay, since an update may be about to switch to one; only
    // real folders named as versions are touched, never a link or what it points at. A folder a running
    // copy of the program holds (hold_version) stays too, until a later start finds it free.
    void remove_old_versions(const std::string& running, std::string previous) const;
    // Marks a version folder in use by this process until it ends: a shared lock on its VERSION file,
    // which remove_old_versions must take exclusively before it removes the folder. False when the
    // folder is gone or being removed.
    bool hold_version(const std::string& version) const;
    // Removes what runs cut off on the way left behind: work folders whose owner is gone, temporary
    // state files and links, copies of the helper. Every writer of those holds the installation lock,
    // so under it none of them is in use.
    void remove_leftovers(const InstallLock& held) const;
};

// The install the running program belongs to; fails with the reason when the program was not installed
// through the service.
struct OpenedInstall {
    InstallLayout layout;
    std::string version;  // the installed version, as `current` names it
    InstallState state;   // as stored; it counts only when it speaks of `version`
    // Only for a program of a version another copy updated away from: its folder was removed while it
    // ran (by a version of the program that did not yet respect hold_version).
    bool version_folder_gone = false;
    // The state this start leaves: the installed version's, its hook used up.
    InstallState settled_state() const {
        return {version, PendingHook::None, state.installed_version == version ? state.previous_version : ""};
    }
    // The hook owed to this start.
    PendingHook pending_hook() const {
        return state.installed_version == version ? state.pending_hook : PendingHook::None;
    }
};
Result<OpenedInstall> open_install(const fs::path& running_executable);

// The running program's executable, symbolic links resolved; the path it had when its file has been
// removed meanwhile.
fs::path running_executable();

}  // namespace velmora::update
