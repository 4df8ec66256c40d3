// Every command's argument reading: the first byte picks a row of the command table, the rest is the
// argument object's text. Reading either yields the body's input or a refusal text, never anything else.
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "core/command_table.h"
#include "core/dispatcher.h"
#include "fuzz_check.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& table = command_table();
    const CommandRow& row = table[data[0] % table.size()];
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!parsed.value) return 0;
    auto input = read_command_input(row, *parsed.value);
    if (!input) FUZZ_CHECK(!input.error().empty());
    return 0;
}
