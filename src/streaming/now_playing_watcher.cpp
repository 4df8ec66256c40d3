/*
 * Fetches the current track title from a text file or a URL and reports it when it changes. The
 * thread body calls poll_now_playing, which reads the source for its mode and passes the text to
 * title_from_text or title_from_body; failures come back as error texts and land in last_error.
 * The last title, its time and the last error are separate shared values, each behind its own
 * lock. An empty title counts as nothing to report and leaves the three as they were.
 */
#include "streaming/now_playing_watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "platform/net/http_client.h"
#include "streaming/stream_text.h"

namespace velmora::streaming {

namespace {

constexpr std::string_view kLog = "velmora_studio_lib::now_playing";
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kHttpTimeout = std::chrono::seconds(5);
constexpr size_t kMaxBody = 10 * 1024 * 1024;

// The last line that is not empty after trimming; empty when there is none.
std::string_view last_non_empty_line(std::string_view text) {
    std::string_view last;
    for (std::string_view line : split(text, '\n')) {
        std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty()) last = trimmed;
    }
    return last;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "12:34 : " at the start of a tracklist line.
bool has_tracklist_stamp(std::string_view line) {
    // The size test comes first and keeps the fixed indexes in range. Only the shape is tested, so
    // "99:99 : " passes as well.
    return line.size() >= 8 && is_digit(line[0]) && is_digit(line[1]) && line[2] == ':' &&
           is_digit(line[3]) && is_digit(line[4]) && line[5] == ' ' && line[6] == ':' && line[7] == ' ';
}

Result<std::string> read_text_file(const std::string& path) {
    FileBytes file = read_whole_file(path);
    if (file.outcome == FileBytes::Outcome::OpenFailed)
        return err(fmt::format("Datei öffnen ({}): {}", path, sys_error_text(file.error)));
    if (file.outcome == FileBytes::Outcome::ReadFailed)
        return err("Datei lesen: " + sys_error_text(file.error));
    // Invalid text in a file fails the poll, while an HTTP body goes through lossy_utf8 in
    // poll_url instead.
    if (!is_valid_utf8(file.bytes)) return err("Datei lesen: stream did not contain valid UTF-8");
    return std::move(file.bytes);
}

// The string member `key`, trimmed; empty when missing or not a string. Of a repeated key the last
// one counts, as most JSON readers take it.
std::string string_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return {};
    const json::Value* found = nullptr;
    for (const auto& [name, value] : v.as_object().members())
        if (name == key) found = &value;
    // The type is tested after the search, on the last match alone: {"t":"A","t":5} gives an empty
    // string for "t", not "A".
    if (!found || !found->is_string()) return {};
    return std::string(trim_white_space(found->as_string()));
}

Result<std::string> poll_file(const FileMode& mode) {
    auto text = read_text_file(mode.path);
    if (!text) return err(text.error());
    return title_from_text(mode.format, *text);
}

Result<std::string> poll_url(const HttpMode& mode) {
    net::HttpGetRequest request;
    request.url = mode.url;
    request.timeout = kHttpTimeout;
    request.max_body_bytes = kMaxBody;
    request.user_agent = fmt::format("Velmora-Studio/0.1 (+{})", kMakerUrl);
    auto got = net::http_get(request);
    if (!got.ok)
        return err(fmt::format("{}: {}",
                               got.failed_at == net::HttpStage::Request ? "HTTP-Request" : "Response-Read",
                               got.error));
    return title_from_body(mode.format, lossy_utf8(got.body));
}

}  // namespace

std::string title_from_text(FileFormat format, std::string_view text) {
    switch (format) {
        case FileFormat::PlainText:
            return std::string(trim_white_space(text));
        case FileFormat::LastLine:
            return std::string(last_non_empty_line(text));
        case FileFormat::VdjTracklist: {
            std::string_view line = last_non_empty_line(text);
            // The 8 is the stamp length that has_tracklist_stamp tested: "21:05 : Artist - Song"
            // becomes "Artist - Song", and a line without a stamp is kept whole.
            if (has_tracklist_stamp(line)) line = trim_white_space(line.substr(8));
            return std::string(line);
        }
    }
    return {};
}

