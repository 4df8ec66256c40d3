/*
 * Checks the text helpers on UTF-8 input, where one character may take several bytes.
 */
#include "streaming/stream_text.h"

#include <gtest/gtest.h>

namespace velmora::streaming {
namespace {

TEST(StreamText, TrimRemovesUnicodeWhiteSpaceButNotTheByteOrderMark) {
    EXPECT_EQ(trim_white_space("\u00a0\t icecast2 \u2003\u3000\r\n"), "icecast2");
    EXPECT_EQ(trim_white_space("\ufeffx "), "\ufeffx");
    EXPECT_EQ(trim_white_space(" \u0085 "), "");
    EXPECT_EQ(trim_white_space("é"), "é");
}

TEST(StreamText, TakeCharsCountsCharactersNotBytes) {
    // Each umlaut takes two bytes in UTF-8, so a cut after two bytes would leave only the first
    // one.
    EXPECT_EQ(take_chars("äöü", 2), "äö");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    EXPECT_EQ(take_chars(std::string(500, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(normalise_protocol(" ShoutCast2 "), "shoutcast2");
}

}  // namespace
}  // namespace velmora::streaming
