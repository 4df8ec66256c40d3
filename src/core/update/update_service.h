// The self-update service: keeps the per-user install (install_layout.h), reads the signed release
// feed, fetches and verifies a release (the delta package first, the full package as fallback), and
// hands the switch to the new version to the helper executable once the program has ended.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/update/install_layout.h"
#include "core/update/install_lock.h"
#include "core/update/release_feed.h"
#include "core/update/update_settings.h"

namespace velmora::update {

// The feed and its signature are small; anything larger is not a feed.
inline constexpr uint64_t kMaxFeedBytes = 1 << 20;

class UpdateService {
  public:
    // Fails when the running program was not installed through the service. A program of a version that
    // another copy has updated away from belongs to the install as that version.
    static Result<UpdateService> open(const UpdateSettings& settings);

    const std::string& installed_version() const { return install_.version; }

    // Fetches the feed and its signature, checks the signature over the feed's exact bytes, then reads
    // it. Answers the newest release newer than the installed one, or nothing. First removes the work
    // folders that earlier downloads left behind.
    Result<std::optional<Release>> check();

    // Fetches the release and unpacks it into its own new version folder beside the installed one. The
    // installation lock is taken for the placing and kept for apply_and_restart. A release that another
    // copy of the program installed meanwhile (or one older than the installed) is not placed.
    Status download(const Release& release);

    // Starts the helper, which takes the installation lock over, waits for this process to end,
    // switches `current` to the release (unless it names it or a newer one already) and starts it; then ends
    // this process with exit code 0. Returns only with an error.
    Status apply_and_restart(const Release& release);

  private:
    UpdateService(UpdateSettings settings, OpenedInstall install)
        : settings_(std::move(settings)), install_(std::move(install)) {}
    Status stage_from_delta(const Release& release, const DeltaRef& delta, const std::filesystem::path& work,
                            const std::filesystem::path& dest);
    // Starts the helper and ends this process; returns only when the helper could not be started.
    Status start_helper(const Release& release, const InstallLock& held);
    Status stage_from_full(const Release& release, const std::filesystem::path& work,
                           const std::filesystem::path& dest);

    UpdateSettings settings_;
    OpenedInstall install_;
    // Held from the placing of a downloaded version until the helper takes it over.
    std::optional<InstallLock> placed_lock_;
};

// The program's start-up hooks, each given the installed version.
struct StartupHooks {
    std::function<void(const std::string&)> on_first_install_run;
    std::function<void(const std::string&)> on_update_restart;
};

// The service's installer entry: "--install PACKAGE" installs a full package into the user's layout and
// ends the process (exit code 0 on success); any other command line returns at once.
void run_installer_step(int argc, char** argv);

// The service's start-up step, for a command line the program accepted: in an installed program the
// state is settled to `current`, the hook for a first start after an installation or an update runs
// once, and version folders older than the one before are removed. The launch arguments are kept for
// the restart after an update.
void run_startup_step(int argc, char** argv, const StartupHooks& hooks);
// The same for a program running from `running_executable`.
void start_installed(const std::filesystem::path& running_executable, const StartupHooks& hooks);

// Puts a full package into the user's layout as the current version, marks its first start and places
// the launcher (~/.local/bin/velmora-studio) and the desktop entry. A package of the version `current`
// names already completes what an installation cut off on the way left missing (state, launcher,
// desktop entry) and leaves the installed folder as it is. Answers the installed version.
Result<std::string> install_package(const std::filesystem::path& package);

// Checks an unpacked version folder: it holds the program and says it is `version`.
Status check_version_folder(const std::filesystem::path& dir, const std::string& version);
// The version a version folder names in its VERSION file.
Result<std::string> version_of_folder(const std::filesystem::path& dir);

}  // namespace velmora::update
