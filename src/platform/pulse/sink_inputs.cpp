#include "platform/pulse/sink_inputs.h"

#include <charconv>
#include <cstring>

namespace velmora::pulse {

namespace {

std::optional<uint32_t> parse_pid(const char* text) {
    if (!text) return std::nullopt;
    uint32_t pid = 0;
    const char* end = text + std::strlen(text);
    auto [last, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc() || last != end || last == text) return std::nullopt;
    return pid;
}

}  // namespace

SinkInput sink_input_from_info(const pa_sink_input_info& info) {
    SinkInput s;
    s.index = info.index;
    s.sink = info.sink;
    s.corked = info.corked != 0;
    if (info.proplist) {
        s.pid = parse_pid(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
        if (const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME)) s.app_name = name;
    }
    return s;
}

Result<std::vector<SinkInput>> list_sink_inputs(Connection& conn) {
    struct Listing {
        std::vector<SinkInput> items;
        std::atomic<bool> done{false};
        bool failed = false;
        Signal* signal;
    } listing;
    listing.signal = &conn.signal();
    Status st = conn.run_operation(
        [&] {
            return pa_context_get_sink_input_info_list(
                conn.context(),
                [](pa_context*, const pa_sink_input_info* info, int eol, void* p) {
                    auto* l = static_cast<Listing*>(p);
                    if (eol) {
                        l->failed = eol < 0;
                        l->done = true;
                        l->signal->notify();
                        return;
                    }
                    if (info) l->items.push_back(sink_input_from_info(*info));
                },
                &listing);
        },
        listing.done, "Sink-Inputs");
    if (!st) return err(st.error());
    if (listing.failed) {
        Connection::Lock lock(conn);
        return err("Sink-Inputs: " + conn.last_error());
    }
    return std::move(listing.items);
}

Result<std::vector<SinkInput>> list_sink_inputs() {
    auto conn = Connection::open("velmora-pa-list");
    if (!conn) return err(conn.error());
    return list_sink_inputs(**conn);
}

}  // namespace velmora::pulse
