// Which process a stream belongs to: the stream's own application.process.id, else its client's.
#include "platform/pulse/sink_inputs.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::pulse {
namespace {

using Props = std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)>;

Props props(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Props p(pa_proplist_new(), &pa_proplist_free);
    for (auto& [key, value] : entries) pa_proplist_sets(p.get(), key, value);
    return p;
}

TEST(SinkInputPid, StreamFirstThenItsClient) {
    ClientPids clients;
    // A client of a program that talks to PipeWire directly, and one that says nothing useful: the
    // server's own pid in pipewire.sec.pid must not stand in for the application's.
    auto direct = props({{"application.process.id", "4242"}, {"pipewire.sec.pid", "4242"}});
    auto silent = props({{"pipewire.sec.pid", "777"}, {"application.name", "pw-cat"}});
    pa_client_info direct_client{};
    direct_client.index = 5;
    direct_client.proplist = direct.get();
    pa_client_info silent_client{};
    silent_client.index = 6;
    silent_client.proplist = silent.get();
    clients.update(direct_client);
    clients.update(silent_client);

    struct Case {
        const char* what;
        const char* stream_pid;  // null: the stream has none
        uint32_t client;
        std::optional<uint32_t> pid;
    } cases[] = {
        {"the stream's own pid wins", "10", 5, 10u},
        {"no pid on the stream: the client's", nullptr, 5, 4242u},
        {"a malformed stream pid counts as none", "12ab", 5, 4242u},
        {"a client without application.process.id gives none", nullptr, 6, std::nullopt},
        {"an unknown client gives none", nullptr, 9, std::nullopt},
        {"a stream without a client", nullptr, PA_INVALID_INDEX, std::nullopt},
    };
    for (const Case& c : cases) {
        Props stream = c.stream_pid ? props({{"application.process.id", c.stream_pid}}) : props({});
        pa_sink_input_info info{};
        info.index = 3;
        info.client = c.client;
        info.sink = 1;
        info.proplist = stream.get();
        SinkInput input = sink_input_from_info(info);
        EXPECT_EQ(input.client, c.client) << c.what;
        clients.resolve(input);
        EXPECT_EQ(input.pid, c.pid) << c.what;
    }

    // A client that went away no longer lends its pid.
    clients.erase(5);
    pa_sink_input_info info{};
    info.client = 5;
    Props none = props({});
    info.proplist = none.get();
    SinkInput input = sink_input_from_info(info);
    clients.resolve(input);
    EXPECT_FALSE(input.pid);
}

}  // namespace
}  // namespace velmora::pulse
