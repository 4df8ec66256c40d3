// The bridge against plug-ins that fail it: the fault plug-in (one class per failure, with a call
// log) and broken modules. Every failed load leaves nothing loaded.
#include <gtest/gtest.h>

#include "platform/module_registry.h"
#include "test_plugins.h"
#include "vst3/bridge/bridge.h"
#include "vst3/bridge/class_id.h"
#include "vst3/bridge/last_error.h"

namespace velmora::vst3 {
namespace {

using testing::Block;
using testing::bundle;
using testing::CallLog;

// Looks up the class id by name first, then loads at 44100 Hz and passes the class name on as the
// last argument. The look-up opens and closes the module itself, so a log created before this call
// holds an extra ModuleEntry and ModuleExit ahead of those of the load. The result is null when
// the load fails; otherwise the caller has to unload it.
BridgeInstance* load_fault(const std::string& class_name) {
    const std::string cid = testing::class_hex(bundle(testing::kFault), class_name);
    return vel_vst3_load(bundle(testing::kFault).c_str(), cid.c_str(), 44100.0, class_name.c_str());
}

// Walks a load that breaks at three successive stages and checks the error text, the module count
// and the clean-up calls for each.
TEST(BridgeLoadFailure, EachFaultGivesItsTextAndLeavesNothingLoaded) {
    struct Case {
        const char* class_name;
        const char* error;
        bool terminated;  // the component was initialised, so it is terminated again
    };
    // A component whose initialize fails must not be terminated, while one that fails later must
    // be. So the first case expects no terminate line and the other two expect one.
    for (const Case& c : {Case{"Fault Initialize", "component.initialize failed", false},
                          Case{"Fault No Processor", "component has no IAudioProcessor", true},
                          Case{"Fault Setup Processing", "setupProcessing failed", true}}) {
        SCOPED_TRACE(c.class_name);
        CallLog log;
        EXPECT_EQ(load_fault(c.class_name), nullptr);
        EXPECT_STREQ(vel_vst3_last_error(), c.error);
        EXPECT_EQ(platform::loaded_module_count(), 0u);
        const auto lines = log.lines();
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ModuleExit");
        // find gives -1 for a missing line, so the comparison becomes a bool. One check covers
        // both directions: terminate must appear when c.terminated is true and must be absent when
        // it is false.
        EXPECT_EQ(log.find(std::string(c.class_name) + ": terminate") >= 0, c.terminated);
        // Activation comes only after a successful setupProcessing, so none of these loads may
        // reach it.
        EXPECT_EQ(log.find(std::string(c.class_name) + ": setActive 1"), -1);
    }
}

TEST(BridgeLoadFailure, BrokenModulesAndBadArguments) {
    // 32 hex digits, so the id is well formed and the error in the module cases has to come from
    // the module itself.
    const std::string valid_cid(32, '0');
    struct Case {
        std::string bundle;
        std::string cid;
        std::string error;
        bool entered, exited;  // ModuleEntry / ModuleExit in the call log
    };
    // A module whose ModuleEntry returns false gets no ModuleExit; every other case is entered and
    // exited as a pair. The last two cases use the working fault module: 31 digits fail the parse,
    // while 32 digits parse but name no class, so creation fails. Both expect ModuleEntry in the
    // log, so a bad id still opens and closes the module.
    const Case cases[] = {
        {bundle("velmora_test_no_factory"), valid_cid,
         "Module::create failed: The shared library does not export the required 'GetPluginFactory' function",
         true, true},
        {bundle("velmora_test_factory_null"), valid_cid,
         "Module::create failed: GetPluginFactory returned nullptr", true, true},
        {bundle("velmora_test_entry_false"), valid_cid, "Module::create failed: Calling 'ModuleEntry' failed",
         true, false},
        {bundle(testing::kFault), std::string(31, 'a'), "invalid cid_hex", true, true},
        {bundle(testing::kFault), std::string(32, 'a'), "createInstance<IComponent> failed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle + " " + c.cid);
        // Each case needs a log that starts empty: the entry_false case expects no ModuleExit
        // although the cases before it produce one.
        CallLog log;
        EXPECT_EQ(vel_vst3_load(c.bundle.c_str(), c.cid.c_str(), 48000.0, nullptr), nullptr);
        // c.error is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(vel_vst3_last_error(), c.error);
        EXPECT_EQ(platform::loaded_module_count(), 0u);
        EXPECT_EQ(log.find("ModuleEntry") >= 0, c.entered);
        EXPECT_EQ(log.find("ModuleExit") >= 0, c.exited);
    }

    // Null arguments are refused before the module is opened. The second call names a bundle that
    // would load, so the missing ModuleEntry proves the check comes first.
    CallLog log;
    EXPECT_EQ(vel_vst3_load(nullptr, valid_cid.c_str(), 48000.0, nullptr), nullptr);
    EXPECT_STREQ(vel_vst3_last_error(), "bundle_path or cid_hex null");
    EXPECT_EQ(vel_vst3_load(bundle(testing::kFault).c_str(), nullptr, 48000.0, nullptr), nullptr);
    EXPECT_STREQ(vel_vst3_last_error(), "bundle_path or cid_hex null");
    EXPECT_EQ(log.find("ModuleEntry"), -1);

    EXPECT_EQ(vel_vst3_load("/nonexistent/x.vst3", valid_cid.c_str(), 48000.0, nullptr), nullptr);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message is left open and printed on failure.
    EXPECT_EQ(std::string(vel_vst3_last_error()).rfind("Module::create failed: ", 0), 0u)
        << vel_vst3_last_error();
}

// Covers lower, upper and mixed case, then the rejected forms, then the digit helper on its own.
TEST(BridgeClassId, ParsesExactly32HexDigitsInWrittenOrder) {
    v3_tuid id;
    ASSERT_TRUE(parse_cid_hex("00112233445566778899aabbccddeeff", id));
    // Bytes follow the text from left to right with no swapping of groups: the pair "11" lands in
    // id[1] and the final "ff" in id[15].
    EXPECT_EQ(id[0], 0x00);
    EXPECT_EQ(id[1], 0x11);
    EXPECT_EQ(id[15], 0xff);
    ASSERT_TRUE(parse_cid_hex("00112233445566778899AABBCCDDEEFF", id));
    EXPECT_EQ(id[10], 0xaa);
    ASSERT_TRUE(parse_cid_hex("00112233445566778899aAbBcCdDeEfF", id));
    EXPECT_EQ(id[14], 0xee);
    // In turn: 31 digits, 33 digits, 32 characters ending in a non-digit, 32 characters starting
    // with a brace, and an empty string. Both the length and each character have to be checked.
    for (const char* bad : {"0011223344556677889aabbccddeeff", "00112233445566778899aabbccddeeff0",
                            "00112233445566778899aabbccddeefg", "{0112233445566778899aabbccddeeff", ""}) {
        EXPECT_FALSE(parse_cid_hex(bad, id)) << bad;
    }
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // -1 marks a character that is no hex digit, which keeps it distinct from the valid value 0.
    EXPECT_EQ(hex_digit_value('g'), -1);
}

// Calls the bridge functions with a null instance and pins down which of them set an error text
// and which leave the old one alone.
TEST(BridgeNullInstance, EveryFunctionCopes) {
    float left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8};
    EXPECT_EQ(vel_vst3_process(nullptr, left, right, 4), 1);
    EXPECT_STREQ(vel_vst3_last_error(), "no processor");
    // A marker text: if either state call wrote an error of its own, the comparison below would no
    // longer find "before".
    set_last_error("before");
    uint8_t* data = nullptr;
    // 7 is an arbitrary non-zero start value, so a write to size by the failing call would show.
    uint64_t size = 7;
    EXPECT_EQ(vel_vst3_get_state(nullptr, &data, &size), 1);
    EXPECT_EQ(vel_vst3_set_state(nullptr, data, 0), 1);
    EXPECT_STREQ(vel_vst3_last_error(), "before") << "no text for a null instance";
    EXPECT_EQ(size, 7u);
    vel_vst3_unload(nullptr);
    vel_vst3_close_editor(nullptr);
    EXPECT_EQ(vel_vst3_is_editor_open(nullptr), 0);
    EXPECT_EQ(vel_vst3_get_sample_rate(nullptr), 0.0);
    // Gives the same text as a loaded instance that has no controller.
    EXPECT_EQ(vel_vst3_open_editor(nullptr), 1);
    EXPECT_STREQ(vel_vst3_last_error(), "no controller");
}

TEST(BridgeFaultPlugin, FailingProcessLeavesTheInputAndTheLastText) {
    CallLog log;
    BridgeInstance* instance = load_fault("Fault Process");
    ASSERT_NE(instance, nullptr) << vel_vst3_last_error();
    // The load announces a maximum block of 1024 frames together with the rate given by
    // load_fault.
    EXPECT_GE(log.find("Fault Process: setupProcessing 1024 44100"), 0);
    // Process must return 1 without replacing this text, unlike the call with a null instance,
    // which reports "no processor".
    set_last_error("earlier failure");
    Block input(64);
    // process works in place, so the untouched copy in input is what the buffers are compared
    // with.
    Block block = input;
    EXPECT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 64), 1);
    EXPECT_EQ(block.left, input.left);
    EXPECT_EQ(block.right, input.right);
    EXPECT_STREQ(vel_vst3_last_error(), "earlier failure");
    vel_vst3_unload(instance);
    EXPECT_EQ(log.lines().back(), "ModuleExit");
}

