// The now-playing watcher against real files and a real local HTTP server.
#include "streaming/now_playing_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/net/http_client.h"
#include "streaming/now_playing_state.h"
#include "support/test_servers.h"

using namespace velmora;
using namespace velmora::streaming;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".part";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << bytes;
    }
    fs::rename(tmp, path);  // the watcher never sees half a file
}

// A folder of its own, removed after the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmora-np-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A state whose titles the test sees.
struct Watched {
    TempDir dir;
    std::shared_ptr<NowPlayingState> state = load_now_playing_config_from(dir.path / "now-playing.json");
    std::mutex mutex;
    std::vector<std::string> pushed;

    Watched() {
        set_push_callback(*state, [this](const std::string& title) {
            std::lock_guard lock(mutex);
            pushed.push_back(title);
        });
    }
    ~Watched() { stop_now_playing_watcher(*state); }
    std::vector<std::string> titles() {
        std::lock_guard lock(mutex);
        return pushed;
    }
    void set(NowPlayingMode mode) { ASSERT_TRUE(set_now_playing_config(*state, {std::move(mode)})); }
    NowPlayingStatus status() { return now_playing_status(*state); }
};

const std::string kServerScript = VELMORA_NOW_PLAYING_SERVER;

}  // namespace

TEST(NowPlayingTitles, FromFileText) {
    struct Case {
        FileFormat format;
        std::string text;
        std::string title;
    };
    const Case cases[] = {
        {FileFormat::PlainText, "  Artist - Title \r\n", "Artist - Title"},
        {FileFormat::PlainText, "\xC2\xA0Zwei\nZeilen\u3000", "Zwei\nZeilen"},
        {FileFormat::PlainText, "\xEF\xBB\xBFTitle", "\xEF\xBB\xBFTitle"},  // a BOM is no white space
        {FileFormat::PlainText, " \n\t\r\n", ""},
        {FileFormat::LastLine, "first\r\nsecond\r\n\r\n   \n", "second"},
        {FileFormat::LastLine, "first\nlast without end", "last without end"},
        {FileFormat::LastLine, "\n \n", ""},
        {FileFormat::VdjTracklist, "12:00 : Old - One\n12:34 : Artist - Title\n\n", "Artist - Title"},
        {FileFormat::VdjTracklist, "12:34 :   Spaced  ", "Spaced"},
        {FileFormat::VdjTracklist, "Old\n12:34 : ", "12:34 :"},  // the stamp alone, trimmed to 7 bytes
        {FileFormat::VdjTracklist, "12:34 :  \t", "12:34 :"},
        {FileFormat::VdjTracklist, "12:34 : x", "x"},
        {FileFormat::VdjTracklist, "1:23 : X", "1:23 : X"},  // the stamp needs two digits before the colon
        {FileFormat::VdjTracklist, "12:34: X", "12:34: X"},
        {FileFormat::VdjTracklist, "No stamp here", "No stamp here"},
    };
    for (const Case& c : cases) EXPECT_EQ(title_from_text(c.format, c.text), c.title) << c.text;
}

TEST(NowPlayingTitles, FromHttpBody) {
    const HttpFormat key = HttpJsonKey{"now"};
    const HttpFormat pair = HttpJsonArtistTitle{"artist", "title", " – "};
    struct Case {
        HttpFormat format;
        std::string body;
        std::string title;
    };
    const Case cases[] = {
        {HttpPlainText{}, " Artist - Title\n", "Artist - Title"},
        {key, R"({"now":"  Song "})", "Song"},
        {key, R"({"now":5})", ""},
        {key, R"({"now":null})", ""},
        {key, R"({"other":"x"})", ""},
        {key, R"(["now"])", ""},
        {key, R"({"now":"a","now":"b"})", "b"},
        {pair, R"({"artist":" A ","title":" T "})", "A – T"},
        {pair, R"({"artist":"A"})", "A"},
        {pair, R"({"artist":"  ","title":"T"})", "T"},
        {pair, R"({"artist":1,"title":false})", ""},
    };
    for (const Case& c : cases) {
        auto title = title_from_body(c.format, c.body);
        ASSERT_TRUE(title) << c.body << ": " << title.error();
        EXPECT_EQ(*title, c.title) << c.body;
    }
    auto bad = title_from_body(key, "{\"now\":");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("JSON-Parse: ", 0), 0u) << bad.error();
    EXPECT_TRUE(title_from_body(HttpPlainText{}, "{\"now\":"));
}

