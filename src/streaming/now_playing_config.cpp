/*
 * Converts now-playing settings between JSON values and the variant types, and turns bad input
 * into an error text. Reading goes in two stages: `read_tagged` splits a tagged record into the
 * position of its alternative and the remaining input, then `read_fields` hands that input to a
 * list of `Field` readers, which write into a local record. `record_field` nests one such reading
 * in another, so a configuration leads to its mode and a mode to its format. A record is returned
 * only once it has been read completely. Writing visits the variants and uses tag literals that
 * must stay equal to those in the tables the reader uses.
 */
#include "streaming/now_playing_config.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using json::Value;

// The largest value that fits the cast to `uint32_t` in `u32_field`.
constexpr uint64_t kU32Max = 4294967295ull;

// How a value is named in a fault; null is the unit value here.
std::string named(const Value& v) { return v.is_null() ? "unit value" : json::describe(v); }

Error invalid_type(const Value& v, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", named(v), expected));
}

std::string element_count(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// The input of one record: its members in text order (object form) or its values (positional form;
// for a tagged record the values after the tag).
struct RecordInput {
    // Selects the vector that counts: `values` when true, `members` when false. The other one
    // stays empty.
    bool positional = false;
    // These point into the parsed value, which must outlive this input.
    std::vector<const json::Member*> members;
    std::vector<const Value*> values;
};

// Pairs a key with a reader that holds its destination by reference, so the destination must
// outlive the field list. Callers keep the record as a local declared before the list.
struct Field {
    std::string_view name;
    std::function<Status(const Value&)> read;
};

// What a positional form with values left over is told: the configuration is a plain array
// ("fewer elements in array"), an alternative of a tagged record a sequence of its field count.
enum class Surplus { Array, Sequence };

// Reads the fields in the order they stand in the input; the first bad value, repeated key, missing
// field or wrong count fails the record. `short_text` names the record when values are missing.
Status read_fields(const RecordInput& in, const std::vector<Field>& fields, std::string_view short_text,
                   Surplus surplus) {
    if (in.positional) {
        // Values are read before the count is judged. For ["http",5] the values after the tag are
        // just the 5, and its wrong type for `url` is reported, not the two values missing after
        // it.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i >= in.values.size())
                return err(fmt::format("invalid length {}, expected {}", in.values.size(), short_text));
            if (auto r = fields[i].read(*in.values[i]); !r) return r;
        }
        // The count leaves out the tag: ["file","a.txt",["plain_text"],1] has three values for two
        // fields and gives "invalid length 3, expected 2 elements in sequence".
        if (in.values.size() > fields.size()) {
            if (surplus == Surplus::Array)
                return err(
                    fmt::format("invalid length {}, expected fewer elements in array", in.values.size()));
            return err(fmt::format("invalid length {}, expected {} in sequence", in.values.size(),
                                   element_count(fields.size())));
        }
        return ok_status();
    }
    // One flag per field, by its position in `fields`; it serves both the duplicate check and the
    // search for missing fields.
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member* m : in.members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            // A key that matches no field runs through the loop without effect, so unknown keys
            // are skipped even when repeated.
            if (fields[i].name != m->first) continue;
            // Checked before the reader runs, so a second copy is reported as a duplicate whatever
            // its value, and never overwrites the first.
            if (seen[i]) return err(fmt::format("duplicate field `{}`", fields[i].name));
            if (auto r = fields[i].read(m->second); !r) return r;
            seen[i] = true;
            break;
        }
    }
    // Reached only after the members present have been read, so a bad value is reported ahead of a
    // missing field. Several missing fields are reported as the first one in list order.
    for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return err(fmt::format("missing field `{}`", fields[i].name));
    return ok_status();
}

// Accepts any string, including an empty one, and leaves `out` untouched on a fault.
Field text_field(std::string_view name, std::string& out) {
    return {name, [&out](const Value& v) -> Status {
                if (!v.is_string()) return invalid_type(v, "a string");
                out = v.as_string();
                return ok_status();
            }};
}

