// The shared state of the configuration store: one lock around the store, held across every save.
// What a save writes is the change, made to the file as it is at that moment (see UnsavedChanges).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/profile_file.h"

namespace velmora {

struct ProfileState {
    std::mutex mutex;
    ProfileStore store;                        // as last loaded or saved, with the changes made since
    std::optional<std::string> saves_refused;  // see LoadedProfiles
    std::optional<DamagedProfiles> damaged;    // the file found at start-up, for the whole run

    static std::shared_ptr<ProfileState> load();

    // Makes `change` in the store and saves it onto what profiles.json holds now, with every change an
    // earlier failed save left unwritten (save_profile_changes); the caller holds the lock.
    Status change(RecordChange<ProfileStore> change);

  private:
    UnsavedChanges<ProfileStore> unsaved_;
};

}  // namespace velmora
