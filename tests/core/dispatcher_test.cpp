/*
 * Checks the table of commands and the path a call takes through dispatch_command. The name is
 * looked up first, then the input is read, then the needed states are checked, and only then does
 * the body run. An unknown name yields no answer at all, while a fault on the way yields an answer
 * that is not ok and carries the message.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "core/command_table.h"

using namespace velmora;

namespace {
json::Value obj(std::string_view text) { return *json::parse(text).value; }
}  // namespace

TEST(CommandTable, HasTheFiftyEightCommandsOnce) {
    const auto& table = command_table();
    EXPECT_EQ(table.size(), 58u);
    // Inserting a name a second time fails, which is how a duplicate row is found.
    std::set<std::string_view> names;
    size_t args_key = 0, own_key = 0;
    for (const auto& row : table) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_GE(row.name.size(), 4u);
        EXPECT_LE(row.name.size(), 26u);
        EXPECT_TRUE(row.body) << row.name;
        // Rows either read a record under "args", read one value under a key of their own, or have
        // no key: 20, 9 and the remaining 29 of 58.
        if (row.input.key == "args")
            ++args_key;
        else if (!row.input.key.empty())
            ++own_key;
    }
    EXPECT_EQ(args_key, 20u);
    EXPECT_EQ(own_key, 9u);
}

TEST(Dispatcher, OwnAnswers) {
    // Empty states are enough, since these commands need none of them.
    SharedStates states;
    auto ping = dispatch_command(states, "ping", obj(R"({"text":"hallo"})"));
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->ok);
    EXPECT_EQ(ping->text, R"({"ok":true,"echo":"Hallo vom Studio-Kern: hallo"})");
    EXPECT_EQ(dispatch_command(states, "version", obj("{}"))->text,
              R"({"name":"Velmora Studio","version":"0.1.8","build_mode":"release"})");
    EXPECT_EQ(dispatch_command(states, "studio_version", obj("{}"))->text, R"("0.1.8")");
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    SharedStates states;
    // The names miss by case, by one letter, by being empty and by exceeding the longest name of
    // 26 characters.
    for (const char* name : {"Ping", "pin", "", "studio_versio", "a_command_name_that_is_too_long_to_be_one"})
        EXPECT_FALSE(dispatch_command(states, name, obj("{}"))) << name;
    EXPECT_EQ(unknown_command_text("Ping"), "command Ping not found");
}

TEST(Dispatcher, InputIsReadBeforeStatesAndBody) {
    SharedStates states;  // nothing registered
    // The missing key is reported although no state is registered either, so the input is read
    // first.
    auto bad_input = dispatch_command(states, "start_capture", obj(R"({"device_id":"in::x"})"));
    ASSERT_TRUE(bad_input);
    EXPECT_FALSE(bad_input->ok);
    EXPECT_EQ(bad_input->text, "command start_capture missing required key deviceId");
    // This input is valid, so the call gets as far as the states and names the missing one.
    auto no_state = dispatch_command(states, "chain_load_slot", obj(R"({"args":[0,"b","c","n"]})"));
    EXPECT_EQ(no_state->text, "state `audioState` of command `chain_load_slot` is not registered");
    // The body of a row whose subsystem is not built names the command.
    CommandCall call{"some_command", {}, states};
    auto not_built = not_available(call);
    ASSERT_FALSE(not_built);
    EXPECT_EQ(not_built.error(), "Befehl 'some_command' ist in dieser Version noch nicht verfügbar");
}