Field u32_field(std::string_view name, uint32_t& out) {
    return {name, [&out](const Value& v) -> Status {
                // A negative whole number gets a value fault, while a fraction or a string falls
                // to the type fault below.
                if (v.kind() == json::Kind::NegInt)
                    return err(fmt::format("invalid value: integer `{}`, expected u32", v.as_negint()));
                if (v.kind() != json::Kind::UInt) return invalid_type(v, "u32");
                // 4294967295 passes and 4294967296 is refused; without this check the cast below
                // would wrap it to 0.
                if (v.as_uint() > kU32Max)
                    return err(fmt::format("invalid value: integer `{}`, expected u32", v.as_uint()));
                out = uint32_t(v.as_uint());
                return ok_status();
            }};
}

// A tagged record: its tag key, its name and the tag values of its alternatives in order.
struct TaggedRecord {
    std::string_view tag_key;
    std::string_view name;
    // The position in this list is the number `read_tag` returns, so reordering the tags changes
    // which alternative is read.
    std::vector<std::string_view> tags;
    bool numeric_tags;  // a whole number selects the alternative at that position
};

// The order must match the cases in `deserialize_now_playing_mode`: 0 disabled, 1 file, 2 http.
const TaggedRecord kModeRecord{"mode", "NowPlayingMode", {"disabled", "file", "http"}, false};
// The order must match the numbers of `FileFormat`, since `read_file_format` casts the position to
// the enum and `file_format_tag` indexes this list with it.
const TaggedRecord kFileFormatRecord{
    "kind", "FileFormat", {"plain_text", "last_line", "vdj_tracklist"}, true};
// The order must match the cases in `read_http_format`.
const TaggedRecord kHttpFormatRecord{
    "kind", "HttpFormat", {"plain_text", "json_key", "json_artist_title"}, true};

// Returns a position that is always below the number of tags; callers rely on this when they
// switch on it or cast it without a further check.
Result<size_t> read_tag(const TaggedRecord& record, const Value& v) {
    if (v.is_string()) {
        for (size_t i = 0; i < record.tags.size(); ++i)
            if (record.tags[i] == v.as_string()) return i;
        std::string expected;
        // `expected` is still empty at the first tag, which therefore gets no comma: `disabled`,
        // `file`, `http`.
        for (auto tag : record.tags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", tag);
        return err(fmt::format("unknown variant `{}`, expected one of {}", v.as_string(), expected));
    }
    // For a file format, 2 selects "vdj_tracklist" and 3 is out of range. A mode has no numeric
    // tags, so {"mode":1} ends in the type fault below, as does a negative number for any record.
    if (record.numeric_tags && v.kind() == json::Kind::UInt) {
        if (v.as_uint() < record.tags.size()) return size_t(v.as_uint());
        return err(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", v.as_uint(),
                               record.tags.size()));
    }
    return invalid_type(v, "variant identifier");
}

// `rest` holds pointers into the value given to `read_tagged`, so it may be used only while that
// value lives.
struct Chosen {
    size_t alternative = 0;
    RecordInput rest;  // everything but the tag
};

