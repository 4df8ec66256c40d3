// The shell's own logic without a display: embedded assets, application context, permission checks,
// page calls and the window icon.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/page_call.h"
#include "shell/url_permission.h"
#include "shell/webview_shell.h"
#include "shell/window_icon.h"

namespace velmora::shell {
namespace {

// Reads in binary so that the comparison with the embedded data is byte for byte. A file that
// can't be opened gives an empty string, not an error, so a caller should check for that before
// comparing.
std::string read_dist(const std::string& name) {
    std::ifstream in(std::string(VELMORA_DIST_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares the embedded copies with the files in VELMORA_DIST_DIR, so it fails when a source
// changed and the assets were not embedded again. Embedding another file means changing both the
// count and the list of names.
TEST(EmbeddedAssets, EveryFileDecompressesToTheCurrentSource) {
    const AssetSet set = embedded_asset_set();
    ASSERT_EQ(set.assets.size(), 2u);
    for (const char* name : {"index.html", "i18n.js"}) {
        SCOPED_TRACE(name);
        const EmbeddedAsset* asset = find_asset(set, std::string("/") + name);
        ASSERT_NE(asset, nullptr);
        const std::string source = read_dist(name);
        ASSERT_FALSE(source.empty());
        EXPECT_LT(asset->size, source.size() / 2) << "stored compressed";
        auto plain = decompress(*asset);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, source);
    }
    EXPECT_EQ(find_asset(set, "index.html"), nullptr) << "keys carry the leading slash";
    EXPECT_EQ(find_asset(set, "/missing.js"), nullptr);
}

TEST(EmbeddedAssets, DamagedDataDoesNotDecompress) {
    const EmbeddedAsset& real = *find_asset(embedded_asset_set(), "/i18n.js");
    std::string bytes(reinterpret_cast<const char*>(real.data), real.size);
    bytes.resize(bytes.size() / 2);
    // Keeps the real key and plain size, so the halved data is the only thing wrong. The asset
    // merely points into bytes, which therefore has to outlive it.
    const EmbeddedAsset cut{real.key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            real.plain_size};
    EXPECT_FALSE(decompress(cut).has_value());
}

// Works out the expected hash from the source file with GLib, independently of the code under
// test. The result has the form of a Content-Security-Policy source, with the single quotes as
// part of the text.
TEST(EmbeddedAssets, ScriptHashIsTheSha256OfTheTranslationModule) {
    const std::string source = read_dist("i18n.js");
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, source.data(), source.size());
    // Base64 of the digest bytes, from the hex text.
    std::string raw;
    // Two hex digits make one byte, so the 64 digits give the 32 raw bytes: "ff" becomes 255. The
    // policy form wants base64 of these bytes, not of the hex text.
    for (size_t i = 0; i < 64; i += 2)
        raw += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    const std::string expected = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    const AppContext ctx = build_app_context(embedded_asset_set());
    ASSERT_EQ(ctx.script_hashes.size(), 1u);
    EXPECT_EQ(ctx.script_hashes[0], expected);
    EXPECT_TRUE(ctx.inline_script_hashes.empty());
}

TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/i18n.js"), "text/javascript");
}

TEST(AppContext, DescribesTheProgramAndItsOneWindow) {
    const AppContext ctx = app_context(embedded_asset_set());
    EXPECT_EQ(ctx.product_name, "Velmora Studio");
    EXPECT_EQ(ctx.version, "0.1.8");
    // Folds the three parts into one number: 0 * 10000 + 1 * 100 + 8 = 108. A new version has to
    // change this line and the text above it together.
    EXPECT_EQ(ctx.semver.major * 10000 + ctx.semver.minor * 100 + ctx.semver.patch, 108u);
    EXPECT_EQ(ctx.description, "Velmora Studio — Desktop Encoder für Internet-Radio");
    EXPECT_EQ(ctx.package_name, "velmora-studio");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig& w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Velmora Studio");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 680);
    EXPECT_EQ(w.min_width, 720);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_TRUE(w.center);
    EXPECT_EQ(w.background.r, 0x0b);
    EXPECT_EQ(w.background.g, 0x0e);
    EXPECT_EQ(w.background.b, 0x14);
    EXPECT_EQ(w.background.a, 255);
    EXPECT_TRUE(ctx.content_security_policy.empty());
    // Checked by position, so adding or reordering injected scripts fails here even if each script
    // is still present.
    ASSERT_EQ(ctx.injected_scripts.size(), 3u);
    EXPECT_NE(ctx.injected_scripts[0].source.find("__SHELL__"), std::string::npos);
    EXPECT_NE(ctx.injected_scripts[1].source.find("pickFolder"), std::string::npos);
    EXPECT_NE(ctx.injected_scripts[2].source.find("openUrl"), std::string::npos);
}

// A call is allowed only if window, facility and operation match together. The refused rows
// include the same operations from another window, and unknown operations on facilities that
// window main may otherwise use.
TEST(AppContext, PermissionsBindTheFacilitiesToWindowMain) {
    const AppContext ctx = app_context(embedded_asset_set());
    struct Case {
        const char *window, *facility, *op;
        bool allowed;
    } cases[] = {
        {"main", "dialog", "open", true},       {"main", "dialog", "ask", true},
        {"main", "dialog", "message", true},    {"main", "opener", "open_url", true},
        {"other", "dialog", "open", false},     {"other", "opener", "open_url", false},
        {"main", "dialog", "delete", false},    {"main", "shell", "execute", false},
        {"main", "opener", "open_path", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_permitted(ctx, c.window, c.facility, c.op), c.allowed)
            << c.window << " " << c.facility << "." << c.op;
    }
}

// The scheme decides, whatever its case, and it has to match as a whole: "httpx" begins like
// "http" and is still refused. The program's own velmora: address is refused here as well,
// although navigation accepts it.
TEST(UrlPermission, OnlyWebMailAndTelephoneAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/a?b", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:dj@example.org", true},
        {"tel:+49301234", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"velmora://app/index.html", false},
        {"ftp://example.org", false},
        {"", false},
        {"data:text/html,x", false},
        {"httpx://example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
}

TEST(Navigation, OnlyTheEmbeddedPage) {
    EXPECT_TRUE(navigation_allowed("velmora://app/index.html"));
    EXPECT_TRUE(navigation_allowed("velmora://app/"));
    EXPECT_FALSE(navigation_allowed("velmora://other/index.html"));
    EXPECT_FALSE(navigation_allowed("https://example.org/"));
    EXPECT_FALSE(navigation_allowed("file:///home/user/dropped.html"));
    EXPECT_FALSE(navigation_allowed("about:blank"));
}

TEST(PageCall, ReadsEachOperation) {
    auto invoke = parse_page_request(R"({"op":"invoke","name":"version","args":{"a":1}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->op, PageOp::Invoke);
    EXPECT_EQ(invoke->name, "version");
    // The arguments are kept as a JSON value, so they are written back to text for the comparison.
    EXPECT_EQ(json::write_compact(invoke->args), R"({"a":1})");

    auto no_args = parse_page_request(R"({"op":"invoke","name":"get_levels"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(json::write_compact(no_args->args), "{}") << "a call without arguments sends an empty object";

    auto folder = parse_page_request(R"({"op":"pickFolder","title":"Ordner","defaultPath":"/tmp"})");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->op, PageOp::PickFolder);
    EXPECT_EQ(folder->title, "Ordner");
    EXPECT_EQ(folder->default_path, std::optional<std::string>("/tmp"));

    auto url = parse_page_request(R"({"op":"openUrl","url":"https://example.org"})");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->op, PageOp::OpenUrl);

    auto ask = parse_page_request(R"({"op":"confirm","text":"Löschen?"})");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->op, PageOp::Confirm);
    EXPECT_EQ(ask->text, "Löschen?");
}

// Covers empty text, JSON that is not an object, a missing or unknown op, a missing name or url, a
// name of the wrong type, and a repeated key. The last is refused outright instead of letting one
// of the two names win.
TEST(PageCall, RefusesMalformedCalls) {
    for (const char* bad : {"", "[]", "\"invoke\"", R"({"name":"version"})", R"({"op":"invoke"})",
                            R"({"op":"invoke","name":5})", R"({"op":"launch","name":"x"})",
                            R"({"op":"openUrl"})", R"({"op":"invoke","name":"a","name":"b"})"}) {
        EXPECT_FALSE(parse_page_request(bad)) << bad;
    }
}

// A successful command result is already JSON text and goes into the reply as it is, so {"x":1}
// stays an object. An error is plain text: it becomes a JSON string with its quotes escaped and
// its umlauts kept. reply_value takes a json::Value instead and does the writing itself.
TEST(PageCall, RepliesCarryTheValueOrThePlainErrorText) {
    EXPECT_EQ(reply_command({true, R"({"x":1})"}), R"({"ok":true,"value":{"x":1}})");
    EXPECT_EQ(reply_command({true, "null"}), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_command({false, "Capture läuft nicht \"jetzt\""}),
              R"({"ok":false,"error":"Capture läuft nicht \"jetzt\""})");
    EXPECT_EQ(reply_value(json::Value("/home/a b")), R"({"ok":true,"value":"/home/a b"})");
}

TEST(WindowIcon, RoundedBlueToVioletSquareWithAWhiteSymbol) {
    const auto px = draw_window_icon();
    // 32 * 32 pixels of four bytes each.
    ASSERT_EQ(px.size(), 4096u);
    // Rows lie one after another from the top, so with 32 pixels a row at(10, 22) begins at byte
    // (22 * 32 + 10) * 4 = 2856. Index 0 is red, 1 green, 2 blue and 3 alpha. The pointer leads
    // into px and is valid only as long as that is.
    auto at = [&](int x, int y) { return &px[(y * kWindowIconSize + x) * 4]; };
    EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner is transparent";
    EXPECT_EQ(at(31, 31)[3], 0);
    EXPECT_EQ(at(16, 1)[3], 255) << "edge middle is opaque";
    // Upper left is blue, lower right violet: red rises, green falls along the diagonal.
    EXPECT_LT(at(4, 4)[0], at(27, 27)[0]);
    // Only the direction of the change is compared, so the exact shades can be adjusted without
    // touching the test. Both points lie four pixels in from their corners, clear of the
    // transparent rounding.
    EXPECT_GT(at(4, 4)[1], at(27, 27)[1]);
    // The dot of the symbol is white.
    const uint8_t* dot = at(10, 22);
    // A threshold just below 255 leaves room for slight blending with the background.
    EXPECT_GT(dot[0], 240);
    EXPECT_GT(dot[1], 240);
    EXPECT_GT(dot[2], 240);
}

}  // namespace
}  // namespace velmora::shell
