/*
 * Wraps a connected TcpSocket in an OpenSSL client session and offers it through the same read and
 * write calls. A TlsClientContext holds the verification settings; handshake creates the session
 * from it, sets the expected host, and returns a stream only when the handshake has succeeded.
 * OpenSSL reports faults through a per-thread queue and errno, so the calls empty both before they
 * start and failure_text turns what they left into one message. A failed read or write sets
 * broken_, which the destructor consults.
 */
#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace velmora::net {

std::string take_openssl_error() {
    // Takes the oldest entry, the one nearest the cause; later ones are dropped with the queue.
    unsigned long code = ERR_get_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(const TlsOptions& options) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return err(take_openssl_error());
    // Ownership passes to the context before the first setting that can fail, so those early
    // returns free ctx.
    auto context = std::shared_ptr<TlsClientContext>(new TlsClientContext(ctx));
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return err(take_openssl_error());
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return err(take_openssl_error());
    // Without SSL_VERIFY_PEER a client handshake would go on despite a bad certificate; with no
    // callback OpenSSL's own verdict stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // With this option such an end arrives as SSL_ERROR_ZERO_RETURN, which read_some answers with
    // 0.
    if (options.accept_eof_without_close_notify) SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return context;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

namespace {
bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    // inet_pton knows no brackets, so the host must come without them.
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}
}  // namespace

TlsStream::TlsStream(std::shared_ptr<TlsClientContext> context, TcpSocket socket, SSL* ssl)
    : context_(std::move(context)), socket_(std::move(socket)), ssl_(ssl) {}

TlsStream::~TlsStream() {
    // A best-effort close_notify; the socket has its write time-out, so this cannot hang.
    // Skipped after a failure: the connection is gone or stalled, and a stalled one would hold us for
    // another write time-out.
    if (!broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    // SSL_set_fd leaves the descriptor to its owner, so socket_ closes it once, after this body
    // has ended.
    SSL_free(ssl_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::shared_ptr<TlsClientContext> context,
                                                        TcpSocket socket, std::string_view host_text) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context->raw());
    if (!ssl) return err(take_openssl_error());
    // From here the stream owns ssl and the socket, so a failed handshake releases both.
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(context), std::move(socket), ssl));
    std::string host(unbracket_host(host_text));
    if (is_ip_literal(host)) {
        // A literal is matched against the certificate's IP entries, and SNI does not carry IP
        // addresses.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // SNI only helps the server to choose a certificate; this call makes OpenSSL compare the
        // name, without which a valid certificate for another host would pass.
        SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, stream->socket_.fd());
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc != 1) {
        // Saved first, since the calls below may change errno.
        int saved = errno;
        // Asked before the queue is read, because the verify result names the exact certificate
        // fault.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return err(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
        }
        return err(stream->failure_text(rc, saved));
    }
    return stream;
}

std::string TlsStream::failure_text(int ssl_result, int saved_errno) const {
    // Must come before the queue is emptied, as SSL_get_error looks at it to choose its code.
    int code = SSL_get_error(ssl_, ssl_result);
    std::string queued = take_openssl_error();
    if (!queued.empty()) return queued;
    switch (code) {
        case SSL_ERROR_ZERO_RETURN:
            return "connection closed by peer";
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // The socket blocks, so a wish to retry means that its time-out ran out.
            return socket_error_text(EAGAIN);
        case SSL_ERROR_SYSCALL:
            return saved_errno ? socket_error_text(saved_errno) : "unexpected end of file";
        default:
            return fmt::format("TLS error {}", code);
    }
}

Result<size_t> TlsStream::read_some(char* buffer, size_t size) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return n;
    int saved = errno;
    // An orderly close reads as 0, like recv, and leaves broken_ unset so that the destructor
    // still sends its close_notify.
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return size_t(0);
    broken_ = true;
    return err(failure_text(0, saved));
}

Result<std::optional<size_t>> TlsStream::read_available(char* buffer, size_t size) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so a poll alone would
    // miss them.
    if (SSL_pending(ssl_) == 0 && !socket_.readable_now()) return std::optional<size_t>();
    // What arrived may be a record without application data (a session ticket) or part of a record:
    // read in non-blocking mode, where OpenSSL keeps the partial record and asks to be called again.
    const int flags = fcntl(socket_.fd(), F_GETFL);
    fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buffer, size, &n);
    const int saved = errno;
    const int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Restored before any return, since the other calls count on blocking mode.
    fcntl(socket_.fd(), F_SETFL, flags);
    if (rc == 1) return std::optional<size_t>(n);
    // Here this means an incomplete record, not a time-out as in read_some, so the stream stays
    // usable.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return std::optional<size_t>();
    }
    if (code == SSL_ERROR_ZERO_RETURN) return std::optional<size_t>(0);
    broken_ = true;
    return err(failure_text(rc, saved));
}

Status TlsStream::write_all(std::string_view bytes) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    if (bytes.empty()) return ok_status();
    // Partial writes are not enabled, so success means that the whole buffer was written and no
    // loop is needed.
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) return ok_status();
    broken_ = true;
    return err(failure_text(0, errno));
}

}  // namespace velmora::net
