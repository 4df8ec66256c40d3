/*
 * Runs a small HTTP server on a detached thread and turns accepted posts into titles. A request
 * passes the origin, method and path checks, then its body is read, checked as UTF-8 and parsed
 * into a payload. Artist and title are joined and handed to the now-playing state under a lock
 * shared by the connection threads.
 */
#include "streaming/vdj_push.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "streaming/push_listener_settings.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

namespace {

constexpr std::string_view kLog = "velmora_studio_lib::vdj_push";

std::atomic<uint64_t> g_last_push_unix{0};
// Connections are read side by side; their titles are handed over one at a time.
std::mutex g_hand_over;

Error invalid_type(const json::Value& v, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", v.is_null() ? "unit value" : json::describe(v),
                           expected));
}

using FieldReader = std::function<Status(const json::Value&)>;

// The reader keeps a reference to out, so it must not outlive the payload it fills. It checks the
// type before it writes, as do the other readers.
FieldReader text(std::string& out) {
    return [&out](const json::Value& v) -> Status {
        if (!v.is_string()) return invalid_type(v, "a string");
        out = v.as_string();
        return ok_status();
    };
}

FieldReader number(double& out) {
    return [&out](const json::Value& v) -> Status {
        if (!v.is_number()) return invalid_type(v, "f64");
        out = v.as_double();
        return ok_status();
    };
}

// Takes integers only. Non-negative and negative ones come as separate kinds, so each branch tests
// the one bound it can break, and does so before narrowing: 2147483648 is refused, while -1 comes
// as NegInt and fits.
FieldReader deck(int32_t& out) {
    return [&out](const json::Value& v) -> Status {
        if (v.kind() == json::Kind::UInt) {
            if (v.as_uint() > uint64_t(std::numeric_limits<int32_t>::max()))
                return err(fmt::format("invalid value: integer `{}`, expected i32", v.as_uint()));
            out = int32_t(v.as_uint());
            return ok_status();
        }
        if (v.kind() == json::Kind::NegInt) {
            if (v.as_negint() < std::numeric_limits<int32_t>::min())
                return err(fmt::format("invalid value: integer `{}`, expected i32", v.as_negint()));
            out = int32_t(v.as_negint());
            return ok_status();
        }
        return invalid_type(v, "i32");
    };
}

net::HttpReply reply(int status, std::string_view body) { return {status, std::string(body)}; }

void serve_forever(std::shared_ptr<NowPlayingState> state) {
    auto server = net::LocalHttpServer::bind("127.0.0.1", vdj_push_port());
    if (!server) {
        log::warn(kLog,
                  "VDJ-Push-Listener konnte nicht auf {} binden: {}. Zweite Studio-Instanz? Port belegt? "
                  "VDJ-Bridge deaktiviert.",
                  vdj_push_address(), server.error());
        return;
    }
    log::info(kLog, "VDJ-Push-Listener aktiv auf http://{}", vdj_push_address());
    // The state by value: connection threads may still answer after serve() has returned.
    std::string why = server->serve([state](net::HttpExchange& x) { return answer_vdj_push(*state, x); });
    log::warn(kLog, "VDJ-Push-Listener beendet (der Server liefert keine Anfragen mehr: {})", why);
}

}  // namespace

Result<VdjPayload> parse_vdj_payload(std::string_view body) {
    // Repeated keys have to survive parsing, or the seen check further down could not refuse them.
    auto parsed = json::parse(body, json::DuplicateMembers::Keep);
    if (!parsed.value) return err(parsed.error);
    const json::Value& v = *parsed.value;
    VdjPayload p;
    // The order is part of the format, because an array fills the fields by position: [1, "A",
    // "T"] sets live_deck, live_artist and live_title and leaves the other three at 0. The readers
    // point into p, so p has to be declared before them.
    const std::vector<std::pair<std::string_view, FieldReader>> fields = {
        {"live_deck", deck(p.live_deck)},           {"live_artist", text(p.live_artist)},
        {"live_title", text(p.live_title)},         {"crossfader", number(p.crossfader)},
        {"master_volume", number(p.master_volume)}, {"live_bpm", number(p.live_bpm)},
    };
    if (v.is_array()) {
        const auto& items = v.as_array();
        // Has to come before the loop, which uses the array position as an index into fields.
        if (items.size() > fields.size())
            return err(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            if (auto r = fields[i].second(items[i]); !r) return err(r.error());
        return p;
    }
    if (!v.is_object()) return invalid_type(v, "struct VdjPayload");
    std::vector<bool> seen(fields.size(), false);
    // A key that matches no field passes through the inner loop without effect, even when
    // repeated. A known key with the value null is refused by its reader, unlike an absent key,
    // which keeps its default.
    for (const auto& [name, value] : v.as_object().members()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].first != name) continue;
            if (seen[i]) return err(fmt::format("duplicate field `{}`", name));
            if (auto r = fields[i].second(value); !r) return err(r.error());
            seen[i] = true;
        }
    }
    return p;
}

std::string join_artist_title(std::string_view artist, std::string_view title) {
    // Trimming comes before the tests for empty, so a blank artist with the title "Song" gives
    // "Song" without a dangling dash, and two blank parts give an empty text.
    artist = trim_white_space(artist);
    title = trim_white_space(title);
    if (!artist.empty() && !title.empty()) return fmt::format("{} - {}", artist, title);
    return std::string(artist.empty() ? title : artist);
}

std::string vdj_push_address() { return fmt::format("127.0.0.1:{}", vdj_push_port()); }

uint64_t last_push_unix() { return g_last_push_unix.load(); }

net::HttpReply answer_vdj_push(NowPlayingState& state, net::HttpExchange& request) {
    // Checked first, so that a refused request neither has its body read here nor changes the push
    // time.
    if (auto origin = request.header("Origin")) {
        log::debug(kLog, "VDJ-Push: Anfrage aus dem Browser abgewiesen (Origin {})", *origin);
        return reply(403, "Forbidden");
    }
    if (request.method() != "POST") return reply(405, "Method Not Allowed");
    if (request.target() != "/api/vdj-push") return reply(404, "Not Found");
    auto body = request.read_body(kVdjPushMaxBody);
    // Bad encoding becomes the same kind of error as a failed read, so both end in the 400 below.
    if (body && !is_valid_utf8(*body)) body = err("stream did not contain valid UTF-8");
    if (!body) {
        log::debug(kLog, "VDJ-Push: Body-Read-Fehler: {}", body.error());
        return reply(400, "Bad Request");
    }
    auto payload = parse_vdj_payload(*body);
    if (!payload) {
        log::debug(kLog, "VDJ-Push: JSON-Parse-Fehler: {}", payload.error());
        return reply(400, "Bad JSON");
    }
    // Taken only once the body is read and parsed, so a slow client does not hold up the others.
    // It is kept until the return, so one push's time and title are both handed over before the
    // next push's.
    std::lock_guard hand_over(g_hand_over);
    g_last_push_unix.store(unix_now().value_or(0));
    std::string title = join_artist_title(payload->live_artist, payload->live_title);
    // A payload without artist and title, such as {}, still counts as a push and is answered with
    // 200, but leaves the state alone.
    if (!title.empty()) on_vdj_track(state, title);
    return reply(200, "ok");
}

Status start_vdj_push_listener(std::shared_ptr<NowPlayingState> state) {
    try {
        // The detached thread takes over a share of the state and so keeps it alive after the
        // caller has let go of its own.
        std::thread(serve_forever, std::move(state)).detach();
    } catch (const std::system_error& e) {
        return err(sys_error_text(e.code().value()));
    }
    return ok_status();
}

}  // namespace velmora::streaming
