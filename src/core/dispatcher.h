// Dispatching one call of the page (or of a tool) to its command.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/shared_states.h"

namespace velmora {

struct CommandAnswer {
    bool ok;
    // ok: the answer as compact JSON; otherwise the error text (unquoted).
    std::string text;
};

// Runs the named command with the call's argument object. Answers nothing for a name that is not a
// command; the caller then refuses the call with unknown_command_text.
std::optional<CommandAnswer> dispatch_command(SharedStates& states, std::string_view name,
                                              const json::Value& payload);

std::string unknown_command_text(std::string_view name);

struct CommandRow;
// Reads a row's input from the argument object: the value for the body, or the call's refusal text.
Result<std::any> read_command_input(const CommandRow& row, const json::Value& payload);

}  // namespace velmora
