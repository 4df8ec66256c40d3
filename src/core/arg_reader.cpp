/*
 * Checks the JSON arguments of a command against declared field types and words the errors.
 * read_record accepts an object matched by name or an array matched by position, sends each value
 * it uses through read_field and fills gaps from the spec. The result is an object holding every
 * field of the spec, so later code need not ask whether one is there. The first fault ends the
 * reading, and its text can be wrapped by invalid_args with the command and key.
 */
#include "core/arg_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::args {

namespace {

constexpr uint64_t kU32Max = 4294967295ull;

std::string invalid_type(const json::Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// Optional types share the wording of the required ones, since null has already been accepted by
// the time an error is worded.
std::string_view expected_text(FieldType t) {
    switch (t) {
        case FieldType::U32:
        case FieldType::OptU32:
            return "u32";
        case FieldType::F32:
            return "f32";
        case FieldType::Bool:
            return "a boolean";
        case FieldType::String:
        case FieldType::OptString:
            return "a string";
        case FieldType::StringList:
            return "a sequence";
    }
    return "a value";
}

Result<json::Value> read_u32(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::UInt:
            // Out-of-range integers are refused, not wrapped: 4294967295 passes and 4294967296 is
            // an invalid value. A value of another kind, such as a string, is reported as an
            // invalid type instead.
            if (v.as_uint() <= kU32Max) return json::Value(v.as_uint());
            return err(fmt::format("invalid value: integer `{}`, expected u32", v.as_uint()));
        case json::Kind::NegInt:
            return err(fmt::format("invalid value: integer `{}`, expected u32", v.as_negint()));
        default:
            return err(invalid_type(v, "u32"));
    }
}

std::string element_count(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

}  // namespace

Result<json::Value> read_field(FieldType type, const json::Value& v) {
    switch (type) {
        case FieldType::U32:
            return read_u32(v);
        case FieldType::OptU32:
            if (v.is_null()) return json::Value();
            return read_u32(v);
        case FieldType::F32:
            if (!v.is_number()) return err(invalid_type(v, expected_text(type)));
            // The number is rounded to single precision, so 16777217 becomes 16777216.
            return json::Value(json::F32{static_cast<float>(v.as_double())});
        case FieldType::Bool:
            if (!v.is_bool()) return err(invalid_type(v, expected_text(type)));
            return v;
        case FieldType::String:
            if (!v.is_string()) return err(invalid_type(v, expected_text(type)));
            return v;
        case FieldType::OptString:
            if (v.is_null() || v.is_string()) return v;
            return err(invalid_type(v, expected_text(type)));
        case FieldType::StringList: {
            if (!v.is_array()) return err(invalid_type(v, expected_text(type)));
            // The error describes the first element that is not a string, not the list around it.
            for (const auto& item : v.as_array())
                if (!item.is_string()) return err(invalid_type(item, "a string"));
            return v;
        }
    }
    return err("unknown field type");
}

Result<json::Object> read_record(const RecordSpec& spec, const json::Value& v) {
    const auto& fields = spec.fields;
    // One slot for each field of the spec; an empty slot means the field was not supplied, which
    // is different from a supplied null.
    std::vector<std::optional<json::Value>> got(fields.size());

    if (v.is_object()) {
        // Members are visited in ascending byte order of their names.
        std::vector<const json::Member*> members;
        for (const auto& m : v.as_object().members()) members.push_back(&m);
        // With several bad members, the sorting makes the reported one independent of the order in
        // which the caller sent them.
        std::sort(members.begin(), members.end(),
                  [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
        for (const json::Member* m : members) {
            auto field = std::find_if(fields.begin(), fields.end(),
                                      [&](const FieldSpec& f) { return f.name == m->first; });
            // Unknown members are ignored, whereas surplus array elements are an error below.
            if (field == fields.end()) continue;
            auto r = read_field(field->type, m->second);
            if (!r) return err(r.error());
            got[size_t(field - fields.begin())] = std::move(r.value());
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            // A supplied value is never replaced by the fallback: an explicit null for a U32 field
            // has already failed in read_field.
            if (got[i]) continue;
            // The fallback is tried first; object_may_omit matters only for a field without one
            // and then gives an empty json::Value.
            if (fields[i].fallback)
                got[i] = *fields[i].fallback;
            else if (fields[i].object_may_omit)
                got[i] = json::Value();
            else
                return err(fmt::format("missing field `{}`", fields[i].name));
        }
    } else if (v.is_array()) {
        const auto& items = v.as_array();
        // This check also keeps fields[i] in range in the loop that follows.
        if (items.size() > fields.size())
            return err(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            auto r = read_field(fields[i].type, items[i]);
            if (!r) return err(r.error());
            got[i] = std::move(r.value());
        }
        for (size_t i = items.size(); i < fields.size(); ++i) {
            // Missing trailing elements need a fallback; object_may_omit does not help here. With
            // three fields, two elements and no fallback for the third, the message says "invalid
            // length 2" and "3 elements".
            if (!fields[i].fallback)
                return err(fmt::format("invalid length {}, expected struct {} with {}", items.size(),
                                       spec.name, element_count(fields.size())));
            got[i] = *fields[i].fallback;
        }
    } else {
        return err(invalid_type(v, fmt::format("struct {}", spec.name)));
    }

    json::Object out;
    // Both branches above either fill every slot or return an error, so each optional holds a
    // value here.
    for (size_t i = 0; i < fields.size(); ++i) out.set(std::string(fields[i].name), std::move(*got[i]));
    return out;
}

// The fault is usually a message from the readers above: key "pid" of command "c" with the fault
// "missing field `name`" gives "invalid args `pid` for command `c`: missing field `name`".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view fault) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, fault);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace velmora::args
