// The instruments the link is measured with: the impairment proxy's deep path buffer and its
// two directions, and the namespace path's rate, queue and loss. These check the instruments,
// not the engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/impairment_proxy.h"
#include "support/netns_path.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn::test::Impairment;
using vn::test::ImpairmentProxy;
using vn::test::NetnsPath;
using vn::test::PathEnd;
using vn::test::PathNode;
using vn::test::PathShape;
using vn::test::PathWay;

constexpr std::size_t kRecord = 500;  // each record carries the time it was written

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
};

sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A listener on any port the kernel gives (no port is guessed).
Fd listen_on(const char* ip, int& port) {
    Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(ip, 0);
    socklen_t len = sizeof a;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 4) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return Fd();
    port = ntohs(a.sin_port);
    return l;
}

// A datagram socket bound to any port the kernel gives; port is -1 when the bind failed.
Fd udp_on(const char* ip, int& port) {
    Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(ip, 0);
    socklen_t len = sizeof a;
    port = ::bind(u.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0
               ? ntohs(a.sin_port)
               : -1;
    return u;
}

Fd connect_to(const char* ip, int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = address(ip, port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

Fd accept_within(int l, std::chrono::milliseconds limit) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Fd();
    return Fd(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
}

double ms_since(std::int64_t stamp_ns) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<double>(now - stamp_ns) / 1e6;
}

// What a reader saw of a stream of stamped records.
struct Received {
    std::size_t bytes = 0;
    std::vector<std::pair<double, double>> delays;  // (seconds since the first byte, delay ms)
    Clock::time_point first{}, last{};
    // Bytes per second between `from` and the end, in seconds since the first byte.
    double rate_after(double from) const {
        std::size_t n = 0;
        for (const auto& d : delays)
            if (d.first >= from) ++n;
        const double span = std::chrono::duration<double>(last - first).count() - from;
        return span > 0 ? static_cast<double>(n * kRecord) / span : 0.0;
    }
    // The highest delay before the first pause of over 300 ms in what arrived: as a queue
    // fills, each record waits longer, until the first loss leaves a hole.
    double peak_before_first_hole() const {
        double peak = 0, prev = 0;
        for (const auto& d : delays) {
            if (d.first - prev > 0.3) break;
            peak = std::max(peak, d.second);
            prev = d.first;
        }
        return peak;
    }
    std::pair<double, double> delay_range_after(double from) const {
        double lo = 1e9, hi = 0;
        for (const auto& d : delays)
            if (d.first >= from) {
                lo = std::min(lo, d.second);
                hi = std::max(hi, d.second);
            }
        return {lo, hi};
    }
};

// Reads records until the peer closes or `limit` passes.
Received read_records(int fd, std::chrono::milliseconds limit) {
    Received r;
    std::vector<std::uint8_t> rec(kRecord);
    std::size_t have = 0;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, rec.data() + have, kRecord - have, 0);
        if (n <= 0) break;
        if (r.bytes == 0) r.first = Clock::now();
        r.bytes += static_cast<std::size_t>(n);
        have += static_cast<std::size_t>(n);
        if (have < kRecord) continue;
        have = 0;
        std::int64_t stamp = 0;
        std::memcpy(&stamp, rec.data(), sizeof stamp);
        r.last = Clock::now();
        r.delays.emplace_back(std::chrono::duration<double>(r.last - r.first).count(), ms_since(stamp));
    }
    return r;
}

