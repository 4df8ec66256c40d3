// The strict JSON reader, and the writer on everything it accepts: what it writes reads back as the
// same value, in both forms, and writing that again gives the same bytes.
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.value) {
        FUZZ_CHECK(!parsed.error.empty());
        return 0;
    }
    std::string compact = json::write_compact(*parsed.value);
    auto again = json::parse(compact);
    FUZZ_CHECK(again.value.has_value());
    FUZZ_CHECK(*again.value == *parsed.value);
    FUZZ_CHECK(json::write_compact(*again.value) == compact);
    auto pretty = json::parse(json::write_pretty(*parsed.value));
    FUZZ_CHECK(pretty.value.has_value() && *pretty.value == *parsed.value);
    return 0;
}