// Four plug-ins in turn, each loaded and unloaded in its own block while one log runs through all
// of them.
TEST(BridgeFaultPlugin, StatesEmptyLargeAndFailing) {
    CallLog log;
    {
        BridgeInstance* instance = load_fault("Fault Empty State");
        ASSERT_NE(instance, nullptr);
        uint8_t* data = nullptr;
        // Starting at 99 shows that the call really stores a zero size.
        uint64_t size = 99;
        EXPECT_EQ(vel_vst3_get_state(instance, &data, &size), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_NE(data, nullptr) << "a block to give back also for an empty state";
        vel_vst3_free_state(data);
        // A null pointer is accepted when the size is 0, so an empty state can be restored without
        // a buffer.
        EXPECT_EQ(vel_vst3_set_state(instance, nullptr, 0), 0);
        vel_vst3_unload(instance);
    }
    {
        BridgeInstance* instance = load_fault("Fault Large State");
        ASSERT_NE(instance, nullptr);
        uint8_t* data = nullptr;
        uint64_t size = 0;
        // Fatal, because data and size are passed to set_state next.
        ASSERT_EQ(vel_vst3_get_state(instance, &data, &size), 0);
        EXPECT_EQ(size, 1024u * 1024u);
        EXPECT_EQ(vel_vst3_set_state(instance, data, size), 0);
        vel_vst3_free_state(data);
        EXPECT_GE(log.find("Fault Large State: setState 1048576"), 0) << "read back whole and unchanged";
        vel_vst3_unload(instance);
    }
    {
        BridgeInstance* instance = load_fault("Fault Get State");
        ASSERT_NE(instance, nullptr);
        uint8_t* data = nullptr;
        // A failed get_state must leave both outputs as they were: data stays null, so there is
        // nothing to free, and size stays 5.
        uint64_t size = 5;
        EXPECT_EQ(vel_vst3_get_state(instance, &data, &size), 1);
        EXPECT_STREQ(vel_vst3_last_error(), "component.getState failed");
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 5u);
        vel_vst3_unload(instance);
    }
    {
        BridgeInstance* instance = load_fault("Fault Set State");
        ASSERT_NE(instance, nullptr);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        EXPECT_EQ(vel_vst3_set_state(instance, bytes, sizeof bytes), 1);
        EXPECT_STREQ(vel_vst3_last_error(), "component.setState failed");
        vel_vst3_unload(instance);
    }
    // Failed state calls must not keep a module loaded: after four loads and four unloads the
    // count is back to zero.
    EXPECT_EQ(platform::loaded_module_count(), 0u);
}

