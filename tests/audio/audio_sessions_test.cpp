// Listing of applications with audio: which streams count, and the order of the answer.
#include "audio/audio_sessions.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Index and sink stay 0 in every stream, so the cases differ only in pid, application name and
// corked state.
pulse::SinkInput input(std::optional<uint32_t> pid, std::optional<std::string> app, bool corked = false) {
    pulse::SinkInput s;
    s.index = 0;
    s.sink = 0;
    s.pid = pid;
    s.app_name = std::move(app);
    s.corked = corked;
    return s;
}

// Takes the active flag before the display name, unlike the fields of AudioSession, so that the
// display name can be left out and becomes nullopt.
AudioSession session(uint32_t pid, std::string name, bool active, std::optional<std::string> display = {}) {
    return AudioSession{pid, std::move(name), std::move(display), active};
}

TEST(AudioSessions, StreamsBecomeSessions) {
    auto image = [](uint32_t pid) -> std::optional<std::string> {
        if (pid == 30) return std::nullopt;  // cannot be read (other user, process gone)
        return "app" + std::to_string(pid);
    };
    // Streams with no pid, pid 0 or the program's own pid 99 must drop out. The corked stream of
    // pid 20 stays but counts as inactive. Its empty name, like the name with the byte 0xFF, which
    // no valid UTF-8 contains, must give no display name.
    std::vector<pulse::SinkInput> inputs = {
        input(10, "Player"),
        input(std::nullopt, "no pid"),
        input(0, "pid zero"),
        input(99, "the program itself"),
        input(20, "", true),
        input(30, std::nullopt),
        input(40, std::string("bad \xff utf8")),
    };
    auto sessions = sessions_from_sink_inputs(inputs, 99, image);
    // Pid 30 has no readable image, so its name falls back to "pid-30" instead of the entry being
    // lost.
    EXPECT_EQ(sessions, (std::vector<AudioSession>{
                            session(10, "app10", true, "Player"),
                            session(20, "app20", false),
                            session(30, "pid-30", true),
                            session(40, "app40", true),
                        }));
}

TEST(AudioSessions, OneEntryPerProcessActiveFirstThenByLowerCasedName) {
    struct Case {
        const char* what;
        std::vector<AudioSession> in;
        std::vector<AudioSession> out;
    };
    // In the second case pid 7 keeps its first, inactive entry although a later one is active, and
    // so sorts behind pid 5. Non-ASCII letters start with a byte above "z" (0x7A), which puts
    // "ärger" (0xC3 first) after "Zz". "Örgel" must become "örgel": with ASCII-only lower-casing
    // its bytes C3 96 would sort before the C3 B6 of "ö".
    std::vector<Case> cases = {
        {"active before inactive, case-blind names",
         {session(3, "Beta.exe", false), session(2, "Zeta.exe", true), session(1, "alpha.exe", true)},
         {session(1, "alpha.exe", true), session(2, "Zeta.exe", true), session(3, "Beta.exe", false)}},
        {"first stream of a process wins",
         {session(7, "b", false, "second"), session(5, "a", true), session(7, "b", true, "third")},
         {session(5, "a", true), session(7, "b", false, "second")}},
        {"equal names keep pid order",
         {session(9, "Same", true), session(4, "same", true), session(6, "SAME", true)},
         {session(4, "same", true), session(6, "SAME", true), session(9, "Same", true)}},
        {"prefix sorts first; bytes of the UTF-8 form decide",
         {session(1, "ärger", true), session(2, "abc", true), session(3, "ab", true), session(4, "Zz", true)},
         {session(3, "ab", true), session(2, "abc", true), session(4, "Zz", true),
          session(1, "ärger", true)}},
        {"full Unicode lower-casing",
         {session(1, "Örgel", true), session(2, "ö", true)},
         {session(2, "ö", true), session(1, "Örgel", true)}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(order_audio_sessions(c.in), c.out);
    }
}

// Compares the written text, not parsed values, which pins the key order, the explicit null and
// the unescaped "Ä".
TEST(AudioSessions, JsonKeysInOrderWithNullDisplayName) {
    EXPECT_EQ(json::write_compact(audio_session_json(session(12, "mpv", false))),
              R"({"pid":12,"name":"mpv","display_name":null,"is_active":false})");
    EXPECT_EQ(json::write_compact(audio_session_json(session(3, "a b", true, "Ä"))),
              R"({"pid":3,"name":"a b","display_name":"Ä","is_active":true})");
}

}  // namespace
}  // namespace velmora