// Writes stamped records for `span`: at `bytes_per_s` when given (each record waits for its
// turn), else as fast as the socket takes them. Returns when the socket first said it was
// full (nullopt when it never did), in seconds from the start.
std::optional<double> write_records(int fd, std::chrono::milliseconds span, double bytes_per_s = 0,
                                    std::size_t* written = nullptr) {
    std::vector<std::uint8_t> rec(kRecord, 0x5a);
    const auto t0 = Clock::now();
    std::optional<double> first_full;
    for (std::size_t i = 0; Clock::now() - t0 < span; ++i) {
        if (bytes_per_s > 0) {
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(i * kRecord) / bytes_per_s));
            std::this_thread::sleep_until(due);
        }
        // As the engine does: wait for the socket to say it has room (with TCP_NOTSENT_LOWAT
        // that is room below the limit of unsent bytes) before each record.
        for (pollfd p{fd, POLLOUT, 0}; ::poll(&p, 1, 0) == 0; p.revents = 0) {
            if (!first_full) first_full = std::chrono::duration<double>(Clock::now() - t0).count();
            ::poll(&p, 1, 20);
            if (p.revents != 0) break;
            if (Clock::now() - t0 > span + 10s) return first_full;  // a path that never drains
        }
        const auto stamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::memcpy(rec.data(), &stamp, sizeof stamp);
        std::size_t off = 0;
        while (off < kRecord) {
            const ssize_t w = ::send(fd, rec.data() + off, kRecord - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
                if (written) *written += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return first_full;
            if (!first_full) first_full = std::chrono::duration<double>(Clock::now() - t0).count();
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
            if (Clock::now() - t0 > span + 10s) return first_full;  // a path that never drains
        }
    }
    return first_full;
}

void shrink_send_buffer(int fd) {
    const int least = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
}

Impairment squeeze(int kbps, int buffer_bytes, int buffer_ms) {
    Impairment im;
    im.kind = Impairment::Kind::Squeeze;
    im.squeeze_kbps = kbps;
    im.path_buffer_bytes = buffer_bytes;
    im.path_buffer_ms = buffer_ms;
    return im;
}

// The instrument's timing means something only at full speed: a sanitizer slows the proxy's
// and the delay line's threads several times over, and the debug build checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowedBySanitizer = true;
#else
constexpr bool kSlowedBySanitizer = false;
#endif
#define SKIP_TIMING_UNDER_SANITIZER() \
    if (kSlowedBySanitizer) GTEST_SKIP() << "timing checked in the build without a sanitizer"

// 800 kbit/s behind 50 KB (half a second), given in bytes and in time: the path's figures
// scaled up so that a run takes two seconds.
struct DeepCase {
    const char* name;
    int buffer_bytes, buffer_ms;
};

class ProxyDeepBuffer : public ::testing::TestWithParam<DeepCase> {};

TEST_P(ProxyDeepBuffer, TakesTheSendersBytesUntilFullThenDelaysByItsDepth) {
    SKIP_TIMING_UNDER_SANITIZER();
    int port = 0;
    Fd l = listen_on("127.0.0.1", port);
    ASSERT_GE(l.fd, 0);
    ImpairmentProxy proxy(port);
    const Impairment im = squeeze(800, GetParam().buffer_bytes, GetParam().buffer_ms);
    ASSERT_EQ(im.queue_bytes(), 50000u);
    proxy.set(im);
    Fd out = connect_to("127.0.0.1", proxy.port());
    ASSERT_GE(out.fd, 0);
    shrink_send_buffer(out.fd);  // so that the sender's own socket holds next to nothing
    Fd in = accept_within(l.fd, 5s);
    ASSERT_GE(in.fd, 0);

    Received got;
    std::thread reader([&] { got = read_records(in.fd, 15s); });
    // Twice the narrow rate: the buffer fills at the difference, 100 KB/s, in half a second.
    const auto full_at = write_records(out.fd, 2500ms, 200000.0);
    out = Fd();
    reader.join();

    // A router's queue takes what the sender sends until it is full; with the proxy's old
    // small queue the sender's socket backed up within a few tens of milliseconds.
    ASSERT_TRUE(full_at.has_value()) << "the sender's socket never backed up";
    EXPECT_GT(*full_at, 0.35) << "backed up before the path buffer was full";
    EXPECT_LT(*full_at, 1.0);
    // Once full: the narrow rate, and a delay of the buffer's depth at that rate (0.5 s) plus
    // the kernel's least socket buffers on the way (a few KB, tens of ms).
    EXPECT_NEAR(got.rate_after(1.0), 100000.0, 15000.0);
    const auto [lo, hi] = got.delay_range_after(1.5);
    EXPECT_GT(lo, 450.0);
    EXPECT_LT(hi, 750.0);
}

