/*
 * Builds the list of sink inputs by joining two server queries on the client index. The clients
 * are read first and reduced to a map from index to process id, then the streams are read and
 * converted one by one, and the map fills in the pids the streams lack. Both queries go through
 * list_all, which turns libpulse's callback style into a blocking call with a Status. A failure in
 * either query ends the whole listing, so no partial list is returned.
 */
#include "platform/pulse/sink_inputs.h"

#include <charconv>
#include <cstring>

namespace velmora::pulse {

namespace {

// The whole text must be a decimal number that fits 32 bits: "1234" gives 1234, while "12a" stops
// at the "a", and "4294967296" overflows; both of these give nothing, as do an empty text, a sign
// or a leading space.
std::optional<uint32_t> parse_pid(const char* text) {
    if (!text) return std::nullopt;
    uint32_t pid = 0;
    const char* end = text + std::strlen(text);
    auto [last, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc() || last != end || last == text) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<uint32_t> process_id_property(const pa_proplist* props) {
    if (!props) return std::nullopt;
    return parse_pid(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID));
}

SinkInput sink_input_from_info(const pa_sink_input_info& info) {
    SinkInput s;
    s.index = info.index;
    s.sink = info.sink;
    s.client = info.client;
    s.corked = info.corked != 0;
    s.pid = process_id_property(info.proplist);
    if (info.proplist) {
        // The assignment copies the text into app_name, so the result does not depend on the
        // property list staying alive.
        if (const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME)) s.app_name = name;
    }
    return s;
}

void ClientPids::update(const pa_client_info& info) { set(info.index, process_id_property(info.proplist)); }

// An absent pid removes the entry, so a client that no longer reports one does not keep its old
// value.
void ClientPids::set(uint32_t client, std::optional<uint32_t> pid) {
    if (pid) {
        pids_[client] = *pid;
    } else {
        pids_.erase(client);
    }
}

void ClientPids::resolve(SinkInput& input) const {
    // The stream's own pid wins over the client's, and a stream without a client has nothing to
    // look up.
    if (input.pid || input.client == PA_INVALID_INDEX) return;
    auto it = pids_.find(input.client);
    if (it != pids_.end()) input.pid = it->second;
}

namespace {

// Runs one of the server's list queries and hands each entry to `on_item` (on the loop thread).
template <typename Info, typename OnItem>
Status list_all(Connection& conn, const char* what,
                pa_operation* (*list)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
                OnItem on_item) {
    // The callback reaches this stack object through a raw pointer, so it must not run after
    // list_all has returned.
    struct Listing {
        OnItem* on_item;
        std::atomic<bool> done{false};
        bool failed = false;
        Signal* signal;
    } listing{&on_item, {}, false, &conn.signal()};
    Status st = conn.run_operation(
        [&] {
            return list(
                conn.context(),
                [](pa_context*, const Info* info, int eol, void* p) {
                    auto* l = static_cast<Listing*>(p);
                    // libpulse passes eol 0 with each entry, then a final call without one:
                    // positive at the end of the list, negative on an error.
                    if (eol) {
                        l->failed = eol < 0;
                        // Set after failed, so that whoever sees done also sees the final failed;
                        // the notify comes last so that a woken waiter finds done set.
                        l->done = true;
                        l->signal->notify();
                        return;
                    }
                    if (info) (*l->on_item)(*info);
                },
                &listing);
        },
        listing.done, what);
    if (!st) return st;
    // The query can run to its end and still report an error through eol, which st does not show.
    if (listing.failed) {
        Connection::Lock lock(conn);
        return err(std::string(what) + ": " + conn.last_error());
    }
    return ok_status();
}

}  // namespace

Result<ClientPids> list_client_pids(Connection& conn) {
    ClientPids pids;
    Status st = list_all<pa_client_info>(conn, "Clients", &pa_context_get_client_info_list,
                                         [&](const pa_client_info& info) { pids.update(info); });
    if (!st) return err(st.error());
    return pids;
}

Result<std::vector<SinkInput>> list_sink_inputs(Connection& conn) {
    // A client that connects after this query is not in the map, so its stream keeps an absent pid
    // unless it carries its own.
    auto clients = list_client_pids(conn);
    if (!clients) return err(clients.error());
    std::vector<SinkInput> items;
    Status st = list_all<pa_sink_input_info>(
        conn, "Sink-Inputs", &pa_context_get_sink_input_info_list,
        [&](const pa_sink_input_info& info) { items.push_back(sink_input_from_info(info)); });
    if (!st) return err(st.error());
    for (SinkInput& input : items) clients->resolve(input);
    return items;
}

Result<std::vector<SinkInput>> list_sink_inputs() {
    auto conn = Connection::open("velmora-pa-list");
    if (!conn) return err(conn.error());
    // The items own their strings and numbers, so they stay valid once this local connection is
    // gone.
    return list_sink_inputs(**conn);
}

}  // namespace velmora::pulse
