// The WebSocket frame reader and message reassembly over what a server sends, in pieces of any size:
// a frame read consumes bytes it was given, no message exceeds the cap, and feeding the bytes whole
// or in pieces gives the same messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/net/websocket_frame.h"

using namespace velmora;
using namespace velmora::net;

namespace {
std::vector<std::string> messages(std::string_view bytes, size_t piece) {
    MessageReader reader(4096);
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece));
        for (;;) {
            auto next = reader.next();
            if (!next) {
                out.push_back("error");
                return out;
            }
            if (!*next) break;
            FUZZ_CHECK((*next)->payload.size() <= 4096);
            out.push_back(describe(**next) + ":" + (*next)->payload);
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 7 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto frame = parse_server_frame(bytes, 4096);
    if (frame && *frame) FUZZ_CHECK((*frame)->consumed > 0 && (*frame)->consumed <= bytes.size());
    FUZZ_CHECK(messages(bytes, bytes.size() + 1) == messages(bytes, piece));
    return 0;
}