INSTANTIATE_TEST_SUITE_P(BytesOrTime, ProxyDeepBuffer,
                         ::testing::Values(DeepCase{"bytes", 50000, 0}, DeepCase{"time", 0, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy between the relay and an end impairs whichever direction it is told, the one
// toward the end included, and leaves the other alone.
TEST(ImpairmentProxyDirections, ImpairsTheDirectionItIsToldOnly) {
    SKIP_TIMING_UNDER_SANITIZER();
    for (const bool toward_target : {true, false}) {
        SCOPED_TRACE(toward_target ? "toward the target" : "back to the client");
        int port = 0;
        Fd l = listen_on("127.0.0.1", port);
        ASSERT_GE(l.fd, 0);
        ImpairmentProxy proxy(port, !toward_target);  // the other one by default: set() names it
        proxy.set(toward_target, squeeze(800, 20000, 0));
        EXPECT_EQ(proxy.get(!toward_target).kind, Impairment::Kind::None);
        Fd client = connect_to("127.0.0.1", proxy.port());
        ASSERT_GE(client.fd, 0);
        Fd server = accept_within(l.fd, 5s);
        ASSERT_GE(server.fd, 0);

        // 150 KB each way at once: 1.3 s at least through the squeeze, moments on the other.
        Received to_server, to_client;
        std::thread r1([&] { to_server = read_records(server.fd, 20s); });
        std::thread r2([&] { to_client = read_records(client.fd, 20s); });
        std::thread w1([&] {
            write_records(client.fd, 300ms, 500000.0);
            ::shutdown(client.fd, SHUT_WR);
        });
        write_records(server.fd, 300ms, 500000.0);
        ::shutdown(server.fd, SHUT_WR);
        w1.join();
        r1.join();
        r2.join();
        const Received& slow = toward_target ? to_server : to_client;
        const Received& fast = toward_target ? to_client : to_server;
        ASSERT_GT(slow.bytes, 100000u);
        ASSERT_EQ(fast.bytes, slow.bytes);
        const double slow_s = std::chrono::duration<double>(slow.last - slow.first).count();
        const double fast_s = std::chrono::duration<double>(fast.last - fast.first).count();
        // The bounds on the free direction leave room for a loaded machine (a sanitizer build,
        // two tests at once): the squeezed one needs 1.5 s whatever the load.
        EXPECT_GT(slow_s, 1.0);
        EXPECT_LT(fast_s, 0.9);
        EXPECT_LT(fast.delay_range_after(0).second, 400.0);
    }
}

// The namespace path: each direction of each end's link narrowed in turn, its rate and its
// queue's delay as configured, the other directions untouched.
class NamespacePath : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetnsPath::unavailable().empty()) GTEST_SKIP() << "no namespace path here: " << NetnsPath::unavailable();
        path_.emplace();
    }
    std::optional<NetnsPath> path_;
};

struct Way {
    PathEnd end;
    PathWay way;
    const char* name;
};

