#include "common/text.h"

#include <gtest/gtest.h>

#include "common/sys_error.h"

using namespace velmora;

TEST(Text, UnicodeLowerCasing) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ÄÖÜ Studio", "äöü studio"},
        {"ΟΔΟΣ", "οδος"},  // final capital sigma becomes ς
        {"ΣΑΣ ΣΑ", "σας σα"},
        {"İstanbul", "i̇stanbul"},  // dotted capital I keeps its dot as a combining mark
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
    EXPECT_EQ(lossy_utf8("ok ä"), "ok ä");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // encoded surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                // overlong
    EXPECT_TRUE(is_valid_utf8("😀"));
}

TEST(Text, HelpersAndSystemErrorText) {
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(split("a,,b", ',').size(), 3u);
    EXPECT_EQ(strip_crlf("a\r\nb"), "ab");
    EXPECT_EQ(sys_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, ControlCharactersAreEscapedEverythingElseKept) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"A\r\n2099-01-01 forged", "A\\r\\n2099-01-01 forged"},
        {"tab\there", "tab\\there"},
        {"nul\0esc\x1b[31mbel\x07"
         "del\x7f"sv,
         "nul\\u0000esc\\u001b[31mbel\\u0007del\\u007f"},
        {"c1 \xC2\x85 \xC2\x9B end", "c1 \\u0085 \\u009b end"},        // NEL and CSI of the C1 range
        {"kept: \xC2\xA0 ü – 😀 \\ \"", "kept: \xC2\xA0 ü – 😀 \\ \""},  // no-break space, umlaut, dash, emoji
        {"cut \xC2", "cut \xC2"},                                      // a lone lead byte stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}
