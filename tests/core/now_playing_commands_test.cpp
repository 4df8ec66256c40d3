/*
 * Runs the now-playing commands by name through dispatch_command, JSON text in and JSON text out,
 * and checks each answer against the shared state and against now-playing.json in a temporary
 * home. The fixture loads the state once the home exists, the commands of a test then work on that
 * one state, and the watcher a command may have started is stopped at the end. The push-status
 * cases need no fixture, since they depend on two times alone.
 */
#include "core/now_playing_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dispatcher.h"
#include "streaming/now_playing_state.h"
#include "support/small_tmpfs.h"
#include "support/temp_home.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// The parse result is dereferenced unchecked, so the text passed here must be valid JSON.
json::Value payload(std::string_view text) { return *json::parse(text).value; }

// A file that cannot be opened gives an empty string, just as an empty file does. Binary mode
// keeps the bytes as they are on disk.
std::string file_text(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct NowPlayingCommands : ::testing::Test {
    // Declared before the states, so it is constructed first and destroyed last: nothing in the
    // states outlives the folder they were loaded from.
    velmora::testing::TempHome home;
    SharedStates states;
    void SetUp() override { states.now_playing = streaming::load_now_playing_config(); }
    // Runs after tests that left the mode disabled too, so stopping has to work with no watcher
    // running.
    void TearDown() override { streaming::stop_now_playing_watcher(*states.now_playing); }
    // The answer is dereferenced unchecked, so the name must be one the dispatcher gives an answer
    // for. The default "{}" serves the commands that take no arguments.
    CommandAnswer call(std::string_view name, std::string_view args = "{}") {
        return *dispatch_command(states, name, payload(args));
    }
};

}  // namespace