TEST_F(NamespacePath, RateAndQueueOnTheDirectionConfigured) {
    SKIP_TIMING_UNDER_SANITIZER();
    const Way ways[] = {{PathEnd::Studio, PathWay::Up, "studio up"},
                        {PathEnd::Studio, PathWay::Down, "relay to studio"},
                        {PathEnd::Remote, PathWay::Down, "relay to remote"}};
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        path_->clear();
        path_->shape(w.end, w.way, PathShape{800, 0, 500, 0});
        const PathNode end_node = w.end == PathEnd::Studio ? PathNode::Studio : PathNode::Remote;
        const PathNode sender = w.way == PathWay::Up ? end_node : PathNode::Relay;
        const PathNode receiver = w.way == PathWay::Up ? PathNode::Relay : end_node;
        // Listen where the receiver is, connect from where the sender is.
        int port = 0;
        Fd l, out, in;
        if (receiver == PathNode::Relay) {
            NetnsPath::Inside at(*path_, PathNode::Relay);
            l = listen_on("0.0.0.0", port);
        } else {
            NetnsPath::Inside at(*path_, receiver);
            l = listen_on(NetnsPath::end_address(w.end), port);
        }
        ASSERT_GE(l.fd, 0);
        {
            NetnsPath::Inside at(*path_, sender);
            out = connect_to(sender == PathNode::Relay ? NetnsPath::end_address(w.end)
                                                       : NetnsPath::relay_address(w.end),
                             port);
        }
        ASSERT_GE(out.fd, 0);
        in = accept_within(l.fd, 5s);
        ASSERT_GE(in.fd, 0);
        // The engine's own limit on unsent bytes: what waits, waits in the path.
        const int lowat = 1024;
        ::setsockopt(out.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);

        Received got;
        std::thread reader([&] { got = read_records(in.fd, 15s); });
        write_records(out.fd, 2500ms, 200000.0);
        out = Fd();
        reader.join();
        // tbf counts the packets' headers too: the payload is about 4 % under the rate.
        EXPECT_NEAR(got.rate_after(1.2), 96000.0, 15000.0);
        // The queue fills to its depth, 0.5 s at the rate; then it drops, and TCP's recovery
        // holds what follows a lost segment (seconds, which the proxy never shows).
        EXPECT_NEAR(got.peak_before_first_hole(), 500.0, 90.0);
        const auto q = path_->queue_stats(w.end, w.way);
        EXPECT_GT(q.sent_bytes, 150000);
        EXPECT_GT(q.dropped, 0) << "the queue never filled";
    }
}

TEST_F(NamespacePath, LossIsRandomAndOnTheDirectionConfigured) {
    path_->shape(PathEnd::Studio, PathWay::Up, PathShape{0, 0, 0, 10});
    int port = 0;
    Fd rx, tx_up, rx_down, tx_down;
    sockaddr_in to_relay{}, to_studio{};
    {
        NetnsPath::Inside at(*path_, PathNode::Relay);
        rx = udp_on("0.0.0.0", port);
        ASSERT_GT(port, 0);
        to_relay = address(NetnsPath::relay_address(PathEnd::Studio), port);
        tx_down = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    {
        NetnsPath::Inside at(*path_, PathNode::Studio);
        tx_up = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int down_port = 0;
        rx_down = udp_on(NetnsPath::end_address(PathEnd::Studio), down_port);
        ASSERT_GT(down_port, 0);
        to_studio = address(NetnsPath::end_address(PathEnd::Studio), down_port);
    }
    // 4000 datagrams each way, numbered; each reader counts what came.
    constexpr int kCount = 4000;
    const auto count_all = [](int fd, std::atomic<int>& got, std::atomic<bool>& done) {
        std::uint32_t n = 0;
        while (!done.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::recv(fd, &n, sizeof n, 0) == sizeof n) ++got;
        }
    };
    std::atomic<int> up{0}, down{0};
    std::atomic<bool> done{false};
    std::thread c1([&] { count_all(rx.fd, up, done); });
    std::thread c2([&] { count_all(rx_down.fd, down, done); });
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ::sendto(tx_up.fd, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&to_relay), sizeof to_relay);
        ::sendto(tx_down.fd, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&to_studio), sizeof to_studio);
        if (i % 50 == 49) std::this_thread::sleep_for(1ms);  // not to overrun the readers
    }
    // Bounded: everything sent is either there or lost by now.
    vn::test::wait_until([&] { return down.load() == kCount; }, 5s);
    std::this_thread::sleep_for(100ms);  // the last of the up direction, already on its way
    done = true;
    c1.join();
    c2.join();
    // 10 % of 4000: 400, with a standard deviation of 19.
    EXPECT_NEAR(kCount - up.load(), 400, 120);
    EXPECT_EQ(down.load(), kCount) << "the clean direction lost packets";

    // TCP across it repairs the loss the way it does on a real path: by retransmitting.
    int tport = 0;
    Fd l, out;
    {
        NetnsPath::Inside at(*path_, PathNode::Relay);
        l = listen_on("0.0.0.0", tport);
    }
    {
        NetnsPath::Inside at(*path_, PathNode::Studio);
        out = connect_to(NetnsPath::relay_address(PathEnd::Studio), tport);
    }
    ASSERT_GE(out.fd, 0);
    Fd in = accept_within(l.fd, 5s);
    ASSERT_GE(in.fd, 0);
    Received got;
    std::thread reader([&] { got = read_records(in.fd, 20s); });
    std::size_t sent = 0;
    write_records(out.fd, 500ms, 400000.0, &sent);
    // Everything written has gone once nothing is left unacknowledged.
    tcp_info ti{};
    const bool acked = vn::test::wait_until(
        [&] {
            int unacked = -1;  // written and not yet acknowledged
            ::ioctl(out.fd, SIOCOUTQ, &unacked);
            socklen_t len = sizeof ti;
            ::getsockopt(out.fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
            return unacked == 0;
        },
        15s);
    out = Fd();
    reader.join();
    EXPECT_TRUE(acked);
    EXPECT_GT(ti.tcpi_total_retrans, 0u);
    EXPECT_GT(sent, 10000u);
    EXPECT_EQ(got.bytes, sent);
}

