// TCP sockets: name resolution with IPv4 first, connecting with a time-out, blocking reads and writes
// bounded by socket time-outs. Writes never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/net/byte_stream.h"

namespace velmora::net {

// Ignores SIGPIPE for the whole process (a peer that went away must not end the program; TLS writes
// go through write(2), which has no MSG_NOSIGNAL). Idempotent; every connect calls it.
void ignore_sigpipe();

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    // "127.0.0.1:8000", "[::1]:8000".
    std::string text() const;
};

// Resolves host and port with the system resolver. A host in brackets ("[::1]") is taken without them.
// Fails with the resolver's error text. The answer keeps the resolver's order.
Result<std::vector<SocketAddress>> resolve(std::string_view host, uint16_t port);

// IPv4 addresses first, then IPv6, each family in its given order.
std::vector<SocketAddress> ipv4_first(std::vector<SocketAddress> addresses);

// Removes the brackets of an IPv6 literal ("[::1]" -> "::1"); other hosts unchanged.
std::string_view unbracket_host(std::string_view host);

class TcpSocket : public ByteStream {
  public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    TcpSocket(TcpSocket&& o) noexcept : fd_(o.release()) {}
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket() override { close(); }

    // Non-blocking connect, waits at most `timeout`, then switches the socket back to blocking mode.
    // Fails with the system's error text ("Connection timed out" after the time-out).
    static Result<TcpSocket> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

    // Both socket time-outs and no-delay; failures are ignored, as a missing option only costs latency.
    void configure(std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout,
                   bool no_delay);

    Result<size_t> read_some(char* buffer, size_t size) override;
    Result<std::optional<size_t>> read_available(char* buffer, size_t size) override;
    Status write_all(std::string_view bytes) override;
    void set_read_timeout(std::chrono::milliseconds timeout) override;

    // A link that dies without a reset (Wi-Fi gone, uplink down) leaves sent data unacknowledged:
    // after `limit` of that the system fails the connection, so the next write or read reports a
    // time-out instead of the connection looking alive until the socket time-out runs out. Keepalive
    // probes find the same on a connection that stays idle. Failures are ignored, as for configure().
    void fail_on_dead_link(std::chrono::milliseconds limit);

    // A second handle on the same connection.
    Result<TcpSocket> duplicate() const;
    void shutdown_both();
    void close();

    // True when a read would not wait (data, end of stream or an error is pending).
    bool readable_now() const;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

struct Connected {
    TcpSocket socket;
    SocketAddress address;
};

// Tries the addresses in order, each with its own time-out; `on_failure` hears of every address that
// failed. With none connected it fails with "{address}: {error}" of the last one (an empty list fails
// with an empty text).
Result<Connected> connect_any(
    const std::vector<SocketAddress>& addresses, std::chrono::milliseconds timeout,
    const std::function<void(const SocketAddress&, const std::string&)>& on_failure);

// Error text of a failed socket call: a time-out of a blocking call (EAGAIN) reads as ETIMEDOUT.
std::string socket_error_text(int err);

}  // namespace velmora::net
