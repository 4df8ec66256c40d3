/*
 * Loads the shared configuration state once and passes each change through the unsaved-changes
 * keeper to the file.
 */
#include "core/profile_state.h"

namespace velmora {

std::shared_ptr<ProfileState> ProfileState::load() {
    auto state = std::make_shared<ProfileState>();
    auto loaded = load_profiles();
    state->store = std::move(loaded.store);
    state->saves_refused = std::move(loaded.saves_refused);
    state->damaged = std::move(loaded.damaged);
    return state;
}

Status ProfileState::change(RecordChange<ProfileStore> change) {
    return unsaved_.apply(store, std::move(change), [&](const auto& changes, const ProfileStore& fallback) {
        // Tested inside the save step, so a refused save comes back as an error before
        // profiles.json is touched.
        if (saves_refused) return Result<ProfileStore>(err(*saves_refused));
        return save_profile_changes(changes, fallback);
    });
}

}  // namespace velmora
