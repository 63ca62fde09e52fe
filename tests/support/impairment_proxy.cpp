/*
 * Relays TCP connections from a loopback listener to a target port, delaying or throttling the
 * bytes on the way. The acceptor thread opens a second socket to the target for each client and
 * starts two pump threads, one per direction. A pump reads into its own queue of chunks stamped
 * with a release time and writes out those that are due. The impairments are shared under mu_ and
 * read again on each pass, so set() reaches running connections. Shutdown goes in order: acceptor,
 * then pumps, then descriptors.
 */
#include "support/impairment_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>

namespace vn::test {

namespace {

using Clock = std::chrono::steady_clock;

// What one recv returned. off counts the bytes already passed on, since a squeeze may send a chunk
// in pieces.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t off = 0;
    Clock::time_point release;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer a false
// return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The kernel's least socket buffers: what the proxy does not take backs up in the sender's
// socket, and what it passes on sits in no buffer of ours.
void shrink_buffers(int fd) {
    const int least = 2048;  // the kernel rounds it up to its minimum
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
}

}  // namespace

std::size_t Impairment::queue_bytes() const {
    // Kilobits per second times milliseconds gives bits, hence the 8: 500 ms at 64 kbps is 4000
    // bytes.
    if (path_buffer_ms > 0)
        return static_cast<std::size_t>(static_cast<double>(path_buffer_ms) * squeeze_kbps / 8.0);
    if (path_buffer_bytes > 0) return static_cast<std::size_t>(path_buffer_bytes);
    // At least 1, because pump reads only while it holds fewer bytes than this limit.
    return static_cast<std::size_t>(std::max(squeeze_queue, 1));
}

ImpairmentProxy::ImpairmentProxy(int to_port, bool uplink) : to_port_(to_port), uplink_(uplink) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so that accepted sockets offer a small window from their SYN on
    // (set after the connection is made, the window already offered would stay open).
    shrink_buffers(listen_fd_);
    // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("impairment proxy: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ImpairmentProxy::~ImpairmentProxy() {
    running_ = false;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, fds_ and threads_ can no longer grow, so the loops after this
    // may walk them without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard g(mu_);
        // Wakes pumps blocked on a socket, yet keeps the descriptor numbers taken until the
        // threads are joined, so none is reused under them.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, which a pump still in its loop takes in get().
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

void ImpairmentProxy::set(bool toward_target, const Impairment& im) {
    std::lock_guard g(mu_);
    (toward_target ? toward_ : back_) = im;
}

Impairment ImpairmentProxy::get(bool toward_target) const {
    std::lock_guard g(mu_);
    return toward_target ? toward_ : back_;
}

void ImpairmentProxy::accept_loop() {
    while (running_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit bounds how long a cleared running_ goes unnoticed.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(listen_fd_, nullptr, nullptr);
        if (client < 0) continue;
        shrink_buffers(client);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        shrink_buffers(server);  // before connecting: the window is offered in the SYN
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(to_port_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        const int one = 1;
        for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard g(mu_);
        fds_.push_back(client);
        fds_.push_back(server);
        threads_.emplace_back([this, client, server] { pump(client, server, true); });
        threads_.emplace_back([this, client, server] { pump(server, client, false); });
    }
}

// Carries one direction of a connection until the sender has closed and the queue is drained, a
// send fails, or running_ is cleared. The closing half-shutdown passes the end of stream on and
// leaves the opposite direction open.
void ImpairmentProxy::pump(int from, int to, bool toward_target) {
    std::deque<Chunk> q;
    std::size_t queued = 0;
    std::mt19937 rng(static_cast<unsigned>(from * 7919 + to));
    const auto origin = Clock::now();
    Clock::time_point last_release = origin;
    double tokens = 0.0;
    auto last_tokens = origin;
    bool open = true;
    std::vector<std::uint8_t> buf(16384);
    while (running_ && (open || !q.empty())) {
        const Impairment im = get(toward_target);
        const bool squeeze = im.kind == Impairment::Kind::Squeeze;
        const std::size_t limit = squeeze ? im.queue_bytes() : 0;
        const bool room = !squeeze || queued < limit;
        pollfd p{from, POLLIN, 0};
        // The 1 ms wait also paces the loop; when no poll is made, the sleep further down does
        // that.
        if (open && room && ::poll(&p, 1, 1) > 0) {
            // Only as much as the path buffer has room for: the rest stays with the sender.
            const std::size_t want = squeeze ? std::min(buf.size(), limit - queued) : buf.size();
            const ssize_t n = ::recv(from, buf.data(), want, 0);
            if (n <= 0) {
                open = false;
            } else {
                const auto now = Clock::now();
                Chunk c{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), 0, now};
                if (im.kind == Impairment::Kind::Stall) {
                    // Held while inside a stall window; released at its end.
                    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count();
                    // Windows close each period, counted from this pump's start. With 150 ms per
                    // 2000 ms they open at phase 1850, so a chunk read at phase 1900 waits 100 ms.
                    const auto phase = t % im.stall_every_ms;
                    const auto start = im.stall_every_ms - im.stall_ms;
                    if (phase >= start) c.release = now + std::chrono::milliseconds(im.stall_every_ms - phase);
                } else if (im.kind == Impairment::Kind::Jitter) {
                    std::uniform_int_distribution<int> d(0, std::max(0, im.jitter_ms));
                    // Not before the chunk ahead: one drawing 10 ms right behind one drawing 90 ms
                    // waits for it.
                    c.release = std::max(last_release, now + std::chrono::milliseconds(d(rng)));
                }
                last_release = std::max(last_release, c.release);
                queued += c.bytes.size();
                q.push_back(std::move(c));
            }
        } else if (!open || !room) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto now = Clock::now();
        if (squeeze) {
            // A token is a byte that may be sent. At 64 kbps each millisecond earns 8, and the cap
            // limits the burst after an idle spell to 1500 bytes.
            tokens = std::min(tokens + std::chrono::duration<double>(now - last_tokens).count() *
                                           im.squeeze_kbps * 1000.0 / 8.0,
                              1500.0);
        }
        // Moved on without a squeeze too, so that one switched on later earns nothing for the time
        // before it.
        last_tokens = now;
        while (!q.empty() && q.front().release <= now) {
            Chunk& c = q.front();
            std::size_t n = c.bytes.size() - c.off;
            if (squeeze) n = std::min(n, static_cast<std::size_t>(tokens));
            // Less than one whole token is left, so the chunk waits for a later pass.
            if (n == 0) break;
            if (!send_all(to, c.bytes.data() + c.off, n)) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            if (squeeze) tokens -= static_cast<double>(n);
            c.off += n;
            queued -= n;
            if (c.off == c.bytes.size()) q.pop_front();
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace vn::test
