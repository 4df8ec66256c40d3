// The store's records: reading, the case-insensitive name rules and the file layout.
#include "core/profiles.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/profile_file.h"
#include "support/sample_profile.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::sample_profile;

// Keeps the order of the list, so comparisons also show where a profile stands.
std::vector<std::string> names(const std::vector<StreamProfile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
}

Result<StreamProfile> read_profile_text(std::string_view text) {
    auto parsed = json::parse(text);
    // ASSERT needs a function that returns nothing, so a parse fault is recorded here but does not
    // end the function. The text therefore has to be valid JSON; the faults under test lie in its
    // content.
    EXPECT_TRUE(parsed.value) << parsed.error;
    return read_stream_profile(*parsed.value);
}

TEST(StreamProfileReader, DefaultsAndFaults) {
    // Has just the required fields, with empty strings and a bitrate of 0 accepted as values, and
    // one unknown key that is skipped. The delay becomes 3 when it is missing.
    auto minimal = read_profile_text(
        R"({"name":"a","protocol":"p","server_url":"u","mount":"m","source_password":"s","bitrate":0,
            "station_name":"","genre":"","unknown":[1,2]})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->reconnect_delay_secs, 3u);
    EXPECT_EQ(minimal->api_key, "");
    EXPECT_EQ(minimal->shoutcast_sid, std::nullopt);

    // The largest u32, 4294967295, is still read. A delay of 0 is kept and not replaced by the
    // default of 3.
    auto sid0 = read_profile_text(
        R"({"name":"a","protocol":"p","server_url":"u","mount":"m","source_password":"s","bitrate":4294967295,
            "station_name":"","genre":"","shoutcast_sid":0,"reconnect_delay_secs":0,"api_key":"k"})");
    ASSERT_TRUE(sid0) << sid0.error();
    EXPECT_EQ(sid0->shoutcast_sid, 0u);
    EXPECT_EQ(sid0->bitrate, 4294967295u);
    EXPECT_EQ(sid0->reconnect_delay_secs, 0u);

    // The fields common to the faulty texts, without braces, so that each case can add its own and
    // close the object.
    const std::string base =
        R"("name":"a","protocol":"p","server_url":"u","mount":"m","source_password":"s",)";
    // 128.0 is the wrong type, while -1 and 4294967296 are integers out of range and get a
    // different message. An API key of null fails although a missing one is allowed, so null does
    // not mean absent here.
    const std::pair<std::string, std::string> faults[] = {
        {"{" + base + R"("bitrate":128,"genre":""})", "missing field `station_name`"},
        {"{" + base + R"("bitrate":128.0,"station_name":"","genre":""})",
         "invalid type: floating point `128.0`, expected u32"},
        {"{" + base + R"("bitrate":-1,"station_name":"","genre":""})",
         "invalid value: integer `-1`, expected u32"},
        {"{" + base + R"("bitrate":4294967296,"station_name":"","genre":""})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{" + base + R"("bitrate":128,"station_name":null,"genre":""})",
         "invalid type: null, expected a string"},
        {"{" + base + R"("bitrate":128,"station_name":"","genre":"","api_key":null})",
         "invalid type: null, expected a string"},
        {R"("Main")", R"(invalid type: string "Main", expected struct StreamProfile)"},
    };
    for (const auto& [text, message] : faults) {
        auto r = read_profile_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

TEST(AppSettingsReader, MissingKeysAreNullAndWrongKindsFail) {
    // An object without keys is valid and gives the defaults, but null in place of the object is
    // an error.
    auto empty = read_app_settings(json::Object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, AppSettings{});
    auto wrong = read_app_settings(json::Value(nullptr));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid type: null, expected struct AppSettings");
    auto number = read_app_settings(json::Object().set("recording_dir", 5));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: integer `5`, expected a string");
}

TEST(UpsertProfile, MatchesNamesAfterFullUnicodeLowerCasing) {
    struct Case {
        const char* label;
        std::vector<std::string> before;
        std::string upserted;
        std::vector<std::string> after;
        size_t replaced_at;  // position of the new profile
    };
    // A match is replaced where it stands and keeps the list's order; without one the profile goes
    // to the end. Greek needs care: ΟΔΟΣ becomes οδος with the final form of sigma, but in ΟΔΟΣX a
    // letter follows, so the ordinary σ is right. With "A" and "a" in the list, upserting "a"
    // replaces the first and leaves the second alone.
    const Case cases[] = {
        {"ASCII case", {"x", "test", "y"}, "Test", {"x", "Test", "y"}, 1},
        {"umlaut", {"äther"}, "ÄTHER", {"ÄTHER"}, 0},
        {"final sigma", {"οδος"}, "ΟΔΟΣ", {"ΟΔΟΣ"}, 0},
        {"sigma inside a word is not final", {"οδοσx"}, "ΟΔΟΣX", {"ΟΔΟΣX"}, 0},
        {"hand-edited duplicates: first only", {"A", "a"}, "a", {"a", "a"}, 0},
        {"no match appends", {"one"}, "two", {"one", "two"}, 1},
        {"blanks are part of the name", {"main"}, " main", {"main", " main"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<StreamProfile> list;
        for (const auto& n : c.before) list.push_back(sample_profile(n, "old"));
        upsert_profile(list, sample_profile(c.upserted, "new"));
        EXPECT_EQ(names(list), c.after);
        // The names cannot always tell which entry was replaced: in the duplicates case both are
        // "a" afterwards. The password "new" marks the right one.
        EXPECT_EQ(list[c.replaced_at].source_password, "new");
    }
}

TEST(RemoveProfile, RemovesEveryMatchAndClearsMatchingLastUsed) {
    ProfileStore store;
    for (const char* n : {"A", "b", "a", "Äh"}) store.profiles.push_back(sample_profile(n));
    store.last_used = "äH";
    // Takes out both "A" and "a", unlike an upsert, which changes the first match only.
    remove_profile(store, "a");
    EXPECT_EQ(names(store.profiles), (std::vector<std::string>{"b", "Äh"}));
    EXPECT_EQ(store.last_used, "äH") << "last_used is cleared only when it matches";
    // "ÄH" matches the profile "Äh" and the last used name "äH", though the three are spelled
    // differently. Clearing the name keeps it from pointing to a profile that is gone.
    remove_profile(store, "ÄH");
    EXPECT_EQ(names(store.profiles), std::vector<std::string>{"b"});
    EXPECT_EQ(store.last_used, std::nullopt);
    // A name that is not in the list changes nothing and is no error.
    remove_profile(store, "nothing");
    EXPECT_EQ(names(store.profiles), std::vector<std::string>{"b"});
}

// Sealed secrets differ at every save; the layout around them is fixed.
std::string with_secrets_masked(const std::string& text) {
    // Matches the prefix, at least one base64 character and the padding, all within quotes. A
    // secret written in plain text does not match, stays visible and makes the comparison fail.
    static const std::regex sealed("\"velmora-secret:v1:[A-Za-z0-9+/]+=*\"");
    return std::regex_replace(text, sealed, "\"<sealed>\"");
}

TEST(ProfilesFile, LayoutIsTwoSpaceIndentedWithoutFinalNewline) {
    // Sealing uses the key file, so a test that only produces text needs a temporary home too.
    testing::TempHome home;
    auto empty = serialize_profiles(ProfileStore{});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty,
              "{\n"
              "  \"profiles\": [],\n"
              "  \"last_used\": null,\n"
              "  \"settings\": {\n"
              "    \"last_audio_source\": null,\n"
              "    \"recording_dir\": null,\n"
              "    \"last_seen_changelog_version\": null\n"
              "  }\n"
              "}");

    ProfileStore store;
    // The quotes, the backslash and the tab in the names have to be escaped, while the umlaut is
    // written as it is.
    store.profiles.push_back(sample_profile("Büro \"Nord\"", "hackme"));
    store.profiles.back().shoutcast_sid = 2;
    store.profiles.back().api_key = "key-123";
    // Its password is empty, and the expected text shows a sealed value all the same: an empty
    // secret is not written as an empty string.
    store.profiles.push_back(sample_profile("Zweit\\Stream\t", ""));
    store.last_used = "Büro \"Nord\"";
    store.settings.recording_dir = "/home/u/Aufnahmen";
    auto text = serialize_profiles(store);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find("hackme"), std::string::npos);
    EXPECT_EQ(text->find("key-123"), std::string::npos);
    // Compares the entire text, so the order of the keys, the indentation and the missing line
    // break at the end are all fixed by it.
    EXPECT_EQ(with_secrets_masked(*text),
              "{\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"name\": \"Büro \\\"Nord\\\"\",\n"
              "      \"protocol\": \"icecast2\",\n"
              "      \"server_url\": \"http://radio.example:8000\",\n"
              "      \"mount\": \"/live\",\n"
              "      \"source_password\": \"<sealed>\",\n"
              "      \"bitrate\": 128,\n"
              "      \"station_name\": \"Station\",\n"
              "      \"genre\": \"Jazz\",\n"
              "      \"reconnect_delay_secs\": 3,\n"
              "      \"api_key\": \"<sealed>\",\n"
              "      \"shoutcast_sid\": 2\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Zweit\\\\Stream\\t\",\n"
              "      \"protocol\": \"icecast2\",\n"
              "      \"server_url\": \"http://radio.example:8000\",\n"
              "      \"mount\": \"/live\",\n"
              "      \"source_password\": \"<sealed>\",\n"
              "      \"bitrate\": 128,\n"
              "      \"station_name\": \"Station\",\n"
              "      \"genre\": \"Jazz\",\n"
              "      \"reconnect_delay_secs\": 3,\n"
              "      \"api_key\": \"<sealed>\",\n"
              "      \"shoutcast_sid\": null\n"
              "    }\n"
              "  ],\n"
              "  \"last_used\": \"Büro \\\"Nord\\\"\",\n"
              "  \"settings\": {\n"
              "    \"last_audio_source\": null,\n"
              "    \"recording_dir\": \"/home/u/Aufnahmen\",\n"
              "    \"last_seen_changelog_version\": null\n"
              "  }\n"
              "}");
}

}  // namespace
}  // namespace velmora
