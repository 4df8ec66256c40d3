// The release feed: its signature over the exact bytes, its reading, version order, and what
// check_update makes of the service's error texts.
#include <gtest/gtest.h>

#include "core/update/digest.h"
#include "core/update/release_feed.h"
#include "core/update_commands.h"

namespace velmora::update {
namespace {

// 64 lower-case hex digits have the form of a SHA-256, which is what the parser checks; no package
// is hashed in these tests.
const std::string kSha(64, 'a');

// Builds one release object. The text in extra lands after the closed "full" object, so it has to
// start with a comma: R"(,"notes":null)" yields {"version":...,"full":{...},"notes":null}.
std::string release_json(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","full":{"url":"p.tar.zst","size":10,"sha256":")" + kSha +
           "\"}" + extra + "}";
}

TEST(FeedSignature, AcceptsOnlyTheExactBytesSignedByTheKey) {
    const KeyPairHex key = generate_key_pair();
    const KeyPairHex other = generate_key_pair();
    const std::string feed = R"({"releases":[]})";
    auto sig = sign_bytes(feed, key.seed);
    ASSERT_TRUE(sig) << sig.error();
    // The line break stands for the one at the end of a signature kept as a text file;
    // verification has to tolerate it.
    EXPECT_TRUE(verify_signature(feed, *sig + "\n", key.public_key));

    std::string flipped = feed;
    // Index 3 is the first 'e' of "releases"; flipping its lowest bit makes it 'd', so the length
    // stays the same and one bit differs.
    flipped[3] ^= 1;
    EXPECT_FALSE(verify_signature(flipped, *sig, key.public_key));
    EXPECT_FALSE(verify_signature(feed + " ", *sig, key.public_key));
    EXPECT_FALSE(verify_signature(feed, *sig, other.public_key));
    auto other_sig = sign_bytes(feed, other.seed);
    EXPECT_FALSE(verify_signature(feed, *other_sig, key.public_key));
    EXPECT_FALSE(verify_signature(feed, "", key.public_key));
    // Two hex digits are one byte, so this signature is one byte short. The next one has the full
    // 128 characters, but none of them is a hex digit.
    EXPECT_FALSE(verify_signature(feed, sig->substr(2), key.public_key));
    EXPECT_FALSE(verify_signature(feed, std::string(128, 'z'), key.public_key));
}

TEST(FeedSignature, KnownVectorOfTheStandardScheme) {
    // RFC 8032, test 2: one byte 0x72 signed with a known seed. Keys made elsewhere (openssl) sign and
    // verify alike.
    const std::string seed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
    const std::string pk = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string expected =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    // This signature scheme is deterministic: the same seed and message give the same 64 bytes
    // each time, so the result can be compared with a fixed text. That would not work with a
    // scheme that draws a random value for each signature.
    auto sig = sign_bytes("\x72", seed);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, expected);
    EXPECT_TRUE(verify_signature("\x72", expected, pk));
}

TEST(ReleaseFeed, ReadsReleasesWithNotesAndDeltas) {
    const std::string text =
        R"({"releases":[)" + release_json("1.0.0") + "," +
        release_json("1.2.0", R"(,"notes":"## Neu","deltas":[{"from":"1.0.0","url":"d","size":3,"sha256":")" +
                                  kSha + "\"}]") +
        "," + release_json("1.10.0", R"(,"notes":null)") + "]}";
    auto feed = parse_release_feed(text);
    ASSERT_TRUE(feed) << feed.error();
    ASSERT_EQ(feed->releases.size(), 3u);
    EXPECT_EQ(feed->releases[1].notes, "## Neu");
    ASSERT_EQ(feed->releases[1].deltas.size(), 1u);
    EXPECT_EQ(feed->releases[1].deltas[0].from, "1.0.0");
    EXPECT_EQ(feed->releases[1].deltas[0].package.size, 3u);
    // A null for the notes is accepted and reads as empty text, whereas a number is refused in
    // RefusesBrokenFeeds.
    EXPECT_EQ(feed->releases[2].notes, "");

    // The newest by number, not by text or by position.
    auto newest = newest_release_after(*feed, "1.0.0");
    // Compared as text, "1.10.0" would sort before "1.2.0" and the wrong release would win.
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "1.10.0");
    // The search is strict: a program already at the newest version, or ahead of the whole feed as
    // with 2.0, is offered nothing.
    EXPECT_FALSE(newest_release_after(*feed, "1.10.0"));
    EXPECT_FALSE(newest_release_after(*feed, "2.0"));
    // A delta is found by the exact version it starts from. There is none from 1.1.0, although
    // that lies between 1.0.0 and 1.2.0.
    ASSERT_TRUE(delta_from(feed->releases[1], "1.0.0"));
    EXPECT_FALSE(delta_from(feed->releases[1], "1.1.0"));

    // What the release tool writes reads back the same.
    auto again = parse_release_feed(json::write_compact(to_json(*feed)));
    ASSERT_TRUE(again);
    // Comparing the written texts covers all that to_json writes, including nested deltas, without
    // a check for each field.
    EXPECT_EQ(json::write_compact(to_json(*again)), json::write_compact(to_json(*feed)));
}

