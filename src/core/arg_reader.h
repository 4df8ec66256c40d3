// Reading a command's input from the call's argument object.
//
// A record is accepted as an object (fields by name, unknown members ignored) or as an array of its field
// values in declaration order. Values are read strictly by JSON kind: no number from a string, no integer
// from a number written with a fraction or exponent. Exactly one fault is reported: the first bad value
// in visiting order (object members in ascending byte order of their names), else the first missing
// field in declaration order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::args {

enum class FieldType { U32, F32, Bool, String, StringList, OptString, OptU32 };

struct FieldSpec {
    std::string_view name;
    FieldType type;
    // Value taken when the field is missing: in the object form, and at the end of a short array when
    // every remaining field has one. Fields without it are required.
    std::optional<json::Value> fallback;
    // Optional fields that the object form may leave out but a short array may not (station_name, genre).
    bool object_may_omit = false;
};

struct RecordSpec {
    std::string_view name;  // "StartStreamArgs"
    std::vector<FieldSpec> fields;
};

// Reads one value of a field type; the fault text when it cannot.
Result<json::Value> read_field(FieldType type, const json::Value& v);

// Reads a record in either form. The result is an object holding every field in declaration order,
// with F32 fields as json::F32, absent optionals as null.
Result<json::Object> read_record(const RecordSpec& spec, const json::Value& v);

// The message of a failed reading: names the key and the command, ends with the fault.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view fault);
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace velmora::args
