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
