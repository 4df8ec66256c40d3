/*
 * Turns the JSON text of a page call into a PageRequest and builds the JSON text that answers it.
 * Parsing fills just the fields its operation uses and stops at the first missing required one, so
 * a caller gets either a request or an error text to pass to `reply_error`. The request's
 * operation then maps to the permission it needs.
 */
#include "shell/page_call.h"

namespace velmora::shell {

namespace {

// A missing key and a value that is not text give the same error, which names the key.
Result<std::string> string_member(const json::Value& msg, std::string_view key) {
    const json::Value* v = msg.get(key);
    if (!v || !v->is_string())
        return err(std::string("Shell-Aufruf ohne Text unter '") + std::string(key) + "'");
    return v->as_string();
}

}  // namespace

Result<PageRequest> parse_page_request(std::string_view message) {
    auto parsed = json::parse(message);
    if (!parsed.value || !parsed.value->is_object()) return err("Shell-Aufruf ist kein JSON-Objekt");
    const json::Value& msg = *parsed.value;
    auto op = string_member(msg, "op");
    if (!op) return err(op.error());

    PageRequest req;
    if (*op == "invoke") {
        auto name = string_member(msg, "name");
        if (!name) return err(name.error());
        req.op = PageOp::Invoke;
        req.name = *name;
        // Left-out args become {}; args of another JSON type pass through as they are.
        const json::Value* args = msg.get("args");
        req.args = args ? *args : json::Value(json::Object{});
    } else if (*op == "pickFolder") {
        req.op = PageOp::PickFolder;
        // Title and start folder are optional: missing or not text, they stay empty instead of
        // failing the call.
        auto title = string_member(msg, "title");
        req.title = title ? *title : std::string();
        auto path = string_member(msg, "defaultPath");
        if (path) req.default_path = *path;
    } else if (*op == "openUrl") {
        auto url = string_member(msg, "url");
        if (!url) return err(url.error());
        req.op = PageOp::OpenUrl;
        req.url = *url;
    } else if (*op == "message" || *op == "confirm") {
        auto text = string_member(msg, "text");
        if (!text) return err(text.error());
        req.op = *op == "message" ? PageOp::Message : PageOp::Confirm;
        req.text = *text;
    } else {
        return err("Unbekannte Shell-Operation");
    }
    return req;
}

// The text is pasted in unparsed, so it must already be valid JSON: `[1,2]` gives
// {"ok":true,"value":[1,2]}.
std::string reply_json(std::string_view compact_json) {
    return std::string("{\"ok\":true,\"value\":") + std::string(compact_json) + "}";
}

std::string reply_value(const json::Value& value) { return reply_json(json::write_compact(value)); }

// Goes through the JSON writer so that quotes and line breaks in the message are escaped.
std::string reply_error(std::string_view message) {
    json::Object o;
    o.set("ok", false);
    o.set("error", std::string(message));
    return json::write_compact(json::Value(std::move(o)));
}

std::string reply_command(const CommandReply& reply) {
    return reply.ok ? reply_json(reply.text) : reply_error(reply.text);
}

std::optional<FacilityOp> facility_of(PageOp op) {
    switch (op) {
        case PageOp::Invoke:
            return std::nullopt;
        case PageOp::PickFolder:
            return FacilityOp{"dialog", "open"};
        case PageOp::OpenUrl:
            return FacilityOp{"opener", "open_url"};
        case PageOp::Message:
            return FacilityOp{"dialog", "message"};
        case PageOp::Confirm:
            return FacilityOp{"dialog", "ask"};
    }
    return std::nullopt;
}

}  // namespace velmora::shell
