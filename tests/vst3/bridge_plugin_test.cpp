// BridgePlugin: ownership of a bridge instance and the host module's messages.
#include "vst3/bridge/bridge_plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/module_registry.h"
#include "test_plugins.h"
#include "vst3/bridge/last_error.h"

namespace velmora::vst3 {
namespace {

using testing::bundle;
using testing::CallLog;

// Loads plug-ins from the gain and fault bundles and checks ownership, state, exact error text and
// the thread that unloads them. Class ids are looked up by class name, so the tests depend on the
// names in the bundles. The module counts are exact, so a plug-in left alive elsewhere in the
// process would break them.
TEST(BridgePlugin, LoadsMovesAndUnloadsWithItsLastOwner) {
    const std::string cid = testing::class_hex(bundle(testing::kGainPlain), "Velmora Test Gain Plain");
    auto loaded = load_plugin(bundle(testing::kGainPlain), cid, "Gain", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgePlugin plugin = std::move(*loaded);
    EXPECT_EQ(plugin.name(), "Gain");
    EXPECT_EQ(plugin.sample_rate(), 48000.0);
    EXPECT_EQ(plugin.max_block_size(), 1024u);
    EXPECT_NE(plugin.handle(), nullptr);
    EXPECT_EQ(platform::loaded_module_count(), 1u);

    auto state = get_state(plugin);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(state->empty());
    EXPECT_TRUE(set_state(plugin, *state));

    {
        // The move empties the source's handle without touching the module. `moved` is then the
        // only owner, so the count drops to 0 at the end of this scope although `plugin` still
        // exists.
        BridgePlugin moved = std::move(plugin);
        EXPECT_EQ(plugin.handle(), nullptr);
        EXPECT_EQ(platform::loaded_module_count(), 1u);
    }
    EXPECT_EQ(platform::loaded_module_count(), 0u);
}

TEST(BridgePlugin, Messages) {
    struct Case {
        std::string bundle, cid, name, error;
    };
    const std::string fault = bundle(testing::kFault);
    // The explicit lengths keep the nul inside the strings, since a plain literal would stop at
    // it. Positions count from 0, so "a\0b" reports 1.
    const Case cases[] = {
        {std::string("a\0b", 3), std::string(32, '0'), "x",
         "bundle_path invalid: nul byte found in provided data at position: 1"},
        {fault, std::string("00\0", 3), "x",
         "cid_hex invalid: nul byte found in provided data at position: 2"},
        {fault, std::string(32, '0'), std::string("abc\0", 4),
         "name invalid: nul byte found in provided data at position: 3"},
        {fault, "not-a-class-id", "x", "vel_vst3_load fehlgeschlagen: invalid cid_hex"},
        {fault, testing::class_hex(fault, "Fault Initialize"), "x",
         "vel_vst3_load fehlgeschlagen: component.initialize failed"},
    };
    for (const Case& c : cases) {
        auto loaded = load_plugin(c.bundle, c.cid, c.name, 48000.0);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
    }

    auto get_fails = load_plugin(fault, testing::class_hex(fault, "Fault Get State"), "G", 48000.0);
    ASSERT_TRUE(get_fails) << get_fails.error();
    auto state = get_state(*get_fails);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "get_state: component.getState failed");

    auto set_fails = load_plugin(fault, testing::class_hex(fault, "Fault Set State"), "S", 48000.0);
    ASSERT_TRUE(set_fails);
    auto restored = set_state(*set_fails, std::vector<uint8_t>{1, 2});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "set_state: component.setState failed");

    // An empty state is a success with no bytes, distinct from the failed getState above.
    auto empty = load_plugin(fault, testing::class_hex(fault, "Fault Empty State"), "E", 48000.0);
    ASSERT_TRUE(empty);
    auto empty_state = get_state(*empty);
    ASSERT_TRUE(empty_state);
    EXPECT_TRUE(empty_state->empty());

    auto no_controller = load_plugin(fault, testing::class_hex(fault, "Fault No Controller"), "N", 48000.0);
    ASSERT_TRUE(no_controller);
    auto view = open_view(*no_controller);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), "open_view: no controller");
}

TEST(BridgePlugin, ErrorTextIsPerThreadAndLossy) {
    // The byte 0xFF cannot occur in UTF-8, so it is read back as U+FFFD, encoded EF BF BD.
    set_last_error("bad \xff byte");
    EXPECT_EQ(bridge_error_text(), "bad \xEF\xBF\xBD byte");
    // A new thread has set no error yet and reads an empty text.
    std::thread([] { EXPECT_EQ(bridge_error_text(), ""); }).join();
}

TEST(BridgePlugin, UnloadsOnTheDestroyingThread) {
    CallLog log;
    const std::string fault = bundle(testing::kFault);
    auto loaded = load_plugin(fault, testing::class_hex(fault, "Fault Empty State"), "T", 48000.0);
    ASSERT_TRUE(loaded);
    // The lambda is mutable so that the captured plug-in can be moved out. `gone` is destroyed
    // when the body ends, on this thread, and the join makes the checks below wait for that.
    std::thread([plugin = std::move(*loaded)]() mutable { BridgePlugin gone = std::move(plugin); }).join();
    EXPECT_EQ(platform::loaded_module_count(), 0u);
    EXPECT_EQ(log.lines().back(), "ModuleExit");
}

}  // namespace
}  // namespace velmora::vst3