Result<std::string> title_from_body(const HttpFormat& format, std::string_view body) {
    if (std::holds_alternative<HttpPlainText>(format)) return std::string(trim_white_space(body));
    // Repeated members must survive the parse, because string_member picks the last of them
    // itself.
    auto parsed = json::parse(body, json::DuplicateMembers::Keep);
    if (!parsed.value) return err("JSON-Parse: " + parsed.error);
    if (const auto* f = std::get_if<HttpJsonKey>(&format)) return string_member(*parsed.value, f->key);
    const auto& f = std::get<HttpJsonArtistTitle>(format);
    std::string artist = string_member(*parsed.value, f.artist_key);
    std::string track = string_member(*parsed.value, f.title_key);
    // The separator appears only between two non-empty parts: "A" and "B" with " - " give "A - B",
    // while "A" alone stays "A". If both are empty the result is empty, not an error.
    if (!artist.empty() && !track.empty()) return artist + f.separator + track;
    return artist.empty() ? track : artist;
}

Result<std::string> poll_now_playing(const NowPlayingMode& mode) {
    if (const auto* file = std::get_if<FileMode>(&mode)) return poll_file(*file);
    if (const auto* url = std::get_if<HttpMode>(&mode)) return poll_url(*url);
    return std::string();
}

std::chrono::seconds watcher_interval(const NowPlayingMode& mode) {
    // The lower limit of 1 keeps the wait loop of now_playing_watcher from being skipped; at 0 it
    // would poll without a pause.
    if (const auto* url = std::get_if<HttpMode>(&mode))
        return std::chrono::seconds(std::clamp<uint32_t>(url->interval_secs, 1, 60));
    return std::chrono::seconds(2);
}

void now_playing_watcher(NowPlayingMode mode, std::shared_ptr<std::atomic<bool>> stop, WatcherShares shares,
                         std::shared_ptr<const TitleCallback> callback) {
    set_current_thread_name("now-playing-watcher");
    if (std::holds_alternative<DisabledMode>(mode)) return;
    const auto interval = watcher_interval(mode);
    while (!stop->load()) {
        auto polled = poll_now_playing(mode);
        if (!polled) {
            log::debug(kLog, "Now-Playing poll-Fehler: {}", polled.error());
            // The lock is taken only after the poll, so readers do not wait for slow file or
            // network access. The last title stays in place, so the same title found again after
            // an error is not announced a second time.
            std::lock_guard lock(shares.last_error->mutex);
            shares.last_error->value = polled.error();
        } else if (!polled->empty()) {
            const std::string& title = *polled;
            std::lock_guard track_lock(shares.last_track->mutex);
            if (title != shares.last_track->value) {
                log::info(kLog, "Now-Playing: neuer Track: '{}'", title);
                shares.last_track->value = title;
                // Runs with the last_track lock still held and before the new time is stored, so
                // readers of the title wait until the callback returns.
                if (callback) (*callback)(title);
                std::lock_guard time_lock(shares.last_update_unix->mutex);
                shares.last_update_unix->value = unix_now();
            }
            // Reached for an unchanged title too, so one successful poll with a title clears an
            // older error. track_lock is still held here: code that needs both locks must take
            // last_track before last_error.
            std::lock_guard error_lock(shares.last_error->mutex);
            shares.last_error->value.reset();
        }
        // Counts the slept slices, not the time the poll took: 2 s means 20 slices of 100 ms, and
        // a slow poll comes on top.
        for (auto waited = std::chrono::milliseconds(0); waited < interval; waited += kSlice) {
            std::this_thread::sleep_for(kSlice);
            if (stop->load()) return;
        }
    }
}

}  // namespace velmora::streaming
