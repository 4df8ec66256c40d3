/*
 * Lists the applications that have streams on the sound server. The server's streams are turned
 * into sessions, then reduced to one per process and sorted for display. The conversion gets its
 * own pid and the name lookup as arguments, so it needs neither the server nor real processes.
 */
#include "audio/audio_sessions.h"

#include <unistd.h>

#include <algorithm>

#include "audio/app_loopback.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/pulse/process_tree.h"

namespace velmora {

json::Value audio_session_json(const AudioSession& s) {
    json::Object o;
    o.set("pid", s.pid);
    o.set("name", s.name);
    o.set("display_name", s.display_name);
    o.set("is_active", s.is_active);
    return o;
}

std::vector<AudioSession> sessions_from_sink_inputs(
    const std::vector<pulse::SinkInput>& inputs, uint32_t own_pid,
    const std::function<std::optional<std::string>(uint32_t)>& image_name) {
    std::vector<AudioSession> sessions;
    for (const pulse::SinkInput& input : inputs) {
        // Leaves out this program's own streams along with those that name no process.
        if (!input.pid || *input.pid == 0 || *input.pid == own_pid) continue;
        AudioSession s;
        s.pid = *input.pid;
        s.name = image_name(s.pid).value_or("pid-" + std::to_string(s.pid));
        // A name that is not valid UTF-8 is dropped, because the session ends up as JSON text.
        if (input.app_name && !input.app_name->empty() && is_valid_utf8(*input.app_name))
            s.display_name = input.app_name;
        s.is_active = !input.corked;
        sessions.push_back(std::move(s));
    }
    return sessions;
}

std::vector<AudioSession> order_audio_sessions(std::vector<AudioSession> sessions) {
    // std::unique removes only neighbours, so equal pids must be brought together first. The
    // stable sort keeps the server's order among them, which makes the survivor the first stream
    // of each process.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const AudioSession& a, const AudioSession& b) { return a.pid < b.pid; });
    sessions.erase(std::unique(sessions.begin(), sessions.end(),
                               [](const AudioSession& a, const AudioSession& b) { return a.pid == b.pid; }),
                   sessions.end());
    // Holds the lower-cased name so that it is computed once per session and not at every
    // comparison.
    struct Keyed {
        std::string key;
        AudioSession session;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(sessions.size());
    // Braced initialisers are evaluated from left to right, so the key is made before the session
    // is moved away.
    for (AudioSession& s : sessions) keyed.push_back({unicode_lower(s.name), std::move(s)});
    // std::string compares its bytes as unsigned char: byte order of the UTF-8 form, shorter first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Playing "b", paused "A" and playing "a" come out as "a", "b", "A": the state decides
        // before the name.
        if (a.session.is_active != b.session.is_active) return a.session.is_active;
        return a.key < b.key;
    });
    std::vector<AudioSession> ordered;
    ordered.reserve(keyed.size());
    for (Keyed& k : keyed) ordered.push_back(std::move(k.session));
    return ordered;
}

std::vector<AudioSession> list_audio_sessions() {
    auto inputs = pulse::list_sink_inputs();
    if (!inputs) {
        log::warn(kAppLoopbackLog, "list_audio_sessions fehlgeschlagen: {}", inputs.error());
        return {};
    }
    auto sessions = order_audio_sessions(
        sessions_from_sink_inputs(*inputs, static_cast<uint32_t>(getpid()),
                                  [](uint32_t pid) { return pulse::process_image_name(pid); }));
    log::info(kAppLoopbackLog, "Audio-Sessions: {} Apps mit Audio (aktiv/inaktiv)", sessions.size());
    return sessions;
}

}  // namespace velmora