// A delay line in the router, where the kernel has no netem: the round trip between the end
// and the relay is twice the delay given, the other end's link untouched.
TEST_F(NamespacePath, DelayLineMakesTheRoundTripAsked) {
    SKIP_TIMING_UNDER_SANITIZER();
    if (const std::string why = NetnsPath::delay_unavailable(); !why.empty()) GTEST_SKIP() << why;
    path_->delay(PathEnd::Studio, 30);
    const auto median_rtt_ms = [&](PathEnd end) {
        Fd echo, ping;
        sockaddr_in to{};
        {
            NetnsPath::Inside at(*path_, PathNode::Relay);
            int port = 0;
            echo = udp_on("0.0.0.0", port);
            to = address(NetnsPath::relay_address(end), port);
        }
        {
            NetnsPath::Inside at(*path_, end == PathEnd::Studio ? PathNode::Studio : PathNode::Remote);
            ping = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        }
        std::atomic<bool> done{false};
        std::thread echoer([&] {
            char b[64];
            sockaddr_in from{};
            while (!done.load()) {
                pollfd p{echo.fd, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(echo.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) ::sendto(echo.fd, b, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        std::vector<double> rtts;
        for (int i = 0; i < 15; ++i) {
            const auto t0 = Clock::now();
            ::sendto(ping.fd, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            pollfd p{ping.fd, POLLIN, 0};
            int back = -1;
            if (::poll(&p, 1, 1000) > 0 && ::recv(ping.fd, &back, sizeof back, 0) == sizeof back && back == i)
                rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        done = true;
        echoer.join();
        if (rtts.size() < 10) return -1.0;
        std::sort(rtts.begin(), rtts.end());
        return rtts[rtts.size() / 2];
    };
    // A loaded machine only adds to the delay line's 60 ms, so the bound above is looser.
    const double rtt = median_rtt_ms(PathEnd::Studio);
    EXPECT_GT(rtt, 55.0);
    EXPECT_LT(rtt, 75.0);
    const double other = median_rtt_ms(PathEnd::Remote);
    EXPECT_GE(other, 0.0) << "the remote's link carried no echo";
    EXPECT_LT(other, 20.0);
}

}  // namespace
