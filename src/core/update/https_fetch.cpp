/*
 * Downloads over https with libcurl, into a string or into a new file. Both entry points fill a
 * Sink with a byte limit and a callback; perform runs the transfer, during which on_data counts
 * each block against the limit and passes it to the callback. perform judges the transport and the
 * HTTP status, while fetch_file goes on to check length and checksum. libcurl gets only the
 * address of the Sink, so it must live until perform returns.
 */
#include "core/update/https_fetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/update/digest.h"

namespace velmora::update {

namespace {

constexpr long kConnectTimeoutSecs = 15;
// A transfer that moves fewer than kLowSpeedBytes per second for kLowSpeedSecs is given up.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSecs = 30;
constexpr long kMaxRedirects = 5;

void init_curl() {
    // A local static is initialised once even when several threads arrive together, so the global
    // set-up does not run twice.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
}

struct Sink {
    uint64_t limit = 0;
    uint64_t received = 0;
    bool over_limit = false;
    std::function<bool(const char*, size_t)> take;  // false: a write failed
};

// An answer other than n makes libcurl stop with CURLE_WRITE_ERROR. over_limit then tells perform
// whether the cap or a failed write was the cause.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Checked before the block is passed on: with a limit of 100 and 90 received, a block of 10 is
    // taken, while one of 11 is refused whole.
    if (sink->received + n > sink->limit) {
        sink->over_limit = true;
        return 0;
    }
    sink->received += n;
    return sink->take(data, n) ? n : 0;
}

bool https_only(const std::string& url) { return url.rfind("https://", 0) == 0; }

// Runs one GET into the sink; answers an error text unless the server answered 200.
Status perform(const std::string& url, Sink& sink, long total_timeout_secs) {
    if (!https_only(url)) return err("nur https-Adressen sind erlaubt: " + url);
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return err("libcurl lässt sich nicht starten");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest version accepted; TLS 1.3 can still be negotiated.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The trust store OpenSSL programs honour: a test CA, or a distribution's own bundle.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSecs);
    // With 0 there is no bound on the whole transfer, so a large package may take its time; the
    // low-speed rule still ends one that stalls.
    if (total_timeout_secs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, total_timeout_secs);
    // Refuses early when the server announces a larger size. Without an announced size the count
    // in on_data does the work, as it does for a limit of 0, which libcurl reads as no limit.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora-studio-updater/" VELMORA_VERSION);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // An HTTP error thus ends as CURLE_OK and is worded by the status checks below. The body of an
    // error page passes through the sink before that.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the general text of the code stands in
        // then.
        const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return err("could not connect to " + url + ": " + detail);
            case CURLE_FILESIZE_EXCEEDED:
                return err(url + ": größer als erwartet (" + std::to_string(sink.limit) + " Bytes)");
            case CURLE_WRITE_ERROR:
                if (sink.over_limit)
                    return err(url + ": größer als erwartet (" + std::to_string(sink.limit) + " Bytes)");
                return err(url + ": Schreiben der Datei fehlgeschlagen");
            case CURLE_UNSUPPORTED_PROTOCOL:
                return err("nur https-Adressen sind erlaubt: " + url + " (" + detail + ")");
            default:
                return err(url + ": " + detail);
        }
    }
    if (status == 404) return err(url + ": HTTP 404 (not found)");
    // Other success codes fail as well: a 206 would bring only part of the document.
    if (status != 200) return err(url + ": HTTP " + std::to_string(status));
    return ok_status();
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, uint64_t max_bytes) {
    std::string body;
    Sink sink;
    sink.limit = max_bytes;
    sink.take = [&body](const char* d, size_t n) {
        body.append(d, n);
        return true;
    };
    // The document is small, so 60 seconds bound the whole transfer, not just a stall.
    auto done = perform(url, sink, 60);
    if (!done) return Error{done.error()};
    return body;
}

Status fetch_file(const std::string& url, const std::filesystem::path& dest, uint64_t size,
                  const std::string& sha256) {
    // The "x" makes fopen fail when dest already exists. That return comes before any removal, so
    // a file that was there stays untouched.
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(dest.c_str(), "wbx"), std::fclose);
    if (!out) return err("Datei lässt sich nicht anlegen: " + dest.string());
    Sha256 hash;
    Sink sink;
    sink.limit = size;
    sink.take = [&](const char* d, size_t n) {
        hash.add(d, n);
        return std::fwrite(d, 1, n, out.get()) == n;
    };
    auto done = perform(url, sink, 0);
    // Closed by hand because buffered bytes may be written only now and can still fail. release()
    // keeps the pointer from closing the file a second time.
    const bool closed = std::fclose(out.release()) == 0;
    auto fail = [&](std::string text) {
        std::error_code ec;
        std::filesystem::remove(dest, ec);
        return err(std::move(text));
    };
    if (!done) return fail(done.error());
    if (!closed) return fail("Datei lässt sich nicht schreiben: " + dest.string());
    // on_data stops anything longer, so this catches a body that ended early, say 900 bytes of
    // 1000.
    if (sink.received != size)
        return fail(url + ": Größe stimmt nicht (" + std::to_string(sink.received) + " statt " +
                    std::to_string(size) + " Bytes)");
    // Compared as text, so the expected checksum must use the same letter case as hex().
    if (hash.hex() != sha256) return fail(url + ": SHA-256-Prüfsumme stimmt nicht");
    return ok_status();
}

}  // namespace velmora::update