TEST(ReleaseFeed, RefusesBrokenFeeds) {
    // One bad entry refuses the whole feed instead of being skipped. The rows go from broken JSON
    // and wrong container types to single fields: a missing or non-numeric version, a size that is
    // zero, negative or fractional, a hash that is too short or in capitals, a missing full
    // package, notes that are no text, and deltas lacking their start version or their hash.
    const std::vector<std::string> broken = {
        "",
        "{\"releases\":[",
        "[]",
        "{}",
        R"({"releases":{}})",
        R"({"releases":[1]})",
        R"({"releases":[{"full":{"url":"p","size":1,"sha256":")" + kSha + "\"}}]}",
        "{\"releases\":[" + release_json("1.x") + "]}",
        "{\"releases\":[" + release_json("-1") + "]}",
        "{\"releases\":[" + release_json("1..2") + "]}",
        R"({"releases":[{"version":"1.0","full":{"url":"p","size":0,"sha256":")" + kSha + "\"}}]}",
        R"({"releases":[{"version":"1.0","full":{"url":"p","size":-5,"sha256":")" + kSha + "\"}}]}",
        R"({"releases":[{"version":"1.0","full":{"url":"p","size":1.5,"sha256":")" + kSha + "\"}}]}",
        R"({"releases":[{"version":"1.0","full":{"url":"p","size":1,"sha256":"abc"}}]})",
        R"({"releases":[{"version":"1.0","full":{"url":"p","size":1,"sha256":")" + std::string(64, 'A') +
            "\"}}]}",
        R"({"releases":[{"version":"1.0"}]})",
        "{\"releases\":[" + release_json("1.0", R"(,"notes":5)") + "]}",
        "{\"releases\":[" +
            release_json("1.0", R"(,"deltas":[{"url":"d","size":1,"sha256":")" + kSha + "\"}]") + "]}",
        "{\"releases\":[" + release_json("1.0", R"(,"deltas":[{"from":"0.9","url":"d","size":1}])") + "]}",
    };
    for (const std::string& text : broken) EXPECT_FALSE(parse_release_feed(text)) << text;
}

TEST(ReleaseFeed, VersionsCompareAsNumbers) {
    // Missing trailing parts count as zero, so "1.0" equals "1.0.0" and "1.2" is older than
    // "1.2.1".
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"1.0.9", "1.0.10", -1}, {"2.0", "1.99.99", 1}, {"1.0", "1.0.0", 0},
                 {"0.1.8", "0.1.8", 0},   {"1.2", "1.2.1", -1},  {"10.0", "9.9", 1}};
    for (const Case& c : cases) {
        const int got = compare_versions(c.a, c.b);
        // Just the sign of the result matters, so it is reduced to -1, 0 or 1 first: a result of 5
        // becomes 1 - 0 = 1, and -5 becomes 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ReleaseFeed, PackageAddressesResolveAgainstTheFeedFolder) {
    // The folder ends in a slash, and a relative address is appended to it. An address starting
    // with a slash replaces the whole path and keeps scheme and host, so "releases" disappears
    // from the second result.
    const std::string folder = "https://dl.example/releases/";
    EXPECT_EQ(resolve_package_url(folder, "1.2/p.tar.zst"), "https://dl.example/releases/1.2/p.tar.zst");
    EXPECT_EQ(resolve_package_url(folder, "/mirror/p.tar.zst"), "https://dl.example/mirror/p.tar.zst");
    EXPECT_EQ(resolve_package_url(folder, "https://cdn.example/p"), "https://cdn.example/p");
    // Left as it is: the download itself refuses anything but https.
    EXPECT_EQ(resolve_package_url(folder, "http://cdn.example/p"), "http://cdn.example/p");
}

}  // namespace
}  // namespace velmora::update

namespace velmora {
namespace {

// The status is derived from the error text alone, whatever its case: "COULD NOT CONNECT" and
// "Failed To Fetch" count as well. A rejected signature or an HTTP 500 must stay an error, or a
// real problem would look like a feed that simply is not there.
TEST(CheckUpdateStatus, ErrorTextsOfAMissingFeedOrServerAreNoFeed) {
    struct Case {
        const char* text;
        const char* status;
    } cases[] = {
        {"https://localhost/releases/feed.json: HTTP 404 (not found)", "no_feed"},
        {"COULD NOT CONNECT to https://localhost:1/releases/feed.json: Connection refused", "no_feed"},
        {"Release Not Found", "no_feed"},
        {"Failed To Fetch feed", "no_feed"},
        {"Release-Feed abgelehnt: Signatur passt nicht", "error"},
        {"https://localhost/releases/feed.json: HTTP 500", "error"},
    };
    for (const Case& c : cases) {
        UpdateStatus s = status_for_check_error(c.text);
        EXPECT_EQ(s.status, c.status) << c.text;
        // The original text is passed on unchanged for both statuses, so "no_feed" still carries
        // its cause.
        EXPECT_EQ(s.error, c.text);
        // The function receives nothing but the text, so the version comes from the program itself
        // and this literal has to match it.
        EXPECT_EQ(s.current_version, "0.1.8");
        EXPECT_FALSE(s.available_version);
        EXPECT_FALSE(s.release_notes);
    }
}

}  // namespace
}  // namespace velmora
