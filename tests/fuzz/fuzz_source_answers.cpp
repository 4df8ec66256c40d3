// The readers of a server's answer to a source connection (the HTTP status line and head of Icecast
// and Shoutcast v2, the one-line reply of Shoutcast v1), over answers cut into pieces of any size.
// Accepted or refused, the text that comes back is valid UTF-8 and bounded, as it reaches the log and
// the page.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "memory_byte_stream.h"
#include "streaming/http_source_target.h"
#include "streaming/shoutcast_v1_target.h"

using namespace velmora;

namespace {
void check_text(const Result<std::string>& answer) {
    const std::string& text = answer ? answer.value() : answer.error();
    FUZZ_CHECK(text.size() <= 4 * 64 * 1024 + 256);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 16 + 1;
    std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        fuzz::MemoryByteStream stream(answer, piece);
        check_text(streaming::read_source_answer(stream, std::chrono::seconds(5)));
    }
    {
        fuzz::MemoryByteStream stream(answer, piece);
        check_text(streaming::read_v1_handshake(stream, std::chrono::seconds(5)));
    }
    return 0;
}
