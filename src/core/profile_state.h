// The shared state of the configuration store: one lock around the store, held across every save.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/profile_file.h"

namespace velmora {

struct ProfileState {
    std::mutex mutex;
    ProfileStore store;
    std::optional<std::string> saves_refused;  // see LoadedProfiles
    std::optional<DamagedProfiles> damaged;    // the file found at start-up, for the whole run

    static std::shared_ptr<ProfileState> load();

    // Saves the store; the caller holds the lock.
    Status save() const;
};

}  // namespace velmora
