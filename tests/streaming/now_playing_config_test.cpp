#include "streaming/now_playing_config.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// A configuration text around one mode value.
std::string with_mode(std::string_view mode) { return "{\"mode\":" + std::string(mode) + "}"; }

}  // namespace

TEST(NowPlayingConfigRead, EveryModeAndKindByNameNumberAndPosition) {
    struct Case {
        std::string text;
        std::string compact;  // what the writer makes of it
    };
    const std::string file_plain =
        R"({"mode":{"mode":"file","path":"/np.txt","format":{"kind":"plain_text"}}})";
    const std::string file_last =
        R"({"mode":{"mode":"file","path":"/np.txt","format":{"kind":"last_line"}}})";
    const std::string file_vdj =
        R"({"mode":{"mode":"file","path":"/np.txt","format":{"kind":"vdj_tracklist"}}})";
    const std::string http_plain =
        R"({"mode":{"mode":"http","url":"http://r/np","format":{"kind":"plain_text"},"interval_secs":5}})";
    const std::string http_key =
        R"({"mode":{"mode":"http","url":"http://r/np","format":{"kind":"json_key","key":"now"},"interval_secs":0}})";
    const std::string http_artist =
        R"({"mode":{"mode":"http","url":"http://r/np","format":{"kind":"json_artist_title","artist_key":"a",)"
        R"("title_key":"t","separator":" – "},"interval_secs":4294967295}})";
    const Case cases[] = {
        {R"({"mode":{"mode":"disabled"}})", R"({"mode":{"mode":"disabled"}})"},
        {file_plain, file_plain},
        {file_last, file_last},
        {file_vdj, file_vdj},
        {with_mode(R"({"mode":"file","path":"/np.txt","format":{"kind":0}})"), file_plain},
        {with_mode(R"({"mode":"file","path":"/np.txt","format":{"kind":1}})"), file_last},
        {with_mode(R"({"mode":"file","path":"/np.txt","format":{"kind":2}})"), file_vdj},
        {http_plain, http_plain},
        {http_key, http_key},
        {http_artist, http_artist},
        {with_mode(R"({"interval_secs":5,"format":{"kind":0},"url":"http://r/np","mode":"http"})"),
         http_plain},
        {with_mode(
             R"({"mode":"http","url":"http://r/np","format":{"key":"now","kind":1},"interval_secs":0})"),
         http_key},
        {with_mode(
             R"({"mode":"http","url":"http://r/np","format":{"kind":2,"artist_key":"a","title_key":"t",)"
             R"("separator":" – "},"interval_secs":4294967295})"),
         http_artist},
        // Positional forms: the configuration as a one-element array, tagged records tag first.
        {R"([["disabled"]])", R"({"mode":{"mode":"disabled"}})"},
        {R"([["file","/np.txt",["last_line"]]])", file_last},
        {R"({"mode":["file","/np.txt",[2]]})", file_vdj},
        {R"({"mode":["http","http://r/np",["json_key","now"],0]})", http_key},
        {R"({"mode":["http","http://r/np",[2,"a","t"," – "],4294967295]})", http_artist},
        // Unknown keys are skipped at every level, repeated ones too; a disabled mode takes any keys.
        {R"({"x":1,"mode":{"mode":"file","url":"u","interval_secs":"no","path":"/np.txt",)"
         R"("format":{"y":[1],"kind":"plain_text","y":null}},"x":{"mode":3}})",
         file_plain},
        {with_mode(R"({"mode":"disabled","path":"/np.txt","format":{"kind":"plain_text"},"path":7})"),
         R"({"mode":{"mode":"disabled"}})"},
    };
    for (const Case& c : cases) {
        auto read = parse_now_playing_config(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(now_playing_config_to_json(*read), c.compact) << c.text;
        // Both writers give text that reads back as the same configuration.
        for (const std::string& written :
             {now_playing_config_to_json(*read), now_playing_config_to_pretty_json(*read)}) {
            auto again = parse_now_playing_config(written);
            ASSERT_TRUE(again) << written;
            EXPECT_TRUE(now_playing_mode_equals(again->mode, read->mode)) << written;
        }
    }
}

TEST(NowPlayingConfigRead, FaultsNameTheFirstProblem) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string file_start = R"({"mode":"file","path":"/np.txt","format":)";
    const std::string http_start = R"({"mode":"http","url":"http://r/np","format":{"kind":"plain_text"},)";
    const Case cases[] = {
        {"{}", "missing field `mode`"},
        {R"({"mode":{}})", "missing field `mode`"},
        {R"({"mode":[]})", "missing field `mode`"},
        {R"({"mode":"file"})",
         "invalid type: string \"file\", expected internally tagged enum NowPlayingMode"},
        {"null", "invalid type: unit value, expected struct NowPlayingConfig"},
        {"5", "invalid type: integer `5`, expected struct NowPlayingConfig"},
        {with_mode(R"({"mode":"http","url":"http://r/np","format":{"kind":"plain_text"}})"),
         "missing field `interval_secs`"},
        {with_mode(R"({"mode":"http","format":{"kind":"plain_text"}})"), "missing field `url`"},
        {with_mode(R"({"mode":"http","url":"u","format":{"kind":"json_key"},"interval_secs":1})"),
         "missing field `key`"},
        {with_mode(R"({"mode":"http","url":"u","format":{"kind":"json_artist_title","artist_key":"a",)"
                   R"("title_key":"t"},"interval_secs":1})"),
         "missing field `separator`"},
        {with_mode(R"({"mode":"file","path":"/np.txt","format":{}})"), "missing field `kind`"},
        {with_mode(http_start + R"("interval_secs":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {with_mode(http_start + R"("interval_secs":-1})"), "invalid value: integer `-1`, expected u32"},
        {with_mode(http_start + R"("interval_secs":5.0})"),
         "invalid type: floating point `5.0`, expected u32"},
        {with_mode(http_start + R"("interval_secs":"5"})"), "invalid type: string \"5\", expected u32"},
        {with_mode(http_start + R"("interval_secs":null})"), "invalid type: unit value, expected u32"},
        {with_mode(R"({"mode":"File"})"),
         "unknown variant `File`, expected one of `disabled`, `file`, `http`"},
        {with_mode(file_start + R"({"kind":"Plain_text"}})"),
         "unknown variant `Plain_text`, expected one of `plain_text`, `last_line`, `vdj_tracklist`"},
        {with_mode(file_start + R"({"kind":3}})"),
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {with_mode(file_start + R"({"kind":-1}})"),
         "invalid type: integer `-1`, expected variant identifier"},
        {with_mode(file_start + R"("plain_text"})"),
         "invalid type: string \"plain_text\", expected internally tagged enum FileFormat"},
        {with_mode(R"({"mode":"http","url":"u","format":{"kind":true},"interval_secs":1})"),
         "invalid type: boolean `true`, expected variant identifier"},
        {with_mode(R"({"mode":1})"), "invalid type: integer `1`, expected variant identifier"},
        {with_mode(R"({"mode":"file","path":5,"format":{"kind":0}})"),
         "invalid type: integer `5`, expected a string"},
        // A key the record reads may stand only once.
        {R"({"mode":{"mode":"disabled"},"mode":{"mode":"disabled"}})", "duplicate field `mode`"},
        {with_mode(R"({"mode":"disabled","mode":"disabled"})"), "duplicate field `mode`"},
        {with_mode(R"({"mode":"file","path":"/a","path":"/b","format":{"kind":0}})"),
         "duplicate field `path`"},
        {with_mode(file_start + R"({"kind":0,"kind":0}})"), "duplicate field `kind`"},
        // Positional forms with too few or too many values.
        {"[]", "invalid length 0, expected struct NowPlayingConfig with 1 element"},
        {R"([["disabled"],1])", "invalid length 2, expected fewer elements in array"},
        {R"([["disabled",1]])", "invalid length 1, expected 0 elements in sequence"},
        {R"([["file","/np.txt"]])",
         "invalid length 1, expected struct variant NowPlayingMode::File with 2 elements"},
        {R"([["http","u",[0]]])",
         "invalid length 2, expected struct variant NowPlayingMode::Http with 3 elements"},
        {R"([["http","u",["json_key"],1]])",
         "invalid length 0, expected struct variant HttpFormat::JsonKey with 1 element"},
        {R"([["http","u",["json_key","k","x"],1]])", "invalid length 2, expected 1 element in sequence"},
        {R"([["http","u",[2,"a"],1]])",
         "invalid length 1, expected struct variant HttpFormat::JsonArtistTitle with 3 elements"},
        {R"([["file","/np.txt",[0],9]])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const Case& c : cases) {
        auto read = parse_now_playing_config(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(NowPlayingConfigRead, OnlyOneJsonValueWithWhiteSpaceAround) {
    const std::string good = R"({"mode":{"mode":"disabled"}})";
    EXPECT_TRUE(parse_now_playing_config(" \t\r\n" + good + "\n\n"));
    EXPECT_FALSE(parse_now_playing_config("\xEF\xBB\xBF" + good));
    EXPECT_FALSE(parse_now_playing_config(good + " x"));
    EXPECT_FALSE(parse_now_playing_config(good + good));
    EXPECT_FALSE(parse_now_playing_config(""));
}

TEST(NowPlayingConfigWrite, CompactAndIndentedBytes) {
    EXPECT_EQ(now_playing_config_to_pretty_json({}), "{\n  \"mode\": {\n    \"mode\": \"disabled\"\n  }\n}");
    EXPECT_EQ(now_playing_config_to_json({}), R"({"mode":{"mode":"disabled"}})");

    NowPlayingConfig http{
        HttpMode{"http://r/np?a=\"1\"", HttpJsonArtistTitle{"künstler", "t\\", "\t–\n"}, 7}};
    EXPECT_EQ(now_playing_config_to_pretty_json(http),
              "{\n"
              "  \"mode\": {\n"
              "    \"mode\": \"http\",\n"
              "    \"url\": \"http://r/np?a=\\\"1\\\"\",\n"
              "    \"format\": {\n"
              "      \"kind\": \"json_artist_title\",\n"
              "      \"artist_key\": \"künstler\",\n"
              "      \"title_key\": \"t\\\\\",\n"
              "      \"separator\": \"\\t–\\n\"\n"
              "    },\n"
              "    \"interval_secs\": 7\n"
              "  }\n"
              "}");
    EXPECT_EQ(now_playing_config_to_json(http),
              R"({"mode":{"mode":"http","url":"http://r/np?a=\"1\"","format":{"kind":"json_artist_title",)"
              R"("artist_key":"künstler","title_key":"t\\","separator":"\t–\n"},"interval_secs":7}})");
}

TEST(NowPlayingConfigEquality, DecidesWhetherTheWatcherRestarts) {
    const NowPlayingMode file{FileMode{"/np.txt", FileFormat::PlainText}};
    const NowPlayingMode http{HttpMode{"http://r/np", HttpJsonArtistTitle{"a", "t", " - "}, 5}};
    struct Case {
        NowPlayingMode a, b;
        bool equal;
    };
    const Case cases[] = {
        {DisabledMode{}, DisabledMode{}, true},
        {file, file, true},
        {http, http, true},
        {file, NowPlayingMode(FileMode{"/np.txt", FileFormat::LastLine}), false},
        {file, NowPlayingMode(FileMode{"/NP.txt", FileFormat::PlainText}), false},
        {file, NowPlayingMode(FileMode{"/np.txt ", FileFormat::PlainText}), false},
        {http, NowPlayingMode(HttpMode{"http://r/np", HttpJsonArtistTitle{"a", "t", " - "}, 6}), false},
        {http, NowPlayingMode(HttpMode{"http://r/np", HttpJsonArtistTitle{"a", "t", "-"}, 5}), false},
        {http, NowPlayingMode(HttpMode{"http://r/np", HttpJsonKey{"a"}, 5}), false},
        {NowPlayingMode(HttpMode{"u", HttpJsonKey{"a"}, 5}),
         NowPlayingMode(HttpMode{"u", HttpJsonKey{"b"}, 5}), false},
        {DisabledMode{}, file, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(now_playing_mode_equals(c.a, c.b), c.equal);
        EXPECT_EQ(now_playing_mode_equals(c.b, c.a), c.equal);
    }
}
