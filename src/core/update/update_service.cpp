#include "core/update/update_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/files.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "core/update/delta_package.h"
#include "core/update/digest.h"
#include "core/update/durable_files.h"
#include "core/update/https_fetch.h"
#include "core/update/package_archive.h"
#include "core/update/work_folder.h"

extern char** environ;

namespace velmora::update {

namespace {

constexpr std::string_view kLog = "velmora_studio_lib::update";

// The arguments the program was started with, for the restart after an update.
std::vector<std::string>& launch_arguments() {
    static std::vector<std::string> args;
    return args;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Moves an unpacked, checked folder to its version's place, its files on the disk before it is there.
// A folder of that version left from an earlier attempt is replaced, unless it is the one `current`
// names; under the installation lock no other update is switching to it.
Status place_version(const InstallLayout& layout, const InstallLock&, const fs::path& unpacked,
                     const std::string& version) {
    const fs::path target = layout.version_dir(version);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (same_folder(target, layout.current_link()))
            return err("Version " + version + " ist bereits installiert");
        fs::remove_all(target, ec);
        if (ec)
            return err("alter Ordner " + target.string() + " lässt sich nicht entfernen: " + ec.message());
    }
    if (auto synced = sync_tree(unpacked); !synced) return synced;
    if (::rename(unpacked.c_str(), target.c_str()) != 0)
        return err("Ordner " + target.string() + " nicht anlegbar: " + last_sys_error());
    return sync_folder(layout.root);
}

// An unpacked folder that is not the complete release it should be is removed again.
Status keep_if_complete(const fs::path& dir, const std::string& version);

// The launcher and the desktop entry both point at `current`, so an update needs neither rewritten.
Status place_launchers(const InstallLayout& layout) {
    const fs::path program = layout.current_link() / kProgramPath;
    const fs::path bin_dir = folders::home_dir() / ".local/bin";
    std::error_code ec;
    fs::create_directories(bin_dir, ec);
    const fs::path launcher = bin_dir / "velmora-studio";
    const fs::path tmp = launcher.string() + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(program.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), launcher.c_str()) != 0)
        return err("Starter " + launcher.string() + " nicht anlegbar: " + last_sys_error());
    const fs::path apps = folders::data_dir().parent_path() / "applications";
    fs::create_directories(apps, ec);
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=Velmora Studio\nComment=Internet-Radio-Encoder\n"
        "Exec=\"" +
        program.string() + "\"\nTerminal=false\nCategories=AudioVideo;Audio;\n";
    const fs::path desktop = apps / "velmora-studio.desktop";
    return write_file_durably(desktop.string() + ".tmp", desktop, entry, 0644);
}

// The data folder and the app folder are the user's alone: the installation lock lies in them, and
// another user who could open it could hold up this user's program. Installations made before are
// set so at their next installation or start.
Status make_private_folders(const InstallLayout& layout) {
    std::error_code ec;
    fs::create_directories(layout.root.parent_path().parent_path(), ec);
    for (const fs::path& dir : {layout.root.parent_path(), layout.root}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return err("Ordner " + dir.string() + " nicht anlegbar: " + last_sys_error());
        keep_private(dir);
    }
    return ok_status();
}

}  // namespace

Result<std::string> version_of_folder(const fs::path& dir) {
    std::ifstream in(dir / kVersionFile, std::ios::binary);
    if (!in) return err("Paket ohne VERSION-Datei");
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const std::string version(trim(text));
    if (!is_valid_version(version)) return err("Paket mit ungültiger Versionsangabe");
    return version;
}