TEST(NowPlayingTitles, PollInterval) {
    EXPECT_EQ(watcher_interval(FileMode{"/x", FileFormat::PlainText}), 2s);
    const std::pair<uint32_t, std::chrono::seconds> cases[] = {{0, 1s},   {1, 1s},   {5, 5s},
                                                               {60, 60s}, {61, 60s}, {4294967295u, 60s}};
    for (auto [secs, interval] : cases)
        EXPECT_EQ(watcher_interval(HttpMode{"u", HttpPlainText{}, secs}), interval) << secs;
}

TEST(NowPlayingFileWatcher, NewTitlesOnceEachAndErrorsWithoutStopping) {
    Watched w;
    const fs::path file = w.dir.path / "np.txt";
    write_file(file, "Erster Titel\n");
    w.set(FileMode{file.string(), FileFormat::PlainText});
    EXPECT_TRUE(w.status().running);
    ASSERT_TRUE(wait_until([&] { return w.status().last_track == "Erster Titel"; }, 10s));
    auto first = w.status();
    EXPECT_TRUE(first.last_update_unix);
    EXPECT_EQ(first.mode_summary, "Datei: " + file.string() + " (plain)");

    // Two more polls of the same title push nothing.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(w.titles(), std::vector<std::string>{"Erster Titel"});

    // A change is picked up by the next poll (one every 2 s).
    write_file(file, "Zweiter Titel");
    ASSERT_TRUE(wait_until([&] { return w.status().last_track == "Zweiter Titel"; }, 6s));
    const auto second_update = w.status().last_update_unix;
    ASSERT_TRUE(second_update);

    // A file that cannot be read sets the error and keeps the title; the watcher polls on.
    fs::remove(file);
    ASSERT_TRUE(wait_until([&] { return w.status().last_error.has_value(); }, 6s));
    EXPECT_EQ(*w.status().last_error,
              "Datei öffnen (" + file.string() + "): No such file or directory (os error 2)");
    fs::create_directory(file);
    ASSERT_TRUE(
        wait_until([&] { return w.status().last_error == "Datei lesen: Is a directory (os error 21)"; }, 6s));
    fs::remove(file);
    write_file(file,
               "Gr\xFC\xDF"
               "e aus Latin-1");
    ASSERT_TRUE(wait_until(
        [&] { return w.status().last_error == "Datei lesen: stream did not contain valid UTF-8"; }, 6s));
    EXPECT_EQ(w.status().last_track, "Zweiter Titel");
    EXPECT_EQ(w.status().last_update_unix, second_update);

    // Blank text changes nothing, not even the error; a title again clears it, and an earlier title
    // that comes back is new again.
    write_file(file, " \n \r\n");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(w.status().last_error, "Datei lesen: stream did not contain valid UTF-8");
    write_file(file, "Erster Titel");
    ASSERT_TRUE(wait_until([&] { return !w.status().last_error.has_value(); }, 6s));
    EXPECT_EQ(w.titles(), (std::vector<std::string>{"Erster Titel", "Zweiter Titel", "Erster Titel"}));
}

TEST(NowPlayingFileWatcher, FormatsOnRealFilesAndRestartsOnlyOnAChangedMode) {
    Watched w;
    const fs::path file = w.dir.path / "tracklist.txt";
    write_file(file,
               "VirtualDJ History 2026/12/17\n------------------------------\n\n21:02 : Alpha - Eins\n"
               "21:05 : Beta - Zwei\r\n\r\n");
    w.set(FileMode{file.string(), FileFormat::VdjTracklist});
    ASSERT_TRUE(wait_until([&] { return w.status().last_track == "Beta - Zwei"; }, 10s));
    // The running watcher's stop flag, held here so its address cannot be reused by a new one.
    auto stop_flag = [&] {
        std::lock_guard lock(w.state->watcher_stop_mutex);
        return w.state->watcher_stop;
    };
    const auto first_flag = stop_flag();
    ASSERT_TRUE(first_flag);

    // The same mode again: the watcher runs on untouched. Another format: the old one is stopped and
    // a new one started.
    w.set(FileMode{file.string(), FileFormat::VdjTracklist});
    EXPECT_EQ(stop_flag(), first_flag);
    EXPECT_FALSE(first_flag->load());
    w.set(FileMode{file.string(), FileFormat::LastLine});
    EXPECT_TRUE(first_flag->load());
    EXPECT_NE(stop_flag(), first_flag);
    EXPECT_TRUE(w.status().running);
    ASSERT_TRUE(wait_until([&] { return w.status().last_track == "21:05 : Beta - Zwei"; }, 10s));
    EXPECT_EQ(w.status().mode_summary, "Datei: " + file.string() + " (last-line)");

    // Disabled: the watcher stops, the last title and its time stay.
    w.set(DisabledMode{});
    auto off = w.status();
    EXPECT_FALSE(off.running);
    EXPECT_EQ(off.mode_summary, "Aus");
    EXPECT_EQ(off.last_track, "21:05 : Beta - Zwei");
    EXPECT_TRUE(off.last_update_unix);
}

