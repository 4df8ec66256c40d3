// TLS client streams over TCP sockets (OpenSSL): the server certificate is verified against the
// system's trust store (SSL_CERT_FILE / SSL_CERT_DIR name another one), the host name or IP literal is
// checked, the name is sent as SNI, TLS 1.2 is the minimum.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/byte_stream.h"
#include "platform/net/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velmora::net {

struct TlsOptions {
    // Many servers close without a close_notify. Where an answer is read to its end, such a close is
    // the end of the answer, not an error.
    bool accept_eof_without_close_notify = false;
};

class TlsClientContext {
  public:
    // Fails with OpenSSL's error text.
    static Result<std::shared_ptr<TlsClientContext>> create(const TlsOptions& options);
    ~TlsClientContext();
    SSL_CTX* raw() const { return ctx_; }

  private:
    explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

class TlsStream : public ByteStream {
  public:
    // Runs the handshake on the connected socket; `host` is the name to verify (and to send as SNI
    // unless it is an IP literal). Fails with a text that says why (a certificate fault names it).
    static Result<std::unique_ptr<TlsStream>> handshake(std::shared_ptr<TlsClientContext> context,
                                                        TcpSocket socket, std::string_view host);
    ~TlsStream() override;

    Result<size_t> read_some(char* buffer, size_t size) override;
    Result<std::optional<size_t>> read_available(char* buffer, size_t size) override;
    Status write_all(std::string_view bytes) override;
    void set_read_timeout(std::chrono::milliseconds timeout) override { socket_.set_read_timeout(timeout); }

  private:
    TlsStream(std::shared_ptr<TlsClientContext> context, TcpSocket socket, SSL* ssl);
    std::string failure_text(int ssl_result, int saved_errno) const;

    std::shared_ptr<TlsClientContext> context_;
    TcpSocket socket_;
    SSL* ssl_;
    bool broken_ = false;
};

// OpenSSL's queued error, as text (empty when none is queued); clears the queue.
std::string take_openssl_error();

}  // namespace velmora::net
