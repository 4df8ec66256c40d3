/*
 * Checks how a WebSocket address is split into its connection parts and which text of it may be
 * shown. Parsing yields TLS flag, host, port and request target, and the shown form is built from
 * the parsed parts. A separate function cuts secrets from text that need not parse as an address
 * at all.
 */
#include "platform/net/websocket_url.h"

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

TEST(WebSocketUrl, AddressesAndWhatIsShownOfThem) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        uint16_t port;
        const char* target;
        const char* shown;
    };
    // The query belongs to the target but is left out of the shown form, as are user and password.
    // A default port, 80 or 443 by scheme, is not shown even when it was written out. IPv6 hosts
    // keep their brackets.
    for (auto c : {
             Case{"ws://radio.example", false, "radio.example", 80, "/", "ws://radio.example/"},
             Case{"WSS://radio.example:443/in", true, "radio.example", 443, "/in", "wss://radio.example/in"},
             Case{"wss://radio.example:8443/a/b?key=s3cret", true, "radio.example", 8443, "/a/b?key=s3cret",
                  "wss://radio.example:8443/a/b"},
             Case{"ws://dj:pw@radio.example:9000/x", false, "radio.example", 9000, "/x",
                  "ws://radio.example:9000/x"},
             Case{"ws://[::1]:9000/x", false, "[::1]", 9000, "/x", "ws://[::1]:9000/x"},
             Case{"ws://[::1]", false, "[::1]", 80, "/", "ws://[::1]/"},
             Case{"ws://h?only=query", false, "h", 80, "/?only=query", "ws://h/"},
         }) {
        auto u = parse_websocket_url(c.url);
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
        EXPECT_EQ(u->shown(), c.shown) << c.url;
    }
    struct Bad {
        const char* url;
        const char* error;
    };
    // User information alone does not make a host, and a port fault carries the reason from the
    // port parser behind its own prefix.
    for (auto b : {Bad{"http://h/", "Schema ist nicht ws:// oder wss://"}, Bad{"ws://:80/x", "Host fehlt"},
                   Bad{"ws://user@/x", "Host fehlt"},
                   Bad{"ws://h:abc", "Port ungültig: invalid digit found in string"},
                   Bad{"ws://h:70000", "Port ungültig: number too large to fit in target type"},
                   Bad{"ws://h/x#frag", "Fragment nicht erlaubt"}, Bad{"ws://[::1/x", "Host ungültig"},
                   Bad{"ws://h/a b", "Pfad ungültig"}}) {
        auto u = parse_websocket_url(b.url);
        ASSERT_FALSE(u) << b.url;
        EXPECT_EQ(u.error(), b.error) << b.url;
    }
}

TEST(WebSocketUrl, SecretsAreCutFromAnyUrlText) {
    EXPECT_EQ(url_without_secrets("ws://dj:pw@h:80/p?api_key=k#f"), "ws://h:80/p");
    // The last @ ends the user information, so no part of a@b survives. The port x is invalid yet
    // kept, since the text is cut and not checked.
    EXPECT_EQ(url_without_secrets("wss://a@b@h:x/p?"), "wss://h:x/p");
    EXPECT_EQ(url_without_secrets("h:9000?k=v"), "h:9000");
    EXPECT_EQ(url_without_secrets("ws://h:1/path"), "ws://h:1/path");
}

}  // namespace
}  // namespace velmora::net
