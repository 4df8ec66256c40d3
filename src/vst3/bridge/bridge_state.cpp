// Component state: read into a block the caller owns, restored from the caller's bytes in place.
#include <cstdlib>
#include <cstring>

#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"
#include "vst3/bridge/last_error.h"
#include "vst3/host/memory_stream.h"

using velmora::vst3::HostRef;
using velmora::vst3::make_host;
using velmora::vst3::MemoryStream;

extern "C" {

// Returns 0 with *data and *size set, or 1 with both left untouched. On success the caller owns
// the block and gives it back through vel_vst3_free_state.
int32_t vel_vst3_get_state(BridgeInstance* instance, uint8_t** data, uint64_t* size) {
    if (!instance || !instance->component || !data || !size) return 1;
    HostRef<MemoryStream> stream = make_host<MemoryStream>();
    auto& component = instance->component;
    if (component->comp.get_state(component.get(), static_cast<v3_bstream**>(stream->as_stream())) != V3_OK) {
        velmora::vst3::set_last_error("component.getState failed");
        return 1;
    }
    const auto bytes = stream->bytes();
    // A valid block also for an empty state, so the caller can always give it back.
    auto* block = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!block) {
        velmora::vst3::set_last_error("component.getState failed");
        return 1;
    }
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *data = block;
    *size = bytes.size();
    return 0;
}

// Pairs with the malloc in vel_vst3_get_state; null is allowed, as std::free ignores it.
void vel_vst3_free_state(uint8_t* data) { std::free(data); }

int32_t vel_vst3_set_state(BridgeInstance* instance, const uint8_t* data, uint64_t size) {
    // Null data passes only together with size 0, which restores from an empty stream.
    if (!instance || !instance->component || (!data && size > 0)) return 1;
    HostRef<MemoryStream> stream = make_host<MemoryStream>(std::span<const uint8_t>(data, size));
    auto* bstream = static_cast<v3_bstream**>(stream->as_stream());
    auto& component = instance->component;
    if (component->comp.set_state(component.get(), bstream) != V3_OK) {
        velmora::vst3::set_last_error("component.setState failed");
        return 1;
    }
    if (instance->controller) {
        // The component may have left the position anywhere in the stream; without the rewind the
        // controller would start reading there instead of at the beginning. The controller's
        // result is not looked at: the restore succeeds once the component has accepted the state.
        stream->rewind();
        instance->controller->ctrl.set_component_state(instance->controller.get(), bstream);
    }
    return 0;
}
}
