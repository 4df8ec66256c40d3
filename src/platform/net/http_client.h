// A small HTTP(S) GET client on libcurl for the program's own requests (the now-playing poll, the
// update feed). Every request has an overall time-out and a cap on the body; only http and https are
// spoken, redirects included; TLS certificates and host names are checked as libcurl does by default.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace velmora::net {

struct HttpGetRequest {
    std::string url;
    std::chrono::milliseconds timeout{5000};  // for the whole exchange, redirects included
    size_t max_body_bytes = 10 * 1024 * 1024;
    bool https_only = false;  // refuse plain http, for the URL and for every redirect
    long max_redirects = 5;
    std::string user_agent;
};

// Where a failed request stopped: before an answer was there (no connection, TLS, time-out, a status
// of 400 or above), or while its body was read (a read failure, a body over the cap).
enum class HttpStage { Request, Body };

struct HttpGetResult {
    bool ok = false;
    long status = 0;
    std::string body;  // the body's bytes, as sent
    HttpStage failed_at = HttpStage::Request;
    std::string error;  // libcurl's description, or ours for the body cap
};

// Runs one GET on the calling thread; it returns by the time-out at the latest. Never raises a signal.
HttpGetResult http_get(const HttpGetRequest& request);

}  // namespace velmora::net
