#include "core/startup.h"

#include "common/log.h"
#include "core/profile_state.h"

namespace velmora {

namespace {

// The stored last-used name as the start-up line shows it: None, or Some("name").
std::string optional_name(const std::optional<std::string>& name) {
    return name ? fmt::format("Some(\"{}\")", *name) : "None";
}

}  // namespace

SharedStates build_shared_states() {
    SharedStates states;
    states.profiles = ProfileState::load();
    log::info(log::kLib, "Profile geladen: {} Einträge (last_used: {})",
              states.profiles->store.profiles.size(), optional_name(states.profiles->store.last_used));
    return states;
}

}  // namespace velmora
