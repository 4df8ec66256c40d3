// Strict reading of the records in the plug-in files (settings, presets, the probe's answer): every
// listed member is required unless its getter says otherwise, kinds are never converted, unknown members
// are ignored. Duplicate member names never get this far: the JSON reader refuses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmora::vst3 {

// Reads the members of one object. The getters answer an empty value after a fault; only the first
// fault is kept, as "<where>: <fault>" ("cached_plugins[1]: missing field `vendor`").
class RecordReader {
  public:
    RecordReader(const json::Value& value, std::string where);

    std::string text(std::string_view key);
    bool flag(std::string_view key);
    double number(std::string_view key);   // any JSON number
    uint64_t count(std::string_view key);  // a non-negative integer of 64 bits
    // Missing or null: none.
    std::optional<uint64_t> optional_count(std::string_view key);
    std::vector<std::string> texts(std::string_view key);
    // The elements of an array member; empty after a fault.
    const json::Array& list(std::string_view key);

    // Records a fault found by the caller (in an element of a list).
    void fail(std::string fault);
    bool ok() const { return !fault_; }
    const std::optional<std::string>& fault() const { return fault_; }

  private:
    const json::Value* member(std::string_view key);
    void wrong_type(std::string_view key, const json::Value& v, std::string_view expected);

    const json::Object* object_ = nullptr;
    std::string where_;
    std::optional<std::string> fault_;
};

// A list of records as a JSON array, each element through its own to_json.
template <class Record>
json::Value to_json_list(const std::vector<Record>& records) {
    json::Array a;
    for (const auto& r : records) a.push_back(to_json(r));
    return a;
}

// "<key>[i]": the place of a list element, relative to its record.
std::string element_place(std::string_view key, size_t index);

}  // namespace velmora::vst3
