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

Status ProfileState::save() const {
    if (saves_refused) return err(*saves_refused);
    return save_profiles(store);
}

}  // namespace velmora