TEST(NowPlayingHttpWatcher, ThreeKindsErrorsAndClamping) {
    TempDir served;
    test::ScriptedServer server(kServerScript, {served.path.string()});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    write_file(served.path / "np.txt", "  Klartext - Titel \n");
    write_file(served.path / "np.json", R"({"now":"Schlüssel – Titel","artist":"Künstler","title":"Lied"})");

    auto poll = [&](std::string path, HttpFormat format) {
        return poll_now_playing(HttpMode{base + path, std::move(format), 1});
    };
    struct Case {
        std::string path;
        HttpFormat format;
        std::string title_or_error;
        bool ok;
    };
    const Case cases[] = {
        {"/file/np.txt", HttpPlainText{}, "Klartext - Titel", true},
        {"/file/np.json", HttpJsonKey{"now"}, "Schlüssel – Titel", true},
        {"/file/np.json", HttpJsonArtistTitle{"artist", "title", " / "}, "Künstler / Lied", true},
        {"/file/np.txt", HttpJsonKey{"now"}, "JSON-Parse: ", false},
        {"/file/missing", HttpPlainText{}, "HTTP-Request: The requested URL returned error: 404", false},
        {"/status/500", HttpPlainText{}, "HTTP-Request: The requested URL returned error: 500", false},
        {"/big/10485761", HttpPlainText{}, "Response-Read: Antwort größer als 10485760 Bytes", false},
    };
    for (const Case& c : cases) {
        auto got = poll(c.path, c.format);
        ASSERT_EQ(bool(got), c.ok) << c.path << ": " << (got ? *got : got.error());
        if (c.ok)
            EXPECT_EQ(*got, c.title_or_error) << c.path;
        else
            EXPECT_EQ(got.error().rfind(c.title_or_error, 0), 0u) << c.path << ": " << got.error();
    }
    auto whole = poll("/big/10485760", HttpPlainText{});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), 10485760u);

    // A server that takes the request and never answers: the poll gives up after its 5 s.
    auto start = std::chrono::steady_clock::now();
    auto stalled = poll("/stall", HttpPlainText{});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().rfind("HTTP-Request: Operation timed out after", 0), 0u) << stalled.error();
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 30s);

    // Interval 0 polls every second; above 60 every 60 s, the first poll at once.
    auto polls_of = [&](const std::string& path) {
        std::ifstream log(served.path / "requests.log");
        std::string line;
        int n = 0;
        while (std::getline(log, line)) n += line == path;
        return n;
    };
    Watched fast, slow;
    fast.set(HttpMode{base + "/file/np.txt?fast", HttpPlainText{}, 0});
    slow.set(HttpMode{base + "/file/np.txt?slow", HttpPlainText{}, 61});
    ASSERT_TRUE(wait_until([&] { return polls_of("/file/np.txt?fast") >= 3; }, 15s));
    EXPECT_EQ(polls_of("/file/np.txt?slow"), 1);
    EXPECT_EQ(slow.status().mode_summary, "HTTP: " + base + "/file/np.txt?slow alle 61s");
    EXPECT_EQ(fast.status().mode_summary, "HTTP: " + base + "/file/np.txt?fast alle 0s");
    EXPECT_EQ(fast.titles(), std::vector<std::string>{"Klartext - Titel"});

    // A failing URL keeps the watcher polling, with the error in the status; the stalled one too.
    Watched failing;
    failing.set(HttpMode{base + "/status/404", HttpPlainText{}, 0});
    ASSERT_TRUE(wait_until([&] { return polls_of("/status/404") >= 2; }, 15s));
    EXPECT_EQ(failing.status().last_error, "HTTP-Request: The requested URL returned error: 404");
    failing.set(HttpMode{base + "/stall", HttpPlainText{}, 0});
    ASSERT_TRUE(wait_until([&] { return polls_of("/stall") >= 3; }, 30s));
    EXPECT_TRUE(failing.status().running);
}

TEST(HttpClient, OnlyHttpAndHttpsAndNothingPlainWhenHttpsIsAsked) {
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        net::HttpGetRequest request;
        request.url = url;
        auto got = net::http_get(request);
        EXPECT_FALSE(got.ok) << url;
        EXPECT_EQ(got.failed_at, net::HttpStage::Request);
    }
    TempDir served;
    test::ScriptedServer server(kServerScript, {served.path.string()});
    write_file(served.path / "x", "x");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file/x";
    net::HttpGetRequest plain;
    plain.url = url;
    EXPECT_TRUE(net::http_get(plain).ok);
    net::HttpGetRequest https_only = plain;
    https_only.https_only = true;
    auto refused = net::http_get(https_only);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
}
