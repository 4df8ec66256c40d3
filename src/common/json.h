// The program's one JSON value model, strict reader and writer.
//
// Numbers keep the kind they were written in: a non-negative integer, a negative integer or a
// floating-point value (anything with a fraction or an exponent). Readers of records rely on that to
// refuse 128.0 where an integer is expected. Objects keep their members in insertion order, so records
// are written with their keys in declared order; the reader refuses duplicate member names, so a
// parsed object is a map. Reader messages give a position, never the text they failed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An object: members in insertion order. Lookups are linear; objects here are small.
class Object {
  public:
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Appends, or replaces the value of an existing member in place.
    Object& set(std::string key, Value value);
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }
    size_t size() const;
    bool empty() const;
    bool operator==(const Object&) const;

  private:
    std::vector<Member> members_;
};

enum class Kind { Null, Bool, UInt, NegInt, Float, Float32, String, Array, Object };

// A 32-bit float that is written as the shortest text that reads back as the same float.
struct F32 {
    float value;
    bool operator==(const F32&) const = default;
};

class Value {
  public:
    Value() : data_(std::monostate{}) {}
    Value(std::nullptr_t) : data_(std::monostate{}) {}
    Value(bool b) : data_(b) {}
    Value(int v) { set_signed(v); }
    Value(long v) { set_signed(v); }
    Value(long long v) { set_signed(v); }
    Value(unsigned v) : data_(uint64_t{v}) {}
    Value(unsigned long v) : data_(uint64_t{v}) {}
    Value(unsigned long long v) : data_(uint64_t{v}) {}
    Value(double d) : data_(d) {}
    Value(F32 f) : data_(f) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    template <typename T>
    Value(const std::optional<T>& o) : Value() {
        if (o) *this = Value(*o);
    }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_number() const {
        auto k = kind();
        return k == Kind::UInt || k == Kind::NegInt || k == Kind::Float || k == Kind::Float32;
    }

    bool as_bool() const { return std::get<bool>(data_); }
    uint64_t as_uint() const { return std::get<uint64_t>(data_); }
    int64_t as_negint() const { return std::get<int64_t>(data_); }
    // Any number as a double (integers converted).
    double as_double() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Member of an object, nullptr when this is no object or lacks the key.
    const Value* get(std::string_view key) const;

    bool operator==(const Value&) const;

  private:
    template <typename S>
    void set_signed(S v) {
        if (v < 0)
            data_ = int64_t{v};
        else
            data_ = uint64_t(v);
    }
    std::variant<std::monostate, bool, uint64_t, int64_t, double, F32, std::string, Array, Object> data_;
};

// Defined once Value is complete (a member pair of an incomplete type is not allowed everywhere).
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

// Parses exactly one JSON text. Refuses a byte-order mark, duplicate member names, invalid UTF-8,
// control characters in strings, nesting deeper than 128 and anything after the value but white space.
struct ParseResult {
    std::optional<Value> value;
    std::string error;  // set when value is empty; "... at line L column C", no content quoted
};
// Keep: a member name that repeats is kept as a further member in text order, for record readers that
// skip unknown members however often they stand and refuse only a repeated member they read.
enum class DuplicateMembers { Refuse, Keep };
ParseResult parse(std::string_view text, DuplicateMembers duplicates = DuplicateMembers::Refuse);

// Compact form: no white space at all.
std::string write_compact(const Value& v);
// Indented form: two spaces per level, ": " after a key, empty containers as [] and {}.
std::string write_pretty(const Value& v);

// Shortest text that reads back as the same number; non-finite numbers have no JSON form and are null.
std::string format_f32(float f);
std::string format_f64(double d);

// A short description of a value for reader messages: `string "abc"`, `integer 5`, `floating point 1.5`,
// `boolean true`, `null`, `sequence`, `map`.
std::string describe(const Value& v);

}  // namespace velmora::json
