// Reading command inputs: the object and array forms, strict types, and the one fault reported.
#include <gtest/gtest.h>

#include "core/arg_records.h"
#include "core/command_table.h"
#include "core/dispatcher.h"

using namespace velmora;

namespace {

// A mistyped command name throws, so it cannot pass for a fault found by the reader.
const CommandRow& row(std::string_view name) {
    for (const auto& r : command_table())
        if (r.name == name) return r;
    throw std::runtime_error("no row");
}

// Stops at the typed record: neither the states nor the command's body are involved. The any holds
// the record type of that command, and a cast to another type throws.
Result<std::any> read(std::string_view command, std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed.value) throw std::runtime_error(parsed.error);
    return read_command_input(row(command), *parsed.value);
}

// The marker "<read>" equals none of the expected messages, so input that is wrongly accepted
// shows up as a mismatch.
std::string fault(std::string_view command, std::string_view payload) {
    auto r = read(command, payload);
    return r ? "<read>" : r.error();
}

}  // namespace

// The whole message is compared, as callers receive it. A missing input key is worded differently
// from a bad value under that key: the former names only the command and the key, the latter
// starts with "invalid args".
TEST(ArgReader, FaultTexts) {
    // One refused input: the command whose row is used, the JSON payload, and the full text
    // expected.
    struct Case {
        const char* command;
        const char* payload;
        const char* message;
    };
    const std::string pre = "invalid args `args` for command `chain_unload_slot`: ";
    // For u32, -1 and 4294967296 lie just outside the range and are called a wrong value, while
    // 128.0 is a wrong type although it is whole. An array that is too short is told the number of
    // elements, one that is too long is not. Null is refused for reconnect_delay_secs and vendor,
    // although leaving them out is accepted. Six elements are too few for start_stream because
    // genre, the seventh, has no default in array form; eleven exceed its ten.
    const Case cases[] = {
        {"chain_unload_slot", R"({})", "command chain_unload_slot missing required key args"},
        {"chain_unload_slot", R"([])", "command chain_unload_slot missing required key args"},
        {"chain_unload_slot", R"({"args":null})",
         "invalid args `args` for command `chain_unload_slot`: invalid type: null, expected struct "
         "SlotIndexArgs"},
        {"chain_unload_slot", R"({"args":5})",
         "invalid args `args` for command `chain_unload_slot`: invalid type: integer `5`, expected struct "
         "SlotIndexArgs"},
        {"chain_unload_slot", R"({"args":"2"})",
         "invalid args `args` for command `chain_unload_slot`: invalid type: string \"2\", expected struct "
         "SlotIndexArgs"},
        {"chain_unload_slot", R"({"args":[]})",
         "invalid args `args` for command `chain_unload_slot`: invalid length 0, expected struct "
         "SlotIndexArgs with 1 element"},
        {"chain_unload_slot", R"({"args":[1,2]})",
         "invalid args `args` for command `chain_unload_slot`: invalid length 2, expected fewer elements in "
         "array"},
        {"chain_unload_slot", R"({"args":{"slot":-1}})",
         "invalid args `args` for command `chain_unload_slot`: invalid value: integer `-1`, expected u32"},
        {"chain_unload_slot", R"({"args":{"slot":4294967296}})",
         "invalid args `args` for command `chain_unload_slot`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"chain_unload_slot", R"({"args":{"slot":128.0}})",
         "invalid args `args` for command `chain_unload_slot`: invalid type: floating point `128.0`, "
         "expected u32"},
        {"chain_unload_slot", R"({"args":{"slot":"1"}})",
         "invalid args `args` for command `chain_unload_slot`: invalid type: string \"1\", expected u32"},
        {"chain_unload_slot", R"({"args":{"other":1}})",
         "invalid args `args` for command `chain_unload_slot`: missing field `slot`"},
        {"chain_set_slot_wet", R"({"args":{"slot":0}})",
         "invalid args `args` for command `chain_set_slot_wet`: missing field `wet`"},
        {"chain_set_slot_wet", R"({"args":{"wet":0.5}})",
         "invalid args `args` for command `chain_set_slot_wet`: missing field `slot`"},
        // Two bad members: the one whose name sorts first is reported; a bad value beats a missing field.
        {"chain_set_slot_wet", R"({"args":{"wet":"x","slot":"y"}})",
         "invalid args `args` for command `chain_set_slot_wet`: invalid type: string \"y\", expected u32"},
        {"chain_set_slot_wet", R"({"args":{"wet":"x"}})",
         "invalid args `args` for command `chain_set_slot_wet`: invalid type: string \"x\", expected f32"},
        {"set_source_muted", R"({"args":{"id":"a","value":1}})",
         "invalid args `args` for command `set_source_muted`: invalid type: integer `1`, expected a boolean"},
        {"set_source_gain", R"({"args":{"id":"a","gain":"1.5"}})",
         "invalid args `args` for command `set_source_gain`: invalid type: string \"1.5\", expected f32"},
        {"start_capture", R"({"device_id":"out::x"})", "command start_capture missing required key deviceId"},
        {"start_capture", R"({"deviceId":null})",
         "invalid args `deviceId` for command `start_capture`: invalid type: null, expected a string"},
        {"start_stream", R"({"args":["icecast2","http://h","/m","pw",128,null]})",
         "invalid args `args` for command `start_stream`: invalid length 6, expected struct StartStreamArgs "
         "with 10 elements"},
        {"start_stream", R"({"args":["icecast2","http://h","/m","pw",128,null,null,3,null,null,1]})",
         "invalid args `args` for command `start_stream`: invalid length 11, expected fewer elements in "
         "array"},
        {"start_stream",
         R"({"args":{"protocol":"icecast2","server_url":"u","mount":"m","source_password":"p","bitrate":128,"reconnect_delay_secs":null}})",
         "invalid args `args` for command `start_stream`: invalid type: null, expected u32"},
        {"chain_load_slot", R"({"args":{"slot":0,"bundle_path":"b","cid_hex":"c","name":"n","vendor":null}})",
         "invalid args `args` for command `chain_load_slot`: invalid type: null, expected a string"},
        {"set_vst3_settings", R"({"args":{"custom_scan_paths":["a",null]}})",
         "invalid args `args` for command `set_vst3_settings`: invalid type: null, expected a string"},
        {"set_vst3_settings", R"({"args":{"custom_scan_paths":"a"}})",
         "invalid args `args` for command `set_vst3_settings`: invalid type: string \"a\", expected a "
         "sequence"},
        {"set_recording_dir", R"({"dir":5})",
         "invalid args `dir` for command `set_recording_dir`: invalid type: integer `5`, expected a string"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the command and payload are
    // printed to tell which one it was.
    for (const auto& c : cases)
        EXPECT_EQ(fault(c.command, c.payload), c.message) << c.command << " " << c.payload;
}

// The counterpart to the fault table: shows what is let through and which values stand in for
// members left out.
TEST(ArgReader, AcceptedForms) {
    // Unknown members are ignored whatever their value; both forms read the same record.
    EXPECT_TRUE(read("chain_unload_slot", R"({"args":{"slot":2,"x":{"deep":[1]}}})"));
    // A null under an unknown name is ignored, whereas a null under "slot" would have to be a u32.
    EXPECT_EQ(
        std::any_cast<SlotIndexArgs>(read("chain_unload_slot", R"({"args":{"slot":2,"x":null}})").value())
            .slot,
        2u);
    // The largest u32 is still accepted; one more is refused in the fault table. In array form the
    // position takes the place of the name, so the single element is the slot.
    EXPECT_EQ(
        std::any_cast<SlotIndexArgs>(read("chain_unload_slot", R"({"args":[4294967295]})").value()).slot,
        4294967295u);
    // An integer is taken for a float member, so 1 becomes 1.0. The reverse does not hold: 128.0
    // is refused for a u32.
    EXPECT_EQ(
        std::any_cast<SlotWetArgs>(read("chain_set_slot_wet", R"({"args":{"slot":0,"wet":1}})").value()).wet,
        1.0f);
    // The elements follow the order of the record's members: "s" is the id and 1.5 the gain.
    EXPECT_EQ(std::any_cast<SourceGainArgs>(read("set_source_gain", R"({"args":["s",1.5]})").value()).gain,
              1.5f);

    // Only the five required members are given, so the rest must come from defaults or be absent.
    auto ss = std::any_cast<StartStreamArgs>(
        read(
            "start_stream",
            R"({"args":{"protocol":" icecast2 ","server_url":"u","mount":"m","source_password":"p","bitrate":128}})")
            .value());
    EXPECT_EQ(ss.protocol, " icecast2 ");  // strings are not trimmed
    // A missing delay becomes 3, whereas an explicit null for it is a fault.
    EXPECT_EQ(ss.reconnect_delay_secs, 3u);
    EXPECT_FALSE(ss.station_name);
    EXPECT_FALSE(ss.shoutcast_sid);
    // Seven elements are enough: the two optional strings have their places filled, here with
    // "Radio" and null, and the last three members fall back to their defaults. With six the same
    // command is refused.
    auto s7 = std::any_cast<StartStreamArgs>(
        read("start_stream", R"({"args":["sc2","u","m","p",96,"Radio",null]})").value());
    EXPECT_EQ(s7.reconnect_delay_secs, 3u);
    EXPECT_EQ(*s7.station_name, "Radio");
    EXPECT_FALSE(s7.genre);
    // All ten places are filled. The delay of 0 must be kept as given and not be mistaken for a
    // missing one, which would turn it into 3.
    auto s10 = std::any_cast<StartStreamArgs>(
        read("start_stream", R"({"args":["sc2","u","m","p",96,null,null,0,"k",7]})").value());
    EXPECT_EQ(s10.reconnect_delay_secs, 0u);
    EXPECT_EQ(*s10.api_key, "k");
    EXPECT_EQ(*s10.shoutcast_sid, 7u);

    // Vendor may be left off the end of the array and then reads as an empty string, not as an
    // absent value.
    auto ls = std::any_cast<LoadSlotArgs>(read("chain_load_slot", R"({"args":[1,"b","c","n"]})").value());
    EXPECT_EQ(ls.vendor, "");
    // An empty list is a valid value of its own, unlike a plain string or a null among the
    // elements.
    auto paths = std::any_cast<UpdateVst3SettingsArgs>(
        read("set_vst3_settings", R"({"args":{"custom_scan_paths":[]}})").value());
    EXPECT_TRUE(paths.custom_scan_paths.empty());

    // Optional strings: missing key and null both read as absent.
    for (const char* p : {R"({})", R"({"sourceId":null})"})
        EXPECT_FALSE(std::any_cast<std::optional<std::string>>(read("set_last_audio_source", p).value()));
    // A command with its own input key yields the bare value rather than a record. The spaces
    // around the path stay, as no trimming takes place for these strings either.
    EXPECT_EQ(
        *std::any_cast<std::optional<std::string>>(read("set_recording_dir", R"({"dir":" /x "})").value()),
        " /x ");
    // Extra keys beside the input key are ignored.
    EXPECT_EQ(std::any_cast<std::string>(read("start_capture", R"({"deviceId":"","args":1})").value()), "");
}
