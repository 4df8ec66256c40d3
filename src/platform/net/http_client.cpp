/*
 * Performs a blocking GET with a fresh libcurl handle per call, collecting the body through a
 * callback that enforces the size cap. The callback records what it saw in a BodySink on the
 * requesting function's stack. After the transfer, that record and libcurl's result code decide
 * between success, an oversized body and other failures.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace velmora::net {

namespace {

void init_curl_once() {
    static std::once_flag once;
    // Concurrent first requests wait here until the global set-up has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    size_t cap;
    bool over_cap = false;
    bool started = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    sink->started = true;
    // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8 bytes
    // stored, a block of 4 is refused whole.
    if (sink->body->size() + n > sink->cap) {
        sink->over_cap = true;
        return 0;  // makes libcurl end the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request) {
    init_curl_once();
    HttpGetResult result;
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "libcurl konnte nicht initialisiert werden";
        return result;
    }
    CURL* c = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    BodySink sink{&result.body, request.max_body_bytes};
    const char* protocols = request.https_only ? "https" : "http,https";

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    // Threads of this program must never see a signal of the resolver's time-out.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Refuses a body whose announced length is too large; write_body catches one that turns out
    // too long while arriving.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (rc == CURLE_OK) {
        result.ok = true;
        return result;
    }
    // An abort by write_body reaches this point as a general write error, so over_cap is what
    // identifies it.
    if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
        result.failed_at = HttpStage::Body;
        result.error = fmt::format("Antwort größer als {} Bytes", request.max_body_bytes);
        result.body.clear();
        return result;
    }
    // An HTTP error status counts as Request even if body bytes were seen. Unlike the cap case, a
    // partial body stays in the result.
    result.failed_at = sink.started && rc != CURLE_HTTP_RETURNED_ERROR ? HttpStage::Body : HttpStage::Request;
    // libcurl can fail without filling the buffer, so the code's general text stands in.
    result.error = error_text[0] ? error_text : curl_easy_strerror(rc);
    return result;
}

}  // namespace velmora::net
