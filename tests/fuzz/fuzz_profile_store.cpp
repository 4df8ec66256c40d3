// The reader of the stored profiles and settings: a store it accepts is written and read back equal.
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "core/profiles.h"
#include "fuzz_check.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.value) return 0;
    auto store = read_profile_store(*parsed.value);
    if (!store) return 0;
    auto again = read_profile_store(to_json(*store));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(json::write_compact(to_json(*again)) == json::write_compact(to_json(*store)));
    return 0;
}
