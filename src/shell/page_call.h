// One call from the page to the shell, as the injected scripts send it, and the reply text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmora::shell {

enum class PageOp { Invoke, PickFolder, OpenUrl, Message, Confirm };

struct PageRequest {
    PageOp op = PageOp::Invoke;
    std::string name;                         // Invoke: the command
    json::Value args;                         // Invoke: the argument object
    std::string text;                         // Message, Confirm
    std::string title;                        // PickFolder
    std::optional<std::string> default_path;  // PickFolder
    std::string url;                          // OpenUrl
};

Result<PageRequest> parse_page_request(std::string_view message);

// What a named command answered: ok with its compact JSON, or the error text.
struct CommandReply {
    bool ok;
    std::string text;
};

// Runs one named command; the program's dispatcher behind it.
using CommandHandler = std::function<CommandReply(std::string_view name, const json::Value& args)>;

// Reply texts the injected scripts read.
std::string reply_value(const json::Value& value);
std::string reply_json(std::string_view compact_json);
std::string reply_error(std::string_view message);
std::string reply_command(const CommandReply& reply);

// The facility and operation of the permission set a request needs; empty for commands.
struct FacilityOp {
    std::string_view facility, operation;
};
std::optional<FacilityOp> facility_of(PageOp op);

}  // namespace velmora::shell
