// velmora-invoke: runs commands of the program headless, through the program's own dispatcher.
//
//   velmora-invoke NAME ['JSON']     one command (the argument object defaults to {})
//   velmora-invoke                   reads lines from standard input, each "NAME JSON" or "sleep SECONDS",
//                                    and runs them in order in this one process (state carries over)
//   --push-listener                  (first) also starts the DJ software's push listener on its fixed
//                                    port, as the program does; without it tools running side by side
//                                    never compete for that port
//
// Prints one line per command: {"ok":true,"value":<answer>} or {"ok":false,"error":"<text>"}.
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "core/dispatcher.h"
#include "core/startup.h"

using namespace velmora;

namespace {

std::string failure(std::string_view text) {
    return json::write_compact(json::Object().set("ok", false).set("error", text));
}

std::string run(SharedStates& states, std::string_view name, std::string_view arg_text) {
    json::Value payload = json::Object();
    if (!trim(arg_text).empty()) {
        auto parsed = json::parse(arg_text);
        if (!parsed.value) return failure("invalid JSON argument: " + parsed.error);
        payload = std::move(*parsed.value);
    }
    auto answer = dispatch_command(states, name, payload);
    if (!answer) return failure(unknown_command_text(name));
    if (!answer->ok) return failure(answer->text);
    return "{\"ok\":true,\"value\":" + answer->text + "}";
}

bool run_line(SharedStates& states, std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return true;
    size_t space = line.find_first_of(" \t");
    std::string_view name = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
    if (name == "sleep") {
        double seconds = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        if (ec != std::errc() || p != rest.data() + rest.size() || seconds < 0) {
            std::cout << failure("sleep needs a number of seconds") << std::endl;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return true;
    }
    const std::string out = run(states, name, rest);
    std::cout << out << std::endl;
    return out.rfind("{\"ok\":true", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    log::init_from_env();
    SharedStates states = build_shared_states();
    int first = 1;
    if (argc >= 2 && std::string_view(argv[1]) == "--push-listener") {
        start_push_listener(states);
        ++first;
    }
    if (argc > first) {
        std::string out = run(states, argv[first], argc > first + 1 ? argv[first + 1] : "");
        std::cout << out << std::endl;
        return out.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
    }
    std::string line;
    bool all_ok = true;
    while (std::getline(std::cin, line)) all_ok = run_line(states, line) && all_ok;
    return all_ok ? 0 : 1;
}
