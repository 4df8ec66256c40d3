/*
 * Reads typed members out of one JSON object and keeps the first thing that was wrong. Required
 * members are looked up through member(); a missing key or a wrong kind records a fault, after
 * which each lookup answers nothing. A caller can therefore read a whole record straight through
 * and ask ok() once at the end, which it must, since an empty value may also be real content. The
 * JSON value is borrowed and has to outlive the reader.
 */
#include "vst3/discovery/record_reader.h"

#include <fmt/format.h>

namespace velmora::vst3 {

namespace {
// Lets list() answer a reference after a fault; a local array would be gone before the caller
// reads it.
const json::Array kNoElements;
}

RecordReader::RecordReader(const json::Value& value, std::string where) : where_(std::move(where)) {
    if (value.is_object())
        object_ = &value.as_object();
    else
        fail(fmt::format("invalid type: {}, expected a map", json::describe(value)));
}

void RecordReader::fail(std::string fault) {
    if (fault_) return;
    // With an empty place, as for a file's outermost record, the fault stands alone without a
    // leading ": ".
    fault_ = where_.empty() ? std::move(fault) : where_ + ": " + fault;
}

const json::Value* RecordReader::member(std::string_view key) {
    if (fault_ || !object_) return nullptr;
    const json::Value* v = object_->find(key);
    if (!v) fail(fmt::format("missing field `{}`", key));
    return v;
}

void RecordReader::wrong_type(std::string_view key, const json::Value& v, std::string_view expected) {
    fail(fmt::format("{}: invalid type: {}, expected {}", key, json::describe(v), expected));
}

std::string RecordReader::text(std::string_view key) {
    const json::Value* v = member(key);
    if (!v) return {};
    if (!v->is_string()) {
        wrong_type(key, *v, "a string");
        return {};
    }
    return v->as_string();
}

bool RecordReader::flag(std::string_view key) {
    const json::Value* v = member(key);
    if (!v) return false;
    if (!v->is_bool()) {
        wrong_type(key, *v, "a boolean");
        return false;
    }
    return v->as_bool();
}

double RecordReader::number(std::string_view key) {
    const json::Value* v = member(key);
    if (!v) return 0;
    if (!v->is_number()) {
        wrong_type(key, *v, "a number");
        return 0;
    }
    return v->as_double();
}

uint64_t RecordReader::count(std::string_view key) {
    const json::Value* v = member(key);
    if (!v) return 0;
    // Stricter than number(): -1 or 1.5 is a fault here instead of being wrapped or cut to fit.
    if (v->kind() != json::Kind::UInt) {
        wrong_type(key, *v, "u64");
        return 0;
    }
    return v->as_uint();
}

std::optional<uint64_t> RecordReader::optional_count(std::string_view key) {
    // Does its own lookup because member() would record a missing key as a fault.
    if (fault_ || !object_) return std::nullopt;
    const json::Value* v = object_->find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->kind() != json::Kind::UInt) {
        wrong_type(key, *v, "u64 or null");
        return std::nullopt;
    }
    return v->as_uint();
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
    std::vector<std::string> out;
    const json::Array& items = list(key);
    for (size_t i = 0; i < items.size(); ++i) {
        // One bad element discards the texts already read: for ["a", 5] the fault names [1] and
        // the answer is empty.
        if (!items[i].is_string()) {
            fail(
                fmt::format("{}[{}]: invalid type: {}, expected a string", key, i, json::describe(items[i])));
            return {};
        }
        out.push_back(items[i].as_string());
    }
    return out;
}

const json::Array& RecordReader::list(std::string_view key) {
    const json::Value* v = member(key);
    if (!v) return kNoElements;
    if (!v->is_array()) {
        wrong_type(key, *v, "a sequence");
        return kNoElements;
    }
    return v->as_array();
}

std::string element_place(std::string_view key, size_t index) { return fmt::format("{}[{}]", key, index); }

}  // namespace velmora::vst3
