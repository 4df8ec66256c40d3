// The command table: one row per named command of the page.
//
// A row gives the command's name, where its input stands in the argument object and how it is read,
// the shared states it is handed (in order, each with the parameter name the refusal texts quote), and
// its body. The dispatcher does the rest: look-up, reading the input, checking the states, running the
// body, writing the answer.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/shared_states.h"

namespace velmora {

// What a body receives: the read input (empty for commands without one) and the shared states.
struct CommandCall {
    std::string_view name;
    std::any input;
    SharedStates& states;

    template <typename T>
    const T& arg() const {
        return std::any_cast<const T&>(input);
    }
};

// A body answers a JSON value or fails with its message text.
using CommandBody = std::function<Result<json::Value>(CommandCall&)>;

// Reads the value found under the input key.
using InputReader = std::function<Result<std::any>(const json::Value*)>;

struct InputSpec {
    std::string_view key;  // empty: the command reads nothing
    InputReader read;
    bool optional = false;  // a missing key reads as null instead of failing the call
};

struct StateParam {
    StateId id;
    std::string_view param;  // "state", "enc", "worker", ...
};

struct CommandRow {
    std::string_view name;
    InputSpec input;
    std::vector<StateParam> states;
    CommandBody body;
};

// All 58 rows, in the order of the page's command list.
const std::vector<CommandRow>& command_table();

// Body of a command whose subsystem is not in this build yet.
Result<json::Value> not_available(CommandCall& call);

}  // namespace velmora
