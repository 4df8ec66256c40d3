// The exact bytes of the records the commands answer.
#include "core/result_records.h"

#include <gtest/gtest.h>

using namespace velmora;

// Every record goes through to_json and write_compact and must match byte for byte, so a reordered
// key, a changed number format or a null in place of a left-out key fails here.
TEST(ResultRecords, GoldenBytes) {
    struct Case {
        json::Value value;
        const char* text;
    };
    // The float 0.3f has to print as 0.3, not as the longer digits it shows once widened to
    // double, and a zero level keeps its decimal point. 18446744073709551615 is the largest
    // unsigned 64-bit value, which a detour through double would round. Empty optionals differ by
    // field: an EncoderStatus without a path writes "output_path":null, while one without an error
    // has no error key at all.
    const Case cases[] = {
        {to_json(Levels{}), R"({"l":0.0,"r":0.0,"running":false})"},
        {to_json(Levels{0.3f, 1e-7f, true}), R"({"l":0.3,"r":1e-7,"running":true})"},
        {to_json(AppInfo{"Velmora Studio", "0.1.8", "release"}),
         R"({"name":"Velmora Studio","version":"0.1.8","build_mode":"release"})"},
        {to_json(StartEncoderResult{"/m/velmora-recording-20261217-040000.mp3", 48000, 2, 192}),
         R"({"ok":true,"output_path":"/m/velmora-recording-20261217-040000.mp3","sample_rate":48000,"channels":2,"bitrate_kbps":192})"},
        {to_json(EncoderStatus{}), R"({"running":false,"bytes_written":0,"output_path":null})"},
        {to_json(EncoderStatus{true, 18446744073709551615ull, "/a\"b", std::nullopt}),
         R"({"running":true,"bytes_written":18446744073709551615,"output_path":"/a\"b"})"},
        {to_json(EncoderStatus{false, 4096, "/r.mp3", "MP3-File-Schreibfehler: X"}),
         R"({"running":false,"bytes_written":4096,"output_path":"/r.mp3","error":"MP3-File-Schreibfehler: X"})"},
        {to_json(StartStreamResult{"Icecast 2 Source", 128, 44100, 2, "http://h:8000/live"}),
         R"({"ok":true,"protocol":"Icecast 2 Source","bitrate_kbps":128,"sample_rate":44100,"channels":2,"listen_hint":"http://h:8000/live"})"},
        {to_json(StreamStatus{}), R"({"running":false,"connected":false,"bytes_sent":0,"protocol":null})"},
        {to_json(MetadataUpdateResult{"ok"}), R"({"ok":true,"status":"ok"})"},
        {to_json(MainCaptureExclude{}), R"({"pid":null,"name":null})"},
        {to_json(MainCaptureExclude{1234, "Player"}), R"({"pid":1234,"name":"Player"})"},
        {to_json(VdjPushStatus{}), R"({"active":false,"last_push_ago_secs":null})"},
        {to_json(VdjPushStatus{true, 10}), R"({"active":true,"last_push_ago_secs":10})"},
        {ok_with("device", json::Object().set("id", "in::Mic")), R"({"ok":true,"device":{"id":"in::Mic"}})"},
    };
    // The expected texts all differ, so the two strings printed on a failure are enough to find
    // the row.
    for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.text);
}
