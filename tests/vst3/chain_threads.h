// The chain worker and the editor thread as start-up joins them, for the chain tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"

namespace velmora::vst3::testing {

struct ChainThreads {
    std::shared_ptr<PluginWorker> worker;
    std::shared_ptr<GuiThread> gui;

    // Call with ASSERT_NO_FATAL_FAILURE.
    void start() {
        auto w = spawn_plugin_worker();
        ASSERT_TRUE(w.ok()) << w.error();
        worker = *w;
        auto g = spawn_gui_thread();
        ASSERT_TRUE(g.ok()) << g.error();
        gui = *g;
        connect_editor_thread(*worker, *gui);
    }
    // Ends the editor thread, which destroys what the slots still hold.
    void stop() { gui.reset(); }
};

}  // namespace velmora::vst3::testing
