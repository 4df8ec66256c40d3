/*
 * Turns the JSON input of a command into a typed value carried in std::any. For each argument
 * record a RecordTraits specialisation pairs spec(), which names the fields and their types, with
 * convert(), which builds the struct. record() joins the two: read_record checks and completes the
 * value against the spec, and only then does convert() pull the fields out, without checks of its
 * own. string() and optional_string() use read_field for a single bare value, and custom() takes a
 * reader made elsewhere. Errors from read_field and read_record are handed on unchanged.
 */
#include "core/arg_records.h"

#include "core/arg_reader.h"

namespace velmora {

namespace {

using args::FieldSpec;
using args::FieldType;
using args::RecordSpec;

// Field accessors on a record that read_record has already checked and completed.
std::string str(const json::Object& o, std::string_view k) { return o.find(k)->as_string(); }
// The pointer from find() is dereferenced unchecked, so k must be spelled exactly as in the
// record's spec(); read_record puts every field of the spec into the object, even one the input
// left out. The cast relies on the field being declared U32 there.
uint32_t u32(const json::Object& o, std::string_view k) { return uint32_t(o.find(k)->as_uint()); }
// F32 fields leave read_record as json::F32; they are read as double and narrowed to the struct's
// float.
float f32(const json::Object& o, std::string_view k) { return float(o.find(k)->as_double()); }
bool boolean(const json::Object& o, std::string_view k) { return o.find(k)->as_bool(); }
// An absent optional sits in the completed object as JSON null, so the test is on the value, not
// on whether the key was found.
std::optional<std::string> opt_str(const json::Object& o, std::string_view k) {
    const json::Value* v = o.find(k);
    if (v->is_null()) return std::nullopt;
    return v->as_string();
}
std::optional<uint32_t> opt_u32(const json::Object& o, std::string_view k) {
    const json::Value* v = o.find(k);
    if (v->is_null()) return std::nullopt;
    return uint32_t(v->as_uint());
}

FieldSpec required(std::string_view name, FieldType t) { return {name, t, std::nullopt, false}; }
// A fallback of json::Value() differs from no fallback: the optional then holds a JSON null, so
// the field may be missing and reads as null, while the std::nullopt in required() makes it
// mandatory.
FieldSpec defaulted(std::string_view name, FieldType t, json::Value v) {
    return {name, t, std::move(v), false};
}

// Declared but not defined, so record() for a type without a specialisation fails to compile.
template <typename Record>
struct RecordTraits;

template <>
struct RecordTraits<StartStreamArgs> {
    // Field order here is also the order of the array form. The last three of the ten fields have
    // fallbacks, so an array of seven values is accepted and gets a delay of 3 and two nulls; one
    // of six fails, because genre has no fallback and object_may_omit does not apply to arrays.
    static RecordSpec spec() {
        return {"StartStreamArgs",
                {required("protocol", FieldType::String),
                 required("server_url", FieldType::String),
                 required("mount", FieldType::String),
                 required("source_password", FieldType::String),
                 required("bitrate", FieldType::U32),
                 // May be left out of an object, but an array must hold them (null allowed).
                 {"station_name", FieldType::OptString, std::nullopt, true},
                 {"genre", FieldType::OptString, std::nullopt, true},
                 defaulted("reconnect_delay_secs", FieldType::U32, json::Value(3u)),
                 defaulted("api_key", FieldType::OptString, json::Value()),
                 defaulted("shoutcast_sid", FieldType::OptU32, json::Value())}};
    }
    // Fills the struct by position, so the order must follow the member declarations in
    // arg_records.h. Swapping two strings, such as mount and server_url, would still compile.
    static StartStreamArgs convert(const json::Object& o) {
        return {str(o, "protocol"),    str(o, "server_url"),
                str(o, "mount"),       str(o, "source_password"),
                u32(o, "bitrate"),     opt_str(o, "station_name"),
                opt_str(o, "genre"),   u32(o, "reconnect_delay_secs"),
                opt_str(o, "api_key"), opt_u32(o, "shoutcast_sid")};
    }
};

template <>
struct RecordTraits<StartEncoderArgs> {
    static RecordSpec spec() { return {"StartEncoderArgs", {required("bitrate", FieldType::U32)}}; }
    static StartEncoderArgs convert(const json::Object& o) { return {u32(o, "bitrate")}; }
};

template <>
struct RecordTraits<UpdateMetadataArgs> {
    // protocol comes last here but first in StartStreamArgs, which matters to callers that send
    // the array form.
    static RecordSpec spec() {
        return {"UpdateMetadataArgs",
                {required("server_url", FieldType::String), required("mount", FieldType::String),
                 required("source_password", FieldType::String), required("song", FieldType::String),
                 required("protocol", FieldType::String)}};
    }
    static UpdateMetadataArgs convert(const json::Object& o) {
        return {str(o, "server_url"), str(o, "mount"), str(o, "source_password"), str(o, "song"),
                str(o, "protocol")};
    }
};

template <>
struct RecordTraits<UpdateVst3SettingsArgs> {
    static RecordSpec spec() {
        return {"UpdateVst3SettingsArgs", {required("custom_scan_paths", FieldType::StringList)}};
    }
    static UpdateVst3SettingsArgs convert(const json::Object& o) {
        UpdateVst3SettingsArgs a;
        // Order and duplicates are kept, and an empty list gives an empty vector. The elements
        // need no test because the field was read as a StringList.
        for (const auto& p : o.find("custom_scan_paths")->as_array())
            a.custom_scan_paths.push_back(p.as_string());
        return a;
    }
};

template <>
struct RecordTraits<LoadSlotArgs> {
    // Only vendor has a fallback, so an array of four values is enough.
    static RecordSpec spec() {
        return {"LoadSlotArgs",
                {required("slot", FieldType::U32), required("bundle_path", FieldType::String),
                 required("cid_hex", FieldType::String), required("name", FieldType::String),
                 defaulted("vendor", FieldType::String, json::Value(""))}};
    }
    static LoadSlotArgs convert(const json::Object& o) {
        return {u32(o, "slot"), str(o, "bundle_path"), str(o, "cid_hex"), str(o, "name"), str(o, "vendor")};
    }
};

template <>
struct RecordTraits<SlotIndexArgs> {
    static RecordSpec spec() { return {"SlotIndexArgs", {required("slot", FieldType::U32)}}; }
    static SlotIndexArgs convert(const json::Object& o) { return {u32(o, "slot")}; }
};

template <>
struct RecordTraits<SlotWetArgs> {
    // Both {"slot": 1, "wet": 0.5} and [1, 0.5] give slot 1 and wet 0.5; a wet sent as the string
    // "0.5" is refused.
    static RecordSpec spec() {
        return {"SlotWetArgs", {required("slot", FieldType::U32), required("wet", FieldType::F32)}};
    }
    static SlotWetArgs convert(const json::Object& o) { return {u32(o, "slot"), f32(o, "wet")}; }
};

template <>
struct RecordTraits<SlotBypassArgs> {
    static RecordSpec spec() {
        return {"SlotBypassArgs", {required("slot", FieldType::U32), required("bypass", FieldType::Bool)}};
    }
    static SlotBypassArgs convert(const json::Object& o) { return {u32(o, "slot"), boolean(o, "bypass")}; }
};

template <>
struct RecordTraits<PresetNameArgs> {
    static RecordSpec spec() { return {"PresetNameArgs", {required("name", FieldType::String)}}; }
    static PresetNameArgs convert(const json::Object& o) { return {str(o, "name")}; }
};

template <>
struct RecordTraits<AddSourceArgs> {
    static RecordSpec spec() { return {"AddSourceArgs", {required("device_id", FieldType::String)}}; }
    static AddSourceArgs convert(const json::Object& o) { return {str(o, "device_id")}; }
};

template <>
struct RecordTraits<SourceIdArgs> {
    static RecordSpec spec() { return {"SourceIdArgs", {required("id", FieldType::String)}}; }
    static SourceIdArgs convert(const json::Object& o) { return {str(o, "id")}; }
};

template <>
struct RecordTraits<SourceGainArgs> {
    static RecordSpec spec() {
        return {"SourceGainArgs", {required("id", FieldType::String), required("gain", FieldType::F32)}};
    }
    static SourceGainArgs convert(const json::Object& o) { return {str(o, "id"), f32(o, "gain")}; }
};

template <>
struct RecordTraits<SourceBoolArgs> {
    // Shared by set_source_muted and set_source_solo; the command, not the record, decides which
    // flag value sets.
    static RecordSpec spec() {
        return {"SourceBoolArgs", {required("id", FieldType::String), required("value", FieldType::Bool)}};
    }
    static SourceBoolArgs convert(const json::Object& o) { return {str(o, "id"), boolean(o, "value")}; }
};

template <>
struct RecordTraits<AddAppLoopbackArgs> {
    static RecordSpec spec() {
        return {"AddAppLoopbackArgs", {required("pid", FieldType::U32), required("name", FieldType::String)}};
    }
    static AddAppLoopbackArgs convert(const json::Object& o) { return {u32(o, "pid"), str(o, "name")}; }
};

template <>
struct RecordTraits<SetMainExcludeArgs> {
    static RecordSpec spec() {
        return {"SetMainExcludeArgs", {required("pid", FieldType::U32), required("name", FieldType::String)}};
    }
    static SetMainExcludeArgs convert(const json::Object& o) { return {u32(o, "pid"), str(o, "name")}; }
};

}  // namespace

namespace input {

// Commands without input have a null reader, so it must not be called for them.
InputSpec none() { return {"", nullptr}; }

// The reader dereferences v at once and so needs a non-null pointer. The std::any holds a
// std::string, and the body must ask for exactly that type.
InputSpec string(std::string_view key) {
    return {key, [](const json::Value* v) -> Result<std::any> {
                auto r = args::read_field(args::FieldType::String, *v);
                if (!r) return err(r.error());
                return std::any(r->as_string());
            }};
}

// Null and text both end up as std::optional<std::string> inside the std::any, so the body can use
// one type for either case. The final true sets a member of InputSpec that string() leaves at its
// default.
InputSpec optional_string(std::string_view key) {
    return {key,
            [](const json::Value* v) -> Result<std::any> {
                auto r = args::read_field(args::FieldType::OptString, *v);
                if (!r) return err(r.error());
                if (r->is_null()) return std::any(std::optional<std::string>());
                return std::any(std::optional<std::string>(r->as_string()));
            },
            true};
}

template <typename Record>
InputSpec record(std::string_view key) {
    return {key, [](const json::Value* v) -> Result<std::any> {
                // One static per Record type: the spec is built on the first read and reused by
                // later calls. Field names are string_views, so they must point to storage that
                // lasts as long, as literals do.
                static const RecordSpec spec = RecordTraits<Record>::spec();
                auto r = args::read_record(spec, *v);
                if (!r) return err(r.error());
                return std::any(RecordTraits<Record>::convert(*r));
            }};
}

InputSpec custom(std::string_view key, InputReader reader) { return {key, std::move(reader)}; }

// The template body and the traits are visible only in this source file, so each record type the
// command table uses has to be instantiated here. Without its line the table would compile but
// fail to link.
template InputSpec record<StartStreamArgs>(std::string_view);
template InputSpec record<StartEncoderArgs>(std::string_view);
template InputSpec record<UpdateMetadataArgs>(std::string_view);
template InputSpec record<UpdateVst3SettingsArgs>(std::string_view);
template InputSpec record<LoadSlotArgs>(std::string_view);
template InputSpec record<SlotIndexArgs>(std::string_view);
template InputSpec record<SlotWetArgs>(std::string_view);
template InputSpec record<SlotBypassArgs>(std::string_view);
template InputSpec record<PresetNameArgs>(std::string_view);
template InputSpec record<AddSourceArgs>(std::string_view);
template InputSpec record<SourceIdArgs>(std::string_view);
template InputSpec record<SourceGainArgs>(std::string_view);
template InputSpec record<SourceBoolArgs>(std::string_view);
template InputSpec record<AddAppLoopbackArgs>(std::string_view);
template InputSpec record<SetMainExcludeArgs>(std::string_view);

}  // namespace input

}  // namespace velmora