Status check_version_folder(const fs::path& dir, const std::string& version) {
    auto named = version_of_folder(dir);
    if (!named) return Error{named.error()};
    if (*named != version) return err("Paket enthält Version " + *named + " statt " + version);
    for (const char* file : {kProgramPath, kHelperPath}) {
        struct stat st;
        if (::lstat((dir / file).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            return err(std::string("Paket ohne ausführbares ") + file);
    }
    return ok_status();
}

namespace {

Status keep_if_complete(const fs::path& dir, const std::string& version) {
    auto checked = check_version_folder(dir, version);
    if (!checked) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return checked;
}

}  // namespace

namespace {

// The install the running program belongs to. That may be a version `current` no longer names: another
// copy of the program updated the install meanwhile. Its version then counts as this program's own, so
// the update is found again and applying it only runs the version installed now. Its folder may even
// be gone; the install is still found from the layout, by where the program was started from.
Result<OpenedInstall> open_running_install() {
    const fs::path running = running_executable();
    auto install = open_install(running);
    if (install) return install;
    InstallLayout layout = InstallLayout::for_user();
    std::error_code ec;
    const fs::path inside =
        fs::weakly_canonical(running, ec).lexically_relative(fs::weakly_canonical(layout.root, ec));
    const std::string version = inside.empty() ? "" : inside.begin()->string();
    auto state = layout.read_state();
    if (ec || !state || !is_valid_version(version) || inside.lexically_normal() != inside ||
        !layout.current_version())
        return install;
    const bool gone = !fs::is_directory(fs::symlink_status(layout.version_dir(version), ec));
    if (gone)
        log::warn(kLog, "Version {} läuft aus einem entfernten Ordner ({}); ein Update ersetzt sie", version,
                  layout.version_dir(version).string());
    OpenedInstall opened{std::move(layout), version, std::move(*state)};
    opened.version_folder_gone = gone;
    return opened;
}

}  // namespace

Result<UpdateService> UpdateService::open(const UpdateSettings& settings) {
    if (settings.source_url.rfind("https://", 0) != 0 || settings.source_url.back() != '/')
        return err("Update-Adresse muss eine https-Adresse mit \"/\" am Ende sein: " + settings.source_url);
    auto install = open_running_install();
    if (!install) return Error{install.error()};
    return UpdateService(settings, std::move(*install));
}

Result<std::optional<Release>> UpdateService::check() {
    {
        // The clean-up needs the lock; held by another copy, that copy is installing an update right
        // now, and a check answers so at once instead of waiting for it.
        auto lock = InstallLock::take(install_.layout.root, kCommandLockWait);
        if (lock)
            install_.layout.remove_leftovers(*lock);
        else if (is_install_busy(lock.error()))
            return Error{lock.error()};
    }  // not held through the network exchange
    const std::string feed_url = settings_.source_url + std::string(kFeedFile);
    auto feed_bytes = fetch_text(feed_url, kMaxFeedBytes);
    if (!feed_bytes) return Error{feed_bytes.error()};
    auto signature = fetch_text(settings_.source_url + std::string(kFeedSignatureFile), 1024);
    if (!signature) {
        if (signature.error().find("HTTP 404") != std::string::npos)
            return err("Release-Feed ist nicht signiert (Signaturdatei fehlt)");
        return Error{signature.error()};
    }
    if (auto verified = verify_signature(*feed_bytes, *signature, settings_.public_key_hex); !verified)
        return err("Release-Feed abgelehnt: " + verified.error());
    auto feed = parse_release_feed(*feed_bytes);
    if (!feed) return Error{feed.error()};
    return newest_release_after(*feed, installed_version());
}

Status UpdateService::stage_from_delta(const Release& release, const DeltaRef& delta, const fs::path& work,
                                       const fs::path& dest) {
    const fs::path file = work / "delta.tar";
    auto fetched = fetch_file(resolve_package_url(settings_.source_url, delta.package.url), file,
                              delta.package.size, delta.package.sha256);
    if (!fetched) return fetched;
    auto applied = apply_delta(file, install_.layout.version_dir(installed_version()), dest);
    if (!applied) return applied;
    return keep_if_complete(dest, release.version);
}

Status UpdateService::stage_from_full(const Release& release, const fs::path& work, const fs::path& dest) {
    const fs::path file = work / "full.tar";
    auto fetched = fetch_file(resolve_package_url(settings_.source_url, release.full.url), file,
                              release.full.size, release.full.sha256);
    if (!fetched) return fetched;
    auto extracted = extract_package(file, dest);
    if (!extracted) return extracted;
    return keep_if_complete(dest, release.version);
}

Status UpdateService::download(const Release& release) {
    const InstallLayout& layout = install_.layout;
    auto work = [&]() -> Result<WorkFolder> {
        auto lock = InstallLock::take(layout.root, kCommandLockWait);
        if (!lock) return Error{lock.error()};
        return WorkFolder::create(*lock, layout.root, kDownloadPrefix);
    }();
    if (!work) return Error{work.error()};
    const fs::path unpacked = work->path() / "unpacked";
    bool staged = false;
    const DeltaRef* delta = install_.version_folder_gone ? nullptr : delta_from(release, installed_version());
    if (delta) {
        auto from_delta = stage_from_delta(release, *delta, work->path(), unpacked);
        if (from_delta)
            staged = true;
        else
            log::warn(kLog, "Delta-Paket nicht verwendbar, lade das volle Paket: {}", from_delta.error());
    }
    if (!staged) {
        auto from_full = stage_from_full(release, work->path(), unpacked);
        if (!from_full) return from_full;
    }
    auto lock = InstallLock::take(layout.root, kCommandLockWait);
    if (!lock) return Error{lock.error()};
    // Another copy of the program may have applied this very release (or a newer one) meanwhile: the
    // installed folder stays as it is, and nothing older is placed.
    if (auto current = layout.current_version(); !current || compare_versions(*current, release.version) < 0)
        if (auto placed = place_version(layout, *lock, unpacked, release.version); !placed) return placed;
    placed_lock_.emplace(std::move(*lock));
    return ok_status();
}

Status UpdateService::apply_and_restart(const Release& release) {
    if (!placed_lock_) {
        auto lock = InstallLock::take(install_.layout.root, kCommandLockWait);
        if (!lock) return Error{lock.error()};
        placed_lock_.emplace(std::move(*lock));
    }
    auto started = start_helper(release, *placed_lock_);
    // Only reached when the helper did not start: the downloaded version goes again, `current` and the
    // running program stay as they were.
    std::error_code ec;
    if (!same_folder(install_.layout.version_dir(release.version), install_.layout.current_link()))
        fs::remove_all(install_.layout.version_dir(release.version), ec);
    placed_lock_.reset();
    return started;
}

namespace {

// Fills the new file `fd` (made by mkstemp) with a copy of the executable `from`.
Status copy_executable(const fs::path& from, int fd) {
    const FileBytes program = read_whole_file(from);
    if (program.outcome != FileBytes::Outcome::Read)
        return err(from.string() + ": " + sys_error_text(program.error));
    if (const int failed = write_all(fd, program.bytes)) return err(sys_error_text(failed));
    if (::fchmod(fd, 0700) != 0) return err(last_sys_error());
    return ok_status();
}

}  // namespace

Status UpdateService::start_helper(const Release& release, const InstallLock& held) {
    const InstallLayout& layout = install_.layout;
    if (auto checked = check_version_folder(layout.version_dir(release.version), release.version); !checked)
        return checked;
    // The helper runs from a copy outside the version folders, so nothing it runs from is replaced
    // or removed while it works; it removes the copy itself. A copy left by a run cut off before the
    // helper started goes with the leftovers.
    // A program whose own folder is gone takes the helper of the release it applies.
    const fs::path helper =
        layout.version_dir(install_.version_folder_gone ? release.version : installed_version()) /
        kHelperPath;
    std::string copy = (layout.helper_copy_dir() / (std::string(kHelperCopyPrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
    if (fd < 0) return err("Hilfsprogramm nicht kopierbar: " + last_sys_error());
    auto copied = copy_executable(helper, fd);
    if (::close(fd) != 0 && copied) copied = err(last_sys_error());
    if (!copied) {
        ::unlink(copy.c_str());
        return err("Hilfsprogramm nicht kopierbar: " + copied.error());
    }

    // The helper gets the installation lock as a descriptor of its own: the lock stays held from this
    // process through its end to the helper's switch.
    const int helper_lock_fd = held.fd() == 3 ? 4 : 3;
    std::vector<std::string> args = {copy,
                                     "--pid",
                                     std::to_string(::getpid()),
                                     "--root",
                                     layout.root.string(),
                                     "--version",
                                     release.version,
                                     "--lock-fd",
                                     std::to_string(helper_lock_fd),
                                     "--remove-self",
                                     "--"};
    for (const std::string& a : launch_arguments()) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, held.fd(), helper_lock_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, copy.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ::unlink(copy.c_str());
        return err("Hilfsprogramm startet nicht: " + sys_error_text(rc));
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

namespace {

// Completes an installation of `version`, the one `current` names, that was cut off after its switch:
// its state and the launchers. The installed folder itself stays as it is.
Result<std::string> complete_install(const InstallLayout& layout, const std::string& version) {
    if (auto checked = check_version_folder(layout.version_dir(version), version); !checked)
        return err("Version " + version + " ist installiert, aber unvollständig: " + checked.error());
    auto state = layout.read_state();
    if (!state || state->installed_version != version)
        if (auto stated = layout.write_state({version, PendingHook::FirstInstall, ""}); !stated)
            return Error{stated.error()};
    if (auto launchers = place_launchers(layout); !launchers) return Error{launchers.error()};
    return version;
}

}  // namespace

Result<std::string> install_package(const fs::path& package) {
    InstallLayout layout = InstallLayout::for_user();
    if (auto made = make_private_folders(layout); !made) return Error{made.error()};
    auto lock = InstallLock::take(layout.root, kInstallerLockWait, [&] {
        std::fprintf(stderr, "velmora-studio: warte auf die Installationssperre %s: %s (höchstens %lld s)\n",
                     InstallLock::file_in(layout.root).c_str(), kInstallBusy,
                     static_cast<long long>(kInstallerLockWait.count() / 1000));
    });
    if (!lock && is_install_busy(lock.error()))
        return err(lock.error() + "; die Installationssperre wurde in " +
                   std::to_string(kInstallerLockWait.count() / 1000) +
                   " s nicht frei, später erneut versuchen");
    if (!lock) return Error{lock.error()};
    layout.remove_leftovers(*lock);
    auto work = WorkFolder::create(*lock, layout.root, kInstallPrefix);
    if (!work) return Error{work.error()};
    const fs::path unpacked = work->path() / "unpacked";
    if (auto extracted = extract_package(package, unpacked); !extracted) return Error{extracted.error()};
    auto version = version_of_folder(unpacked);
    if (!version) return Error{version.error()};
    if (auto checked = check_version_folder(unpacked, *version); !checked) return Error{checked.error()};
    auto before = layout.current_version();
    if (before && *before == *version) return complete_install(layout, *version);
    if (auto placed = place_version(layout, *lock, unpacked, *version); !placed) return Error{placed.error()};
    // The state goes ahead of the switch (install_layout.h): cut off between the two, the version
    // installed before stays installed, and a first installation is none yet.
    if (auto stated = layout.write_state({*version, PendingHook::FirstInstall, before ? *before : ""});
        !stated)
        return Error{stated.error()};
    if (auto switched = layout.switch_current(*version); !switched) return Error{switched.error()};
    if (auto launchers = place_launchers(layout); !launchers) return Error{launchers.error()};
    return *version;
}

void run_installer_step(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--install") return;
    if (argc != 3) {
        std::fprintf(stderr, "velmora-studio: --install braucht genau ein Paket\n");
        std::exit(2);
    }
    auto installed = install_package(argv[2]);
    if (!installed) {
        std::fprintf(stderr, "velmora-studio: Installation fehlgeschlagen: %s\n", installed.error().c_str());
        std::exit(1);
    }
    std::printf("Velmora Studio %s installiert in %s\n", installed->c_str(),
                InstallLayout::for_user().root.c_str());
    std::fflush(nullptr);
    std::exit(0);
}

void run_startup_step(int argc, char** argv, const StartupHooks& hooks) {
    launch_arguments().assign(argv + 1, argv + argc);
    start_installed(running_executable(), hooks);
}

void start_installed(const fs::path& running, const StartupHooks& hooks) {
    auto installed = open_install(running);
    if (!installed) return;
    // Before anything else: no other start may remove the folder this copy runs from.
    installed->layout.hold_version(installed->version);
    make_private_folders(installed->layout);
    PendingHook hook = PendingHook::None;
    std::string version;
    {
        // Held by a copy installing an update (or stopped while it did), the lock is not waited for
        // long: this start goes on without settling and clean-up, which a later start does.
        auto lock = InstallLock::take(installed->layout.root, kStartLockWait);
        if (!lock) {
            log::warn(kLog, "Installationszustand nicht prüfbar, Aufräumen übersprungen: {}", lock.error());
            return;
        }
        // Read again under the lock: an update that switched meanwhile has written its state ahead,
        // and a program that is no longer the installed version leaves the state to the one that is.
        auto install = open_install(running);
        if (!install) return;
        // Written before the hook runs: a start that fails in the hook does not repeat it.
        const InstallState settled = install->settled_state();
        if (install->state != settled) {
            if (auto written = install->layout.write_state(settled); !written) {
                log::warn(kLog, "Installationszustand nicht schreibbar: {}", written.error());
                return;
            }
        }
        hook = install->pending_hook();
        version = install->version;
        install->layout.remove_old_versions(install->version, settled.previous_version);
        install->layout.remove_leftovers(*lock);
    }  // the lock goes before the hooks, which may take their time
    if (hook == PendingHook::FirstInstall && hooks.on_first_install_run) hooks.on_first_install_run(version);
    if (hook == PendingHook::AfterUpdate && hooks.on_update_restart) hooks.on_update_restart(version);
}

}  // namespace velmora::update
