/*
 * Turns JSON text into a tree of Values and such a tree back into text. Reading is recursive
 * descent: one Parser moves a single position through the text, each step returns false on
 * failure, and the first failure's message ends up in the ParseResult. Writing walks the tree
 * recursively and appends to one string, with a negative indent selecting the compact form. Finite
 * floating-point numbers are written with a fraction or an exponent, because the reader tells
 * integers from floating point by spelling alone.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace velmora::json {

// ---- Object / Value ----------------------------------------------------------------------------

const Value* Object::find(std::string_view key) const {
    // The first match wins. When an object was parsed with DuplicateMembers::Keep, later members
    // of the same name can be reached only through members().
    for (const auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Object& Object::set(std::string key, Value value) {
    // Assigning in place keeps the member's position, and so the order in which it is written.
    // With repeated names only the first one changes.
    if (Value* existing = find(key))
        *existing = std::move(value);
    else
        members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Compares the member lists in order, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
bool Object::operator==(const Object& o) const { return members_ == o.members_; }

double Value::as_double() const {
    switch (kind()) {
        case Kind::UInt:
            return double(std::get<uint64_t>(data_));
        case Kind::NegInt:
            return double(std::get<int64_t>(data_));
        case Kind::Float:
            return std::get<double>(data_);
        case Kind::Float32:
            return std::get<F32>(data_).value;
        // Asking a non-number for a double fails with the same exception std::get throws in the
        // other accessors.
        default:
            throw std::bad_variant_access();
    }
}

const Value* Value::get(std::string_view key) const {
    // as_object() would throw on any other kind, so this test is what lets callers probe an
    // arbitrary value.
    if (!is_object()) return nullptr;
    return as_object().find(key);
}

bool Value::operator==(const Value& o) const {
    if (is_number() && o.is_number()) {
        // Numbers of different kinds are unequal even when their amounts agree: integer 1 differs
        // from 1.0. A Float32 also differs from the Float that its written text parses back to.
        if (kind() != o.kind()) return false;
        if (kind() == Kind::Float32) return std::get<F32>(data_).value == std::get<F32>(o.data_).value;
    }
    return data_ == o.data_;
}

// ---- Reader ------------------------------------------------------------------------------------

namespace {

// Bounds the recursion between value, array and object, and with it the stack used. The outermost
// container has depth 1, so 128 nested brackets are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

// Good for one run() only, since neither the position nor the error is reset. The text is held as
// a view and must outlive the parser.
class Parser {
  public:
    Parser(std::string_view t, DuplicateMembers duplicates) : text_(t), duplicates_(duplicates) {}

    ParseResult run() {
        ParseResult r;
        // Tested before anything else, as value() would refuse the same bytes with a mere
        // "expected value". The casts matter where char is signed: 0xEF would otherwise compare as
        // a negative number.
        if (text_.size() >= 3 && uint8_t(text_[0]) == 0xEF && uint8_t(text_[1]) == 0xBB &&
            uint8_t(text_[2]) == 0xBF) {
            r.error = "byte-order mark is not allowed at line 1 column 1";
            return r;
        }
        skip_ws();
        Value v;
        if (!value(v, 0)) {
            r.error = error_;
            return r;
        }
        skip_ws();
        if (pos_ != text_.size()) {
            fail("trailing characters");
            r.error = error_;
            return r;
        }
        // The value is set on this path alone, so a half-built tree never reaches the caller.
        r.value = std::move(v);
        return r;
    }

  private:
    // Returns false in every case so that callers can write "return fail(...)". The message takes
    // its position from pos_, so a caller that wants to point elsewhere must move pos_ first. Once
    // a message is set, later calls leave it alone.
    bool fail(std::string_view what) {
        if (error_.empty()) {
            // Line and column are found by rescanning from the start, which spares the normal path
            // any bookkeeping. UTF-8 continuation bytes (10xxxxxx) don't advance the column, so a
            // two-byte "é" counts as one.
            size_t line = 1, col = 1;
            for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
                if (text_[i] == '\n') {
                    ++line;
                    col = 1;
                } else if ((uint8_t(text_[i]) & 0xC0) != 0x80) {
                    ++col;
                }
            }
            error_ = fmt::format("{} at line {} column {}", what, line, col);
        }
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Has no bounds check of its own; at_end() must be ruled out first.
    char peek() const { return text_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++pos_;
            else
                break;
        }
    }

    bool literal(std::string_view word) {
        // substr cuts off at the end of the text, so a truncated "nul" simply compares unequal.
        // What follows the word isn't examined: in "nullx" the x is refused by whoever called
        // value().
        if (text_.substr(pos_, word.size()) != word) return fail("expected value");
        pos_ += word.size();
        return true;
    }

    // Expects pos_ on the value's first character, with white space already skipped by the caller.
    // On false, out may have been assigned already and means nothing.
    bool value(Value& out, int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                out = Value();
                return literal("null");
            case 't':
                out = Value(true);
                return literal("true");
            case 'f':
                out = Value(false);
                return literal("false");
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case '[':
                // Only containers add a level; scalars are read at the depth of the container
                // around them.
                return array(out, depth + 1);
            case '{':
                return object(out, depth + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail("expected value");
        }
    }

    bool array(Value& out, int depth) {
        // Checked before the bracket is consumed, so the error position is the bracket that went
        // too deep.
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;  // [
        Array items;
        skip_ws();
        // The empty array is settled here, so the loop below can insist on a value each time
        // round. A text that ends after "[" also enters the loop, where value() reports the EOF.
        if (!at_end() && peek() == ']') {
            ++pos_;
            out = Value(std::move(items));
            return true;
        }
        for (;;) {
            skip_ws();
            Value item;
            if (!value(item, depth)) return false;
            items.push_back(std::move(item));
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                // Without this test the next round would report "expected value" for the bracket.
                // "[1,]" fails at column 4, the bracket itself.
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                out = Value(std::move(items));
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    bool object(Value& out, int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;  // {
        Object obj;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            out = Value(std::move(obj));
            return true;
        }
        for (;;) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            // Remembered so that a duplicate is reported at its opening quote and not behind the
            // name: in {"a":1,"a":2} that is column 8.
            size_t key_pos = pos_;
            std::string key;
            if (!string(key)) return false;
            if (duplicates_ == DuplicateMembers::Refuse && obj.contains(key)) {
                pos_ = key_pos;
                return fail("duplicate field");
            }
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            Value v;
            if (!value(v, depth)) return false;
            // Appends directly because Object::set would overwrite the earlier member of that
            // name, losing the repeats that Keep must preserve.
            obj.members().emplace_back(std::move(key), std::move(v));
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == '}') return fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                out = Value(std::move(obj));
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }

    // The first byte tells the length and the following ones carry six bits each: 0x20AC becomes
    // E2 82 AC. Surrogates aren't checked here; string() has combined or refused them before
    // calling.
    static void append_utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xC0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += char(0xE0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        } else {
            s += char(0xF0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3F));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        }
    }

    // Reads four hex digits starting right behind the "u", shifting the result by four bits per
    // digit: "00e9" gives 0xE9. The length test up front covers all four reads.
    bool hex4(uint32_t& out) {
        if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= uint32_t(c - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return true;
    }

    // Starts on the opening quote and ends just behind the closing one, appending decoded text to
    // out. Callers pass an empty string.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            // Unsigned, because a signed char would make the bytes of multi-byte characters
            // negative and have them refused as control characters below.
            uint8_t c = uint8_t(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return fail("EOF while parsing a string");
                char e = text_[pos_++];
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        uint32_t cp = 0;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            uint32_t lo = 0;
                            if (text_.substr(pos_, 2) != "\\u")
                                return fail("lone leading surrogate in hex escape");
                            pos_ += 2;
                            if (!hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return fail("unexpected end of hex escape");
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default:
                        // Steps back onto the character after the backslash, so the message points
                        // at it.
                        --pos_;
                        return fail("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += char(c);
                ++pos_;
                continue;
            }
            // A length of 0 is taken as malformed; otherwise the whole sequence is copied
            // unchanged.
            size_t n = utf8_sequence_length(text_, pos_);
            if (n == 0) return fail("invalid unicode code point");
            out.append(text_.substr(pos_, n));
            pos_ += n;
        }
    }

    // Checks the JSON grammar by hand before converting, because std::from_chars alone would
    // accept spellings JSON forbids, such as leading zeros. Starts on the minus sign or the first
    // digit.
    bool number(Value& out) {
        size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
        if (peek() == '0') {
            // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        // Spelling decides the kind, not the amount: 1e2 and 100.0 become Float, 100 becomes UInt.
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        const char* b = text_.data() + start;
        const char* e = text_.data() + pos_;
        // 18446744073709551615 still fits uint64_t; one more makes from_chars report an overflow,
        // and control falls through to the double conversion. Negative numbers do the same below
        // -9223372036854775808.
        if (!is_float) {
            if (negative) {
                int64_t v;
                auto [p, ec] = std::from_chars(b, e, v);
                if (ec == std::errc() && p == e) {
                    // "-0" becomes UInt 0, so a NegInt is always below zero. "-0.0" takes the
                    // floating-point path instead.
                    out = v == 0 ? Value(uint64_t{0}) : Value(static_cast<long long>(v));
                    return true;
                }
            } else {
                uint64_t v;
                auto [p, ec] = std::from_chars(b, e, v);
                if (ec == std::errc() && p == e) {
                    out = Value(static_cast<unsigned long long>(v));
                    return true;
                }
            }
            // Too large for a 64-bit integer: kept as a floating-point value.
        }
        double d;
        auto [p, ec] = std::from_chars(b, e, d);
        // The error code is tested first because from_chars leaves d unset when the number is out
        // of range, as with 1e400.
        if (ec == std::errc::result_out_of_range || !std::isfinite(d)) return fail("number out of range");
        if (ec != std::errc() || p != e) return fail("invalid number");
        out = Value(d);
        return true;
    }

    std::string_view text_;
    DuplicateMembers duplicates_;
    // Byte offset of the next unread character; equal to the text's size at the end.
    size_t pos_ = 0;
    // Empty until something fails, so it also serves as the flag that a message is already set.
    std::string error_;
};

// ---- Writer ------------------------------------------------------------------------------------

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // Bytes from 0x80 up are copied as they are, so UTF-8 text isn't escaped. The loop variable
    // must be unsigned, or those bytes would fall under the control-character test.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += char(c);
        }
    }
    out += '"';
}

// indent is the number of spaces per level, negative for no white space at all; level is the depth
// of v itself. The caller has already placed the output where v starts.
void write_value(std::string& out, const Value& v, int indent, int level) {
    auto newline = [&](int lvl) {
        if (indent < 0) return;
        out += '\n';
        out.append(size_t(indent * lvl), ' ');
    };
    switch (v.kind()) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case Kind::UInt:
            out += std::to_string(v.as_uint());
            break;
        case Kind::NegInt:
            out += std::to_string(v.as_negint());
            break;
        case Kind::Float:
            out += format_f64(v.as_double());
            break;
        case Kind::Float32:
            // Widening a float to double and narrowing it back loses nothing. Formatting it as a
            // float gives "0.1", where the widened double would need "0.10000000149011612".
            out += format_f32(float(v.as_double()));
            break;
        case Kind::String:
            write_string(out, v.as_string());
            break;
        case Kind::Array: {
            const auto& a = v.as_array();
            out += '[';
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                newline(level + 1);
                write_value(out, a[i], indent, level + 1);
            }
            // Elements sit one level deeper than the brackets, so the closing one returns to this
            // level. Skipping the break for an empty array is what yields "[]".
            if (!a.empty()) newline(level);
            out += ']';
            break;
        }
        case Kind::Object: {
            const auto& o = v.as_object();
            out += '{';
            bool first = true;
            // Stored order is written order, and members with repeated names are all written.
            for (const auto& [k, val] : o.members()) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                write_string(out, k);
                out += indent < 0 ? ":" : ": ";
                write_value(out, val, indent, level + 1);
            }
            if (!o.empty()) newline(level);
            out += '}';
            break;
        }
    }
}

// to_chars without a precision gives the fewest digits that restore the same value of type F, so
// the float and double versions can differ for one number.
template <typename F>
std::string shortest(F f) {
    if (!std::isfinite(f)) return "null";
    // The shortest form of a double needs at most 24 characters, so the buffer can't run out and
    // ec isn't looked at.
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, p);
    size_t e = s.find('e');
    if (e == std::string::npos) {
        // A whole number keeps a fraction so it reads back as floating point ("1.0", "48000.0").
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // Exponent without "+" and leading zeros: "1e-7", "1e20".
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    // The sign has to be noted before the next line erases it.
    bool neg = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    // "1e-07" arrives here as "07" and leaves as "7", giving "1e-7". The min keeps the last digit
    // should the exponent consist of zeros only.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (neg ? "-" : "") + exponent;
}

}  // namespace

ParseResult parse(std::string_view text, DuplicateMembers duplicates) {
    // The result owns its strings, so the text need only stay valid during this call.
    return Parser(text, duplicates).run();
}

std::string write_compact(const Value& v) {
    std::string out;
    // -1 turns off both the line breaks and the space after a colon.
    write_value(out, v, -1, 0);
    return out;
}

std::string write_pretty(const Value& v) {
    std::string out;
    write_value(out, v, 2, 0);
    return out;
}

std::string format_f32(float f) { return shortest(f); }
std::string format_f64(double d) { return shortest(d); }

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return fmt::format("boolean `{}`", v.as_bool());
        case Kind::UInt:
            return fmt::format("integer `{}`", v.as_uint());
        case Kind::NegInt:
            return fmt::format("integer `{}`", v.as_negint());
        case Kind::Float:
            return fmt::format("floating point `{}`", format_f64(v.as_double()));
        case Kind::Float32:
            return fmt::format("floating point `{}`", format_f32(float(v.as_double())));
        case Kind::String:
            // The string goes in whole and unescaped, so the result is a message for people and
            // not JSON.
            return fmt::format("string \"{}\"", v.as_string());
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    // The switch returns for each declared Kind, so this line serves only a value outside the
    // enum.
    return "value";
}

}  // namespace velmora::json
