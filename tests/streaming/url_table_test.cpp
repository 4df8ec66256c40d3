// One table of server URLs read by every parser that takes them: the HTTP source target, the
// Shoutcast v1 source target and the title updates (Icecast family, and Shoutcast v1 with its
// listener-port rule).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "streaming/http_source_target.h"
#include "streaming/metadata.h"
#include "streaming/shoutcast_v1_target.h"

namespace velmora::streaming {
namespace {

// Turns either outcome of a parser into one string, so that a row can expect a value or an error
// message in the same column. T is deduced from both the result and the function passed as f.
template <typename T>
std::string show(const Result<T>& r, std::string (*f)(const T&)) {
    return r ? f(r.value()) : "error: " + r.error();
}
// The blank before the path is printed even when the path is empty, which is why many expected
// strings end in a blank.
std::string show_source(const SourceUrl& u) {
    return fmt::format("{} {} {} {}", u.tls ? "tls" : "tcp", u.host, u.port, u.path);
}
// No path is printed and the text begins with tcp even for an https URL, which is only marked as
// such. A path in the URL therefore leaves no trace in this column.
std::string show_sc1(const ShoutcastV1Url& u) {
    return fmt::format("tcp{} {} {}", u.said_https ? "(https named)" : "", u.host, u.port);
}
// With an empty path the listener-port mark follows two blanks, one from the format and one from
// the mark itself.
std::string show_title(const TitleUrl& u) {
    return fmt::format("{} {} {} {}{}", u.tls ? "tls" : "tcp", u.host, u.port, u.path,
                       u.listener_port ? " (listener port)" : "");
}

// One URL and the text expected from each of the four readings, in the order in which the test
// checks them.
struct Row {
    const char* url;
    const char* source;     // HttpSourceTarget
    const char* sc1;        // ShoutcastV1Target
    const char* title;      // title update, Icecast family
    const char* title_sc1;  // title update, Shoutcast v1 family
};

// The error texts are compared whole, so a changed wording in a parser has to be changed here too.
const char* kInvalidDigit = "error: Port ungültig: invalid digit found in string";
const char* kEmptyPort = "error: Port ungültig: cannot parse integer from empty string";

TEST(ServerUrls, EveryParserReadsTheSameTable) {
    // Ports left out differ by column: https gives 8443 without a path but 443 with one, and a
    // lone slash counts as no path, while the Shoutcast v1 source gives 8001 in each case. In the
    // last column a plain URL with a port of its own and no path goes one port down, 8000 to 7999.
    // Port 1 stays, as does a port with a path, an https port or a default one. Outer blanks, a
    // plus before the port and trailing slashes are dropped.
    const Row rows[] = {
        {"http://radio.example:8000", "tcp radio.example 8000 ", "tcp radio.example 8000",
         "tcp radio.example 8000 ", "tcp radio.example 7999  (listener port)"},
        {"https://radio.example", "tls radio.example 8443 ", "tcp(https named) radio.example 8001",
         "tls radio.example 8443 ", "tls radio.example 8443 "},
        {"https://radio.example/", "tls radio.example 8443 ", "tcp(https named) radio.example 8001",
         "tls radio.example 8443 ", "tls radio.example 8443 "},
        {"https://radio.example/stream/", "tls radio.example 443 /stream",
         "tcp(https named) radio.example 8001", "tls radio.example 443 /stream",
         "tls radio.example 443 /stream"},
        {"https://radio.example:8000/admin", "tls radio.example 8000 /admin",
         "tcp(https named) radio.example 8000", "tls radio.example 8000 /admin",
         "tls radio.example 8000 /admin"},
        {"radio.example:9000", "tcp radio.example 9000 ", "tcp radio.example 9000", "tcp radio.example 9000 ",
         "tcp radio.example 8999  (listener port)"},
        {"  http://radio.example:+8001//  ", "tcp radio.example 8001 ", "tcp radio.example 8001",
         "tcp radio.example 8001 ", "tcp radio.example 8000  (listener port)"},
        {"http://radio.example:8001/sc", "tcp radio.example 8001 /sc", "tcp radio.example 8001",
         "tcp radio.example 8001 /sc", "tcp radio.example 8001 /sc"},
        {"http://radio.example:1", "tcp radio.example 1 ", "tcp radio.example 1", "tcp radio.example 1 ",
         "tcp radio.example 1 "},
        {"http://radio.example", "tcp radio.example 8000 ", "tcp radio.example 8001",
         "tcp radio.example 8000 ", "tcp radio.example 8000 "},
        // WebSocket schemes are known to the title updates only; the source targets see "wss:" as a host
        // part with an empty port.
        {"wss://radio.example", kEmptyPort, kEmptyPort, "tls radio.example 8443 ", "tls radio.example 8443 "},
        {"ws://radio.example", kEmptyPort, kEmptyPort, "tcp radio.example 8000 ", "tcp radio.example 8000 "},
        {"http://[::1]:8000", "tcp [::1] 8000 ", "tcp [::1] 8000", "tcp [::1] 8000 ",
         "tcp [::1] 7999  (listener port)"},
        {"http://:8000", "error: Host ist leer", "error: Host ist leer", "error: Host ist leer",
         "error: Host ist leer"},
        {"http://radio.example:", kEmptyPort, kEmptyPort, kEmptyPort, kEmptyPort},
        {"radio.example:99999", "error: Port ungültig: number too large to fit in target type",
         "error: Port ungültig: number too large to fit in target type",
         "error: Port ungültig: number too large to fit in target type",
         "error: Port ungültig: number too large to fit in target type"},
        {"radio.example:80a", kInvalidDigit, kInvalidDigit, kInvalidDigit, kInvalidDigit},
        // Schemes are recognised in lower case only: "HTTPS" stays part of the host part.
        {"HTTPS://radio.example", kEmptyPort, kEmptyPort, kEmptyPort, kEmptyPort},
        {"", "error: Host ist leer", "error: Host ist leer", "error: Host ist leer", "error: Host ist leer"},
    };
    for (const Row& row : rows) {
        // Names the URL in the message of a failed check, which would otherwise show only the two
        // strings and not the row.
        SCOPED_TRACE(row.url);
        // EXPECT rather than ASSERT, so one wrong column does not hide the other columns or the
        // rows after it. The comparison is by content, since show returns a std::string.
        EXPECT_EQ(show(parse_source_url(row.url), show_source), row.source);
        EXPECT_EQ(show(parse_shoutcast_v1_url(row.url), show_sc1), row.sc1);
        EXPECT_EQ(show(parse_title_url(row.url, TitleFamily::Icecast), show_title), row.title);
        // Same URL and parser as the line above; the family alone makes the difference, as with
        // port 9000, which becomes 8999 here.
        EXPECT_EQ(show(parse_title_url(row.url, TitleFamily::ShoutcastV1), show_title), row.title_sc1);
    }
}

}  // namespace
}  // namespace velmora::streaming
