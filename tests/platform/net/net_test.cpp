/*
 * Checks the small network helpers by exact results: port texts, Base64 in both directions, and
 * the order and text form of resolved addresses. The failure cases compare the whole error text,
 * so a reworded message fails here just as a wrong decision does. Only the last test leaves pure
 * text handling: it resolves numeric hosts and tries one connection to the loopback address.
 */
#include <gtest/gtest.h>

#include "platform/net/base64.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"

namespace velmora::net {
namespace {

TEST(Net, PortTextsAndTheirReasons) {
    struct Case {
        const char* text;
        const char* result;
    };
    // 65535 and 65536 lie on either side of the 16-bit limit. In 99999x the overflow is reported
    // although a bad digit follows: digits are judged from left to right and the first fault wins.
    for (auto c :
         {Case{"8000", "8000"}, Case{"+8000", "8000"}, Case{"0", "0"}, Case{"65535", "65535"},
          Case{"", "cannot parse integer from empty string"}, Case{"+", "invalid digit found in string"},
          Case{"-1", "invalid digit found in string"}, Case{"80 ", "invalid digit found in string"},
          Case{"65536", "number too large to fit in target type"},
          Case{"99999x", "number too large to fit in target type"}}) {
        auto r = parse_port(c.text);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.text;
    }
}

TEST(Net, Base64StandardAlphabetPadded) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The bytes 0xFB 0xFF split into the 6-bit groups 62, 63 and 60, the characters +, / and 8, so
    // both non-alphanumeric characters are covered.
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Net, Base64DecodeAcceptsOnlyTheCanonicalForm) {
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\0\xfb\xff\x80", 4), std::string(1000, '\xA5')})
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    struct Case {
        const char* text;
        const char* fault;
    };
    // One byte needs only the top two bits of the second character: g is 100000 and passes, h is
    // 100001 and leaves a stray bit.
    for (const auto& c : {
             Case{"Zg", "invalid length 2: not a multiple of 4"},
             Case{"Zg=", "invalid length 3: not a multiple of 4"},
             Case{"Zh==", "non-zero unused bits in the last character at offset 1"},
             Case{"Zm9=", "non-zero unused bits in the last character at offset 2"},
             Case{"Z===", "invalid byte 0x3D at offset 1"},
             Case{"=Zg=", "invalid byte 0x3D at offset 0"},
             Case{"Zg==Zg==", "invalid byte 0x3D at offset 2"},
             Case{"Zm 9", "invalid byte 0x20 at offset 2"},
             Case{"Zm9v\n", "invalid length 5: not a multiple of 4"},
             Case{"-_8=", "invalid byte 0x2D at offset 0"},
         }) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.fault) << c.text;
    }
}

TEST(Net, AddressesAreOrderedIpv4FirstKeepingTheirOrder) {
    // Numeric hosts resolve to exactly themselves.
    auto at = [](const char* ip, uint16_t port) { return resolve(ip, port).value().front(); };
    auto v4 = at, v6 = at;
    auto ordered = ipv4_first({v6("::1", 1), v4("10.0.0.2", 2), v6("::2", 3), v4("10.0.0.1", 4)});
    std::vector<std::string> texts;
    for (auto& a : ordered) texts.push_back(a.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.2:2", "10.0.0.1:4", "[::1]:1", "[::2]:3"}));

    auto resolved = resolve("[::1]", 8000);
    ASSERT_TRUE(resolved) << resolved.error();
    ASSERT_FALSE(resolved->empty());
    EXPECT_EQ(resolved->front().text(), "[::1]:8000");
    // Needs a machine where nothing listens on port 1; 111 is the number Linux gives a refused
    // connection.
    auto refused = TcpSocket::connect(v4("127.0.0.1", 1), std::chrono::seconds(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace velmora::net
