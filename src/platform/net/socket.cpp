/*
 * Opens TCP connections and moves bytes over them with blocking calls whose waiting time is
 * bounded by socket options. A caller resolves a host, may sort the addresses with ipv4_first, and
 * hands them to connect_any, which returns the first socket that connects. configure then sets the
 * time-outs for read_some and write_all; until one is set they can wait without limit. A TcpSocket
 * owns its descriptor, with -1 meaning none, and failed connects, reads and writes come back as
 * error texts.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "common/sys_error.h"

namespace velmora::net {

void ignore_sigpipe() {
    static std::once_flag once;
    // Done once, so a SIGPIPE handler the program installs later is not overwritten by the next
    // connect.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string socket_error_text(int err) {
    // A blocking call that hits its socket time-out fails with EAGAIN, whose own text would not
    // tell the reader that time ran out.
    if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
    return sys_error_text(err);
}

std::string SocketAddress::text() const {
    // Long enough for either family, and zeroed so that it reads as an empty string if inet_ntop
    // fails.
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a->sin_port));
    }
    // Whatever is not AF_INET is read as IPv6; resolve lets only these two families through.
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

std::string_view unbracket_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

Result<std::vector<SocketAddress>> resolve(std::string_view host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type it knows.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string name(unbracket_host(host));
    std::string service = std::to_string(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    // EAI_SYSTEM means the reason is in errno; other codes have their own text. On failure there
    // is no list to free.
    if (rc != 0) return err(rc == EAI_SYSTEM ? last_sys_error() : gai_strerror(rc));
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

std::vector<SocketAddress> ipv4_first(std::vector<SocketAddress> addresses) {
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const SocketAddress& a) { return a.family() == AF_INET; });
    return addresses;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose the connection.
    if (this != &o) {
        close();
        fd_ = o.release();
    }
    return *this;
}

Result<TcpSocket> TcpSocket::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    ignore_sigpipe();
    // The socket is owned from here on, so the early returns below close it.
    TcpSocket s(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!s.is_open()) return err(last_sys_error());
    if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS) return err(last_sys_error());
        pollfd p{s.fd_, POLLOUT, 0};
        // A fixed end time: after a signal the poll restarts with what is left, so repeated
        // signals cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return err(sys_error_text(ETIMEDOUT));
            int rc = ::poll(&p, 1, int(left.count()));
            if (rc > 0) break;
            if (rc == 0) return err(sys_error_text(ETIMEDOUT));
            if (errno != EINTR) return err(last_sys_error());
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // A failed connect also makes the socket writable, so the poll alone proves nothing;
        // SO_ERROR holds the actual result.
        if (getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return err(last_sys_error());
        if (so_error != 0) return err(sys_error_text(so_error));
    }
    int flags = fcntl(s.fd_, F_GETFL);
    // read_some and write_all need blocking mode: otherwise an empty receive buffer would at once
    // be reported as a time-out.
    fcntl(s.fd_, F_SETFL, flags & ~O_NONBLOCK);
    return s;
}

namespace {
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = t.count() / 1000;
    // The rest below a second, in microseconds: 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = (t.count() % 1000) * 1000;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // 0 would mean "wait forever"
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void TcpSocket::configure(std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout,
                          bool no_delay) {
    set_timeout(fd_, SO_RCVTIMEO, read_timeout);
    set_timeout(fd_, SO_SNDTIMEO, write_timeout);
    int one = no_delay ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::fail_on_dead_link(std::chrono::milliseconds limit) {
    unsigned int user_timeout = unsigned(limit.count());
    setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    // Probes start after a third of the limit of silence and repeat, so an idle dead link is found
    // within about the same time as a busy one.
    int idle = std::max(1, int(limit.count() / 3000));
    // Keepalive times are whole seconds: a limit of 30000 ms gives idle 10 and interval 5. Both
    // are held at 1 or more because the system refuses 0, which a limit of 1500 ms would otherwise
    // give.
    int interval = std::max(1, idle / 2);
    int count = 3;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TcpSocket::set_read_timeout(std::chrono::milliseconds timeout) {
    set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<size_t> TcpSocket::read_some(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        // 0 means that the peer has ended its side of the stream.
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return err(socket_error_text(errno));
    }
}

Result<std::optional<size_t>> TcpSocket::read_available(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return std::optional<size_t>(size_t(n));
        // Must be tested before socket_error_text, which would turn "nothing there yet" into a
        // time-out. The empty optional means no data, a contained 0 the end of the stream.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
        if (errno != EINTR) return err(socket_error_text(errno));
    }
}

bool TcpSocket::readable_now() const {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, 0);
        if (rc >= 0) return rc > 0;
        if (errno != EINTR) return true;  // let the read itself report the fault
    }
}

Status TcpSocket::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(socket_error_text(errno));
        }
        // send may take only a part: of 10000 bytes with 4000 taken, the next round sends the
        // remaining 6000.
        bytes.remove_prefix(size_t(n));
    }
    return ok_status();
}

Result<TcpSocket> TcpSocket::duplicate() const {
    // Both descriptors refer to one socket, so options set through one handle apply to the other,
    // yet each is closed separately.
    int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return err(last_sys_error());
    return TcpSocket(fd);
}

void TcpSocket::shutdown_both() {
    // Acts on the connection itself, so a read blocked on a duplicate handle wakes up; the
    // descriptor stays owned until close.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing and not hit a reused descriptor
    // number.
    fd_ = -1;
}

Result<Connected> connect_any(
    const std::vector<SocketAddress>& addresses, std::chrono::milliseconds timeout,
    const std::function<void(const SocketAddress&, const std::string&)>& on_failure) {
    std::string last;
    for (const SocketAddress& a : addresses) {
        auto s = TcpSocket::connect(a, timeout);
        if (s) return Connected{std::move(*s), a};
        if (on_failure) on_failure(a, s.error());
        last = fmt::format("{}: {}", a.text(), s.error());
    }
    return err(last);
}

}  // namespace velmora::net