TEST(VdjPushStatus, ActiveUpToTenSeconds) {
    struct Case {
        uint64_t last;
        std::optional<uint64_t> now;
        bool active;
        std::optional<uint64_t> age;
    };
    // With a last push at 1000, second 1010 is an age of 10 and still active, while 1011 is 11 and
    // no longer so. A clock that reads 990 gives age 0 instead of an unsigned wrap-around, and so
    // does a missing clock. A last push of 0 stands for no push yet and has no age.
    const Case cases[] = {
        {0, 1000, false, std::nullopt}, {1000, 1000, true, 0}, {1000, 1010, true, 10},
        {1000, 1011, false, 11},        {1000, 990, true, 0},  {1000, std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        auto s = vdj_push_status(c.last, c.now);
        EXPECT_EQ(s.active, c.active) << c.last;
        EXPECT_EQ(s.last_push_ago_secs, c.age) << c.last;
    }
    EXPECT_EQ(json::write_compact(to_json(vdj_push_status(0, 5))),
              R"({"active":false,"last_push_ago_secs":null})");
}

TEST_F(NowPlayingCommands, ConfigRoundTripThroughTheFile) {
    EXPECT_EQ(call("get_now_playing_config").text, R"({"mode":{"mode":"disabled"}})");
    EXPECT_EQ(
        call("now_playing_status").text,
        R"({"running":false,"mode_summary":"Aus","last_track":"","last_update_unix":null,"last_error":null})");

    // The text is later compared byte for byte with the answers, so its key order has to be the
    // one the writer uses.
    const std::string http =
        R"({"mode":{"mode":"http","url":"http://127.0.0.1:9/np","format":{"kind":"json_key","key":"t"},"interval_secs":61}})";
    auto set = call("set_now_playing_config", R"({"config":)" + http + "}");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, "null");
    EXPECT_EQ(call("get_now_playing_config").text, http);
    const fs::path file = home.config() / "now-playing.json";
    // The file holds the pretty form while the command answers compactly. The expected text is
    // made from the mode in memory, so this also shows that memory and file agree.
    EXPECT_EQ(file_text(file),
              now_playing_config_to_pretty_json(streaming::get_now_playing_config(*states.now_playing)));
    EXPECT_FALSE(fs::exists(home.config() / "now-playing.json.tmp"));
    auto status = call("now_playing_status");
    // A part of the answer is compared, because the fields after it depend on what the running
    // watcher has met so far.
    EXPECT_NE(status.text.find(R"("running":true,"mode_summary":"HTTP: http://127.0.0.1:9/np alle 61s")"),
              std::string::npos)
        << status.text;

    // A new start reads the stored mode back.
    streaming::stop_now_playing_watcher(*states.now_playing);
    // A second state object takes nothing from the first, so the http mode can only have come from
    // the file.
    auto again = streaming::load_now_playing_config();
    EXPECT_EQ(now_playing_config_to_json(streaming::get_now_playing_config(*again)), http);

    // The positional form is stored as an object.
    ASSERT_TRUE(call("set_now_playing_config", R"({"config":[["file","/np.txt",[1]]]})").ok);
    EXPECT_EQ(call("get_now_playing_config").text,
              R"({"mode":{"mode":"file","path":"/np.txt","format":{"kind":"last_line"}}})");
}

TEST_F(NowPlayingCommands, ArgumentFaultsAndWriteFailuresChangeNothing) {
    struct Case {
        std::string args;
        std::string error;
    };
    const std::string prefix = "invalid args `config` for command `set_now_playing_config`: ";
    // The first case has no prefix because the key itself is absent and no value was read. In the
    // last one the format kind 0 is accepted and the interval is refused: 5.0 is a floating point
    // number even though it is whole.
    const Case cases[] = {
        {"{}", "command set_now_playing_config missing required key config"},
        {R"({"config":{}})", prefix + "missing field `mode`"},
        {R"({"config":"file"})", prefix + "invalid type: string \"file\", expected struct NowPlayingConfig"},
        {R"({"config":[]})", prefix + "invalid length 0, expected struct NowPlayingConfig with 1 element"},
        {R"({"config":[{"mode":"disabled"},2,3]})",
         prefix + "invalid length 3, expected fewer elements in array"},
        {R"({"config":{"mode":{"mode":"http","url":"u","format":{"kind":0},"interval_secs":5.0}}})",
         prefix + "invalid type: floating point `5.0`, expected u32"},
    };
    for (const Case& c : cases) {
        auto answer = call("set_now_playing_config", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.text, c.error) << c.args;
    }

    // The file cannot be written (no temporary file can be made): the error is answered, the stored
    // mode and the file stay.
    velmora::testing::SmallTmpfs disk(home.config(), "64k", /*inodes=*/16);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(disk.error());
    const fs::path file = home.config() / "now-playing.json";
    // Puts a known file on the new file system while there is still room, so that there is
    // something to compare after the refusal.
    ASSERT_TRUE(call("set_now_playing_config", R"({"config":{"mode":{"mode":"disabled"}}})").ok);
    const std::string before = file_text(file);
    // The existing file stays readable, but no new one can be created beside it, so the save fails
    // before it can replace anything.
    ASSERT_TRUE(disk.use_up_inodes());
    auto refused = call("set_now_playing_config",
                        R"({"config":{"mode":{"mode":"file","path":"/np.txt","format":{"kind":0}}}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "No space left on device (os error 28)");
    EXPECT_EQ(call("get_now_playing_config").text, R"({"mode":{"mode":"disabled"}})");
    // The refused file mode must not have started a watcher either.
    EXPECT_FALSE(call("now_playing_status").text.find(R"("running":true)") != std::string::npos);
    EXPECT_EQ(file_text(file), before);
}

TEST_F(NowPlayingCommands, UnreadableOrDamagedFileGivesTheDefault) {
    const fs::path file = home.config() / "now-playing.json";
    // In turn: a byte-order mark before valid JSON, a file mode without its path and format, text
    // after the end of the object, and a byte that is not UTF-8.
    for (std::string text :
         {std::string("\xEF\xBB\xBF{\"mode\":{\"mode\":\"file\",\"path\":\"/x\",\"format\":{\"kind\":0}}}"),
          std::string("{\"mode\":{\"mode\":\"file\"}}"), std::string("{\"mode\":{\"mode\":\"disabled\"}} x"),
          std::string("\xFF")}) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the load reads them.
        std::ofstream(file, std::ios::binary) << text;
        auto state = streaming::load_now_playing_config();
        EXPECT_TRUE(std::holds_alternative<DisabledMode>(streaming::get_now_playing_config(*state).mode))
            << text;
    }
    // A repeated unknown key is no damage.
    std::ofstream(file, std::ios::binary)
        << R"({"x":1,"x":2,"mode":{"mode":"file","path":"/np.txt","format":{"kind":"vdj_tracklist"}}})";
    auto state = streaming::load_now_playing_config();
    EXPECT_EQ(now_playing_config_to_json(streaming::get_now_playing_config(*state)),
              R"({"mode":{"mode":"file","path":"/np.txt","format":{"kind":"vdj_tracklist"}}})");
}
