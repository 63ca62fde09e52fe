// POSIX sockets for the relay connection.
#include "link/relay_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vn::tcp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a connection attempt looks whether it should give up.
constexpr int kPollSliceMs = 20;
// TCP gives up on a dead path within about 9 s: probes start after 2 s of quiet, and any data
// or probe left unacknowledged for 7 s ends the connection.
constexpr int kKeepIdleS = 2;
constexpr int kKeepIntvlS = 1;
constexpr int kKeepCnt = 5;
constexpr unsigned kUserTimeoutMs = 7000;

// Resolves IPv4 addresses for host. Returns an empty list and sets err_text on failure.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port,
                                      const Abort& abort, std::string& err_text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return {a};

    // getaddrinfo has no time limit of its own, so it runs on a thread of its own that the
    // connect limit can give up on. That thread touches nothing but the state it shares.
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<sockaddr_in> addrs;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<sockaddr_in> addrs;
        for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in s{};
                std::memcpy(&s, ai->ai_addr, sizeof s);
                s.sin_port = htons(port);
                addrs.push_back(s);
            }
        }
        if (res) ::freeaddrinfo(res);
        std::lock_guard g(lookup->mu);
        lookup->done = true;
        lookup->rc = rc;
        lookup->addrs = std::move(addrs);
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
        if (abort.stopped()) return {};
        if (Clock::now() >= abort.deadline) {
            err_text = error_text(ETIMEDOUT);
            return {};
        }
        lookup->cv.wait_for(lock, milliseconds(kPollSliceMs));
    }
    if (lookup->rc != 0) {
        err_text = ::gai_strerror(lookup->rc);
        return {};
    }
    if (lookup->addrs.empty()) err_text = ::gai_strerror(EAI_NONAME);
    return lookup->addrs;
}

// Options of a relay connection: no delay, large buffers, and TCP's own detection of a
// dead path (keep-alive probes while quiet, a user time-out on unacknowledged data).
void set_socket_options(int fd) {
    const int one = 1;
    const int size = BUFFER_BYTES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntvlS, sizeof kKeepIntvlS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCnt, sizeof kKeepCnt);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// One connection attempt. Returns the fd, or -1 with err set (0 when stopped).
int try_connect(const sockaddr_in& addr, const Abort& abort, int& err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // Buffers are set before connecting so the window scale is negotiated for them.
    set_socket_options(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            ::close(fd);
            return -1;
        }
        for (;;) {
            if (abort.stopped()) {
                err = 0;
                ::close(fd);
                return -1;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(abort.deadline - Clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r =
                ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, kPollSliceMs)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = errno;
                ::close(fd);
                return -1;
            }
            if (r > 0) break;
        }
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        if (so != 0) {
            err = so;
            ::close(fd);
            return -1;
        }
    }
    // From here on reads block; the writes bound themselves (write_whole).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::string error_text(int err) {
    return std::system_category().message(err);
}

bool is_dead_path(int err) {
    return err == ETIMEDOUT;
}

bool is_reset(int err) {
    return err == ECONNRESET || err == EPIPE;
}

// Returns the fd, or -1 with err_text set (empty when stopped).
int connect(const std::string& host, std::uint16_t port, const Abort& abort,
            std::string& err_text) {
    const auto addrs = resolve_ipv4(host, port, abort, err_text);
    if (addrs.empty()) return -1;
    int err = ETIMEDOUT;
    for (const auto& a : addrs) {
        const int fd = try_connect(a, abort, err);
        if (fd >= 0) return fd;
        if (err == 0 || Clock::now() >= abort.deadline) break;
    }
    err_text = err == 0 ? std::string() : error_text(err);
    return -1;
}

// Reads exactly n bytes. Returns 0, or the errno of the failure (-1: closed by the peer).
int recv_exact(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return r == 0 ? -1 : errno;
        }
    }
    return 0;
}

long send_some(int fd, const std::uint8_t* data, std::size_t n, int& err) {
    for (;;) {
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        err = r < 0 ? errno : EPIPE;
        return -1;
    }
}

void wait_writable(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, ms);
}

void shutdown_both(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

void drain_and_close(int fd) {
    std::uint8_t sink[4096];
    for (int i = 0; i < 2 * BUFFER_BYTES / static_cast<int>(sizeof sink); ++i) {
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

void close(int fd) {
    ::close(fd);
}

bool limit_unsent(int fd, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
#else
    (void)fd;
    (void)bytes;
    return false;
#endif
}

bool writable_within(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace vn::tcp
