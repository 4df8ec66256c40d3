// The server URL readers of the stream targets and of the title updates: a URL they accept has a
// host, and the title request built from it keeps user text percent-encoded.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "streaming/http_source_target.h"
#include "streaming/metadata.h"
#include "streaming/shoutcast_v1_target.h"

using namespace velmora;
using namespace velmora::streaming;

namespace {
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    if (auto source = parse_source_url(url)) FUZZ_CHECK(!source->host.empty());
    if (auto v1 = parse_shoutcast_v1_url(url)) FUZZ_CHECK(!v1->host.empty());
    for (TitleFamily family :
         {TitleFamily::Icecast, TitleFamily::ShoutcastV1, TitleFamily::ShoutcastV2, TitleFamily::Native}) {
        auto title = parse_title_url(url, family);
        if (!title) continue;
        FUZZ_CHECK(!title->host.empty());
        // The URL's own text also serves as mount, title and password here: whatever the user typed,
        // the request line stays one line.
        std::string path = title_request_path(family, *title, url, url, url, 1);
        FUZZ_CHECK(!has_line_break(path) || has_line_break(title->path));
    }
    std::string encoded = percent_encode(url);
    for (char c : encoded)
        FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("-._~%").find(c) != std::string_view::npos);
    return 0;
}
