/*
 * Turns a command name and an argument object into an answer: the name is looked up in the table,
 * the row's input is read, its shared states are checked, and only then does the body run. The
 * first step that fails ends the call, so a call with both a bad input and an absent state is
 * answered with the input's error. An unknown name gives no answer at all, which keeps it apart
 * from a command that failed.
 */
#include "core/dispatcher.h"

#include <fmt/format.h>

#include "core/arg_reader.h"
#include "core/command_table.h"

namespace velmora {

namespace {

const CommandRow* find_row(std::string_view name) {
    // Command names are 4 to 26 bytes long; anything else matches none.
    if (name.size() < 4 || name.size() > 26) return nullptr;
    // Exact, case-sensitive match in table order; if a name stood in two rows, the first would
    // win.
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

Result<std::any> read_command_input(const CommandRow& row, const json::Value& payload) {
    // The std::any stays empty, so a body of such a row must not call arg: the cast would throw
    // std::bad_any_cast.
    if (row.input.key.empty()) return std::any();
    const json::Value* value = payload.get(row.input.key);
    if (!row.input.read) {
        // A record whose reader comes with its subsystem: the key must be there; the body gets the raw value.
        if (!value) return err(args::missing_key(row.name, row.input.key));
        return std::any(*value);
    }
    // Stands in for an absent optional key, so a reader can dereference its pointer unchecked. It
    // is static because the pointer to it is used outside the branch that sets it.
    static const json::Value null_value;
    if (!value) {
        if (!row.input.optional) return err(args::missing_key(row.name, row.input.key));
        value = &null_value;
    }
    auto r = row.input.read(value);
    if (!r) return err(args::invalid_args(row.name, row.input.key, r.error()));
    return r;
}

bool SharedStates::has(StateId id) const {
    switch (id) {
        case StateId::Audio:
            return audio != nullptr;
        case StateId::Encoder:
            return encoder != nullptr;
        case StateId::Stream:
            return stream != nullptr;
        case StateId::Profile:
            return profiles != nullptr;
        case StateId::Vst3:
            return vst3 != nullptr;
        case StateId::Worker:
            return worker != nullptr;
        case StateId::Gui:
            return gui != nullptr;
        case StateId::Mixer:
            return mixer != nullptr;
        case StateId::NowPlaying:
            return now_playing != nullptr;
    }
    // A StateId without a case above counts as not registered.
    return false;
}

std::string unknown_command_text(std::string_view name) { return fmt::format("command {} not found", name); }

std::optional<CommandAnswer> dispatch_command(SharedStates& states, std::string_view name,
                                              const json::Value& payload) {
    const CommandRow* row = find_row(name);
    if (!row) return std::nullopt;

    auto input = read_command_input(*row, payload);
    if (!input) return CommandAnswer{false, input.error()};

    // Bodies dereference the state pointers without a check of their own, so a row has to list
    // each state its body uses.
    for (const StateParam& s : row->states)
        if (!states.has(s.id))
            return CommandAnswer{
                false, fmt::format("state `{}` of command `{}` is not registered", s.param, row->name)};

    CommandCall call{row->name, std::move(input.value()), states};
    auto result = row->body(call);
    if (!result) return CommandAnswer{false, result.error()};
    return CommandAnswer{true, json::write_compact(result.value())};
}

}  // namespace velmora
