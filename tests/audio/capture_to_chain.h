// A fixture for tests of the main capture on a real sound server: the audio state with a mixer and a
// chain input whose receiving end the test reads, as the chain worker would.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "audio/audio_state.h"
#include "audio/mixer.h"

namespace velmora::testing {

struct CaptureToChain : ::testing::Test {
    std::shared_ptr<AudioState> state = create_audio_state();
    std::shared_ptr<MixerState> mixer = create_mixer_state();
    Receiver<AudioBlock> chain;

    void SetUp() override {
        auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity);
        chain = std::move(rx);
        set_chain_input(*state, std::move(tx));
        attach_mixer(*state, mixer);
    }
    void TearDown() override {
        for (auto& s : list_sources(*mixer)) remove_source(*mixer, s.id);
        stop_main_capture(*state);
    }
};

}  // namespace velmora::testing
