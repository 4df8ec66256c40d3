// The now-playing records and what the watcher reads: the configuration (now-playing.json and the
// command's argument), the title taken from a watched file in each format and from an HTTP body in
// each kind, and the push listener's payload. Accepted records write back and read back equal; a
// title is valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "streaming/now_playing_config.h"
#include "streaming/now_playing_watcher.h"
#include "streaming/vdj_push.h"

using namespace velmora;
using namespace velmora::streaming;

namespace {
void check_title(const std::string& title) { FUZZ_CHECK(is_valid_utf8(title)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = parse_now_playing_config(text)) {
        auto again = parse_now_playing_config(now_playing_config_to_json(*config));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(now_playing_config_to_json(*again) == now_playing_config_to_json(*config));
        FUZZ_CHECK(parse_now_playing_config(now_playing_config_to_pretty_json(*config)).ok());
    }
    // The watcher hands both readers text it made valid UTF-8 first.
    if (is_valid_utf8(text)) {
        for (FileFormat format : {FileFormat::PlainText, FileFormat::LastLine, FileFormat::VdjTracklist})
            check_title(title_from_text(format, text));
        const HttpFormat formats[] = {HttpPlainText{}, HttpJsonKey{"title"}, HttpJsonKey{"now.playing"},
                                      HttpJsonArtistTitle{"artist", "title", " - "}};
        for (const HttpFormat& format : formats) {
            if (auto title = title_from_body(format, text)) check_title(*title);
        }
    }
    (void)parse_vdj_payload(text);
    return 0;
}