// Loads a component with no controller, one that is its own controller, and one with a separate
// controller object.
TEST(BridgeFaultPlugin, ControllerKinds) {
    {
        CallLog log;
        BridgeInstance* instance = load_fault("Fault No Controller");
        ASSERT_NE(instance, nullptr);
        EXPECT_FALSE(instance->controller);
        EXPECT_EQ(vel_vst3_open_editor(instance), 1);
        EXPECT_STREQ(vel_vst3_last_error(), "no controller");
        const uint8_t bytes[4] = {0, 0, 0, 0};
        // Restoring state needs only the component, so it succeeds here, and the log must show no
        // state passed to a controller.
        EXPECT_EQ(vel_vst3_set_state(instance, bytes, 4), 0);
        vel_vst3_unload(instance);
        EXPECT_EQ(log.find("controller: setComponentState"), -1);
    }
    {
        CallLog log;
        BridgeInstance* instance = load_fault("Fault Self Controller");
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->controller);
        EXPECT_FALSE(instance->controller_separate);
        // Connection points are for two separate objects, so a component that is its own
        // controller has none.
        EXPECT_FALSE(instance->component_point);
        EXPECT_GE(log.find("Fault Self Controller: setComponentHandler"), 0);
        // The test calls no set_state here, so this line comes from the load itself, which hands
        // the component's state to the controller.
        EXPECT_GE(log.find("controller: setComponentState"), 0);
        vel_vst3_unload(instance);
        // The component is terminated once: as the controller it is not terminated again.
        int terminations = 0;
        // Each comparison adds 0 or 1, so the sum counts the exact matches and a second terminate
        // would give 2.
        for (const auto& line : log.lines()) terminations += line == "Fault Self Controller: terminate";
        EXPECT_EQ(terminations, 1);
    }
    {
        CallLog log;
        BridgeInstance* instance = load_fault("Fault Separate Controller");
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->controller_separate);
        EXPECT_GE(log.find("controller: initialize"), 0);
        EXPECT_GE(log.find("Fault Separate Controller: connect"), 0);
        EXPECT_GE(log.find("controller: connect"), 0);
        EXPECT_EQ(vel_vst3_get_sample_rate(instance), 44100.0);
        vel_vst3_unload(instance);
        const int parted = log.find("Fault Separate Controller: disconnect");
        const int controller_parted = log.find("controller: disconnect");
        // Both must be found before the order is compared: a missing line gives -1, which would
        // pass the "less than" checks below.
        ASSERT_GE(parted, 0);
        ASSERT_GE(controller_parted, 0);
        // Expected order: both sides disconnect, then the controller terminates, then the
        // component. The "terminate while connected" checks add that neither object is terminated
        // with its connection still in place.
        EXPECT_LT(parted, log.find("controller: terminate"));
        EXPECT_LT(controller_parted, log.find("Fault Separate Controller: terminate"));
        EXPECT_GT(log.find("Fault Separate Controller: terminate"), log.find("controller: terminate"));
        EXPECT_EQ(log.find("Fault Separate Controller: terminate while connected"), -1);
        EXPECT_EQ(log.find("controller: terminate while connected"), -1);
        EXPECT_EQ(log.lines().back(), "ModuleExit");
    }
}

