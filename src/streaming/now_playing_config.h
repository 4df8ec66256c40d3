// Where the stream's track title comes from: nowhere, a watched text file or a polled HTTP URL.
//
// One JSON form serves now-playing.json, get_now_playing_config and the `config` argument of
// set_now_playing_config. The mode and the formats are tagged records: the tag ("mode" for the mode,
// "kind" for a format) stands beside the alternative's fields in one flat object, so a configuration
// nests two keys named "mode":
//
//   {"mode":{"mode":"http","url":"http://radio/np","format":{"kind":"json_key","key":"title"},
//            "interval_secs":5}}
//
// Reading is strict: keys are matched exactly, every field is required, a key the record reads may
// stand only once, unknown keys are skipped; a record may also be an array of its values in order
// (a tagged record: the tag value first). The reader's messages name the first fault found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace velmora {

// How the title is taken from a watched file. The numbers are the positions a numeric `kind` selects.
enum class FileFormat { PlainText = 0, LastLine = 1, VdjTracklist = 2 };

// How the title is taken from an HTTP response body.
struct HttpPlainText {
    bool operator==(const HttpPlainText&) const = default;
};
struct HttpJsonKey {
    std::string key;
    bool operator==(const HttpJsonKey&) const = default;
};
struct HttpJsonArtistTitle {
    std::string artist_key;
    std::string title_key;
    std::string separator;
    bool operator==(const HttpJsonArtistTitle&) const = default;
};
using HttpFormat = std::variant<HttpPlainText, HttpJsonKey, HttpJsonArtistTitle>;

struct DisabledMode {
    bool operator==(const DisabledMode&) const = default;
};
struct FileMode {
    std::string path;
    FileFormat format = FileFormat::PlainText;
    bool operator==(const FileMode&) const = default;
};
struct HttpMode {
    std::string url;
    HttpFormat format;
    uint32_t interval_secs = 0;  // as stored; the watcher clamps it to 1..60
    bool operator==(const HttpMode&) const = default;
};
using NowPlayingMode = std::variant<DisabledMode, FileMode, HttpMode>;

struct NowPlayingConfig {
    NowPlayingMode mode;  // the default configuration is disabled
};

// The whole text of now-playing.json: exactly one JSON value with white space around it.
Result<NowPlayingConfig> parse_now_playing_config(std::string_view text);
// A parsed configuration value (the `config` argument).
Result<NowPlayingConfig> read_now_playing_config(const json::Value& value);
// A parsed mode value (the `mode` member of a configuration).
Result<NowPlayingMode> deserialize_now_playing_mode(const json::Value& value);

json::Value to_json(const NowPlayingConfig& config);
// Compact form, the answer of get_now_playing_config.
std::string now_playing_config_to_json(const NowPlayingConfig& config);
// Two-space indented form, the content of now-playing.json.
std::string now_playing_config_to_pretty_json(const NowPlayingConfig& config);

// Same alternative and byte-equal fields: the watcher is restarted only when this is false.
bool now_playing_mode_equals(const NowPlayingMode& a, const NowPlayingMode& b);

std::string_view file_format_tag(FileFormat format);  // "plain_text", "last_line", "vdj_tracklist"

}  // namespace velmora