// Finds the tag of a tagged record (anywhere in the object, or first in the array) and hands back the
// rest for the chosen alternative's fields.
Result<Chosen> read_tagged(const TaggedRecord& record, const Value& v) {
    Chosen chosen;
    if (v.is_object()) {
        std::optional<size_t> tag;
        // The whole object is walked because the tag may stand last. Other members are collected
        // unjudged, since their meaning depends on the alternative.
        for (const auto& m : v.as_object().members()) {
            if (m.first != record.tag_key) {
                chosen.rest.members.push_back(&m);
                continue;
            }
            // Stands before `read_tag`, so a second tag is a duplicate even if its value is
            // unknown.
            if (tag) return err(fmt::format("duplicate field `{}`", record.tag_key));
            auto read = read_tag(record, m.second);
            if (!read) return err(read.error());
            tag = *read;
        }
        if (!tag) return err(fmt::format("missing field `{}`", record.tag_key));
        chosen.alternative = *tag;
        return chosen;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) return err(fmt::format("missing field `{}`", record.tag_key));
        auto read = read_tag(record, items[0]);
        if (!read) return err(read.error());
        chosen.alternative = *read;
        chosen.rest.positional = true;
        // Starts after the tag, so that value 0 belongs to the first field of the alternative.
        for (size_t i = 1; i < items.size(); ++i) chosen.rest.values.push_back(&items[i]);
        return chosen;
    }
    return invalid_type(v, fmt::format("internally tagged enum {}", record.name));
}

// An alternative without fields: any keys beside the tag are skipped, no value may follow the tag.
Status read_unit(const RecordInput& in) { return read_fields(in, {}, "", Surplus::Sequence); }

Result<FileFormat> read_file_format(const Value& v) {
    auto chosen = read_tagged(kFileFormatRecord, v);
    if (!chosen) return err(chosen.error());
    if (auto r = read_unit(chosen->rest); !r) return err(r.error());
    // The cast holds because `read_tag` returned 0, 1 or 2, the very numbers of the enum.
    return FileFormat(chosen->alternative);
}

Result<HttpFormat> read_http_format(const Value& v) {
    auto chosen = read_tagged(kHttpFormatRecord, v);
    if (!chosen) return err(chosen.error());
    switch (chosen->alternative) {
        case 0: {
            if (auto r = read_unit(chosen->rest); !r) return err(r.error());
            return HttpFormat(HttpPlainText{});
        }
        case 1: {
            HttpJsonKey f;
            // The field list refers to `f` and is gone when this statement ends, so `f` can be
            // moved out below.
            auto r = read_fields(chosen->rest, {text_field("key", f.key)},
                                 "struct variant HttpFormat::JsonKey with 1 element", Surplus::Sequence);
            if (!r) return err(r.error());
            return HttpFormat(std::move(f));
        }
        // Position 2, the only one left, as `read_tag` returns nothing beyond the three tags.
        default: {
            HttpJsonArtistTitle f;
            auto r =
                read_fields(chosen->rest,
                            {text_field("artist_key", f.artist_key), text_field("title_key", f.title_key),
                             text_field("separator", f.separator)},
                            "struct variant HttpFormat::JsonArtistTitle with 3 elements", Surplus::Sequence);
            if (!r) return err(r.error());
            return HttpFormat(std::move(f));
        }
    }
}

// Wraps a reader of a whole record as a field. The inner error text is passed on unchanged, so it
// doesn't say which outer field it came from, and `out` is assigned only on success.
template <typename T, typename Reader>
Field record_field(std::string_view name, T& out, Reader reader) {
    return {name, [&out, reader](const Value& v) -> Status {
                auto r = reader(v);
                if (!r) return err(r.error());
                out = std::move(*r);
                return ok_status();
            }};
}

json::Value to_json(FileFormat format) { return json::Object().set("kind", file_format_tag(format)); }

json::Value to_json(const HttpFormat& format) {
    json::Object o;
    std::visit(
        [&o](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            // The branches are chosen at compile time per alternative. The last one takes whatever
            // is not named before it, so a new alternative needs a branch of its own.
            if constexpr (std::is_same_v<F, HttpPlainText>) {
                o.set("kind", "plain_text");
            } else if constexpr (std::is_same_v<F, HttpJsonKey>) {
                o.set("kind", "json_key").set("key", f.key);
            } else {
                o.set("kind", "json_artist_title")
                    .set("artist_key", f.artist_key)
                    .set("title_key", f.title_key)
                    .set("separator", f.separator);
            }
        },
        format);
    return o;
}