TEST(BridgeFaultPlugin, TearDownOrderAndHostName) {
    CallLog log;
    BridgeInstance* instance = load_fault("Fault Empty State");
    ASSERT_NE(instance, nullptr);
    vel_vst3_unload(instance);
    // The teardown mirrors the start: processing off, then inactive, then terminated. The factory
    // has to be released before ModuleExit because its code belongs to the module.
    const std::vector<std::string> expected = {
        "ModuleEntry",
        "GetPluginFactory",
        "Fault Empty State: initialize host=Velmora Studio",
        "Fault Empty State: setupProcessing 1024 44100",
        "Fault Empty State: setActive 1",
        "Fault Empty State: setProcessing 1",
        "Fault Empty State: setProcessing 0",
        "Fault Empty State: setActive 0",
        "Fault Empty State: terminate",
        "factory released",
        "ModuleExit",
    };
    // class_hex's own look-up opened and closed the module once before.
    auto lines = log.lines();
    // Fatal, because the erase below would otherwise form an iterator before the start of the
    // vector.
    ASSERT_GE(lines.size(), expected.size());
    // Keeps just the last 11 lines, the length of expected, and so drops what the look-up logged.
    lines.erase(lines.begin(), lines.end() - static_cast<long>(expected.size()));
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace velmora::vst3
