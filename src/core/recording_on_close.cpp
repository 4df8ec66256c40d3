#include "core/recording_on_close.h"

#include "audio/encoder.h"

namespace velmora {

void stop_recording_on_close(SharedStates& states) {
    if (!states.encoder) return;
    std::unique_ptr<EncoderHandle> handle;
    {
        std::lock_guard lock(states.encoder->mutex);
        handle = std::move(states.encoder->handle);
    }
    // The chain worker may still hold the encoder's input sender; the thread ends on its stop flag anyway.
    if (handle) drop_encoder_handle(std::move(handle));
}

}  // namespace velmora