// The tag and the fields go into one flat object, the form `read_tagged` takes apart again. The
// format stays a nested object with its own "kind".
json::Value to_json(const NowPlayingMode& mode) {
    json::Object o;
    std::visit(
        [&o](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, DisabledMode>) {
                o.set("mode", "disabled");
            } else if constexpr (std::is_same_v<M, FileMode>) {
                o.set("mode", "file").set("path", m.path).set("format", to_json(m.format));
            } else {
                o.set("mode", "http")
                    .set("url", m.url)
                    .set("format", to_json(m.format))
                    .set("interval_secs", m.interval_secs);
            }
        },
        mode);
    return o;
}

}  // namespace

// Indexes without a range check, so `format` must be one of the three enumerators.
std::string_view file_format_tag(FileFormat format) { return kFileFormatRecord.tags[size_t(format)]; }

// For {"mode":"file","path":"a.txt","format":{"kind":"last_line"}} the tag gives position 1, the
// other two members become the rest, and `read_file_format` turns the inner object into
// `FileFormat::LastLine`.
Result<NowPlayingMode> deserialize_now_playing_mode(const json::Value& value) {
    auto chosen = read_tagged(kModeRecord, value);
    if (!chosen) return err(chosen.error());
    switch (chosen->alternative) {
        case 0: {
            if (auto r = read_unit(chosen->rest); !r) return err(r.error());
            return NowPlayingMode(DisabledMode{});
        }
        case 1: {
            FileMode m;
            auto r =
                read_fields(chosen->rest,
                            {text_field("path", m.path), record_field("format", m.format, read_file_format)},
                            "struct variant NowPlayingMode::File with 2 elements", Surplus::Sequence);
            if (!r) return err(r.error());
            return NowPlayingMode(std::move(m));
        }
        default: {
            HttpMode m;
            auto r =
                read_fields(chosen->rest,
                            {text_field("url", m.url), record_field("format", m.format, read_http_format),
                             u32_field("interval_secs", m.interval_secs)},
                            "struct variant NowPlayingMode::Http with 3 elements", Surplus::Sequence);
            if (!r) return err(r.error());
            return NowPlayingMode(std::move(m));
        }
    }
}

// The outer record has no tag, so its members go to `read_fields` directly. In array form the
// single element is the mode: [["disabled"]] reads as the disabled mode, while [] fails with
// length 0.
Result<NowPlayingConfig> read_now_playing_config(const json::Value& value) {
    RecordInput in;
    if (value.is_object()) {
        for (const auto& m : value.as_object().members()) in.members.push_back(&m);
    } else if (value.is_array()) {
        in.positional = true;
        for (const auto& item : value.as_array()) in.values.push_back(&item);
    } else {
        return invalid_type(value, "struct NowPlayingConfig");
    }
    NowPlayingConfig config;
    auto r = read_fields(in, {record_field("mode", config.mode, deserialize_now_playing_mode)},
                         "struct NowPlayingConfig with 1 element", Surplus::Array);
    if (!r) return err(r.error());
    return config;
}

Result<NowPlayingConfig> parse_now_playing_config(std::string_view text) {
    // Repeated keys must stay in the parsed value, or the duplicate checks in `read_fields` and
    // `read_tagged` would have nothing to find.
    auto parsed = json::parse(text, json::DuplicateMembers::Keep);
    if (!parsed.value) return err(parsed.error);
    return read_now_playing_config(*parsed.value);
}

json::Value to_json(const NowPlayingConfig& config) {
    return json::Object().set("mode", to_json(config.mode));
}

std::string now_playing_config_to_json(const NowPlayingConfig& config) {
    return json::write_compact(to_json(config));
}

std::string now_playing_config_to_pretty_json(const NowPlayingConfig& config) {
    return json::write_pretty(to_json(config));
}

bool now_playing_mode_equals(const NowPlayingMode& a, const NowPlayingMode& b) { return a == b; }

}  // namespace velmora
