// Load harness for the relay: N rooms of two ends, each end sending one 400-byte AUDIO packet
// every 20 ms through the real relay program, then through a minimal forwarder under the same
// load. Prints forwarding latency, loss and the CPU each server spent per packet.
// With --compare-threads N it runs the relay instead with one event loop and with N, at each
// room count of --room-steps, and prints the two side by side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/proc_stats.h"
#include "link/protocol.h"
#include "tests/support/relay_process.h"
#include "link/byte_order.h"

namespace {

using vn::bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vn::get_be32;
using vn::HDR_AUDIO;
using vn::HDR_LEN;

// The time between two packets of one end, so a room sends 100 packets a second. The packet rate
// printed by main and the room estimate in compare_threads have that rate written in as numbers
// and must change with it.
constexpr auto kPeriod = 20ms;

// Filled once by main. The generator threads keep a reference to it, so the object handed to
// run_load must outlive that call.
struct Options {
    int rooms = 1000;
    double seconds = 10;
    double warmup = 2;
    std::size_t packet = 400;  // AUDIO packet, header included
    int threads = 2;
    int rounds = 1;
    int tick_us = 500;
    bool relay = true;
    bool baseline = true;
    std::string relay_bin = VN_RELAY_BIN;
    std::vector<std::string> relay_args;  // passed on to the relay
    int compare_threads = 0;              // 0 = the relay against the baseline
    std::vector<int> room_steps{500, 1000, 1500};
    // CPUs the generator's threads and the relay process may run on; empty = any.
    std::vector<int> gen_cpus, relay_cpus;
    // Counts the relay's system calls over the measured window with perf (tracepoints).
    bool count_syscalls = false;
    // A file naming more processes (pids, blank-separated) whose CPU is measured over the same
    // window: the balancer and the relays behind it when --relay-bin stands in for them.
    std::string cpu_pids_file;
};

// "0", "1", "0-1", "0,2-3" to the CPU numbers; empty when malformed.
std::vector<int> parse_cpus(const std::string& text) {
    std::vector<int> cpus;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        // A part without a dash is a range of one, so "0,2-3" gives 0, 2 and 3. An empty part
        // makes stoi throw and voids the whole list.
        const auto dash = part.find('-');
        try {
            const int a = std::stoi(part.substr(0, dash));
            const int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
            // The upper bound matters because the numbers later index a fixed-size cpu_set_t.
            if (a < 0 || b < a || b >= CPU_SETSIZE) return {};
            for (int c = a; c <= b; ++c)
                cpus.push_back(c);
        } catch (const std::exception&) {
            return {};
        }
    }
    return cpus;
}

// Pins the calling thread (and what it forks from now on) to `cpus`; any CPU when empty.
void pin_this_thread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // An empty list stands for every CPU the machine reports, which is how run_relay undoes its
    // own pinning.
    if (cpus.empty()) {
        for (unsigned c = 0; c < std::thread::hardware_concurrency() && c < CPU_SETSIZE; ++c)
            CPU_SET(c, &set);
    } else {
        for (int c : cpus)
            CPU_SET(c, &set);
    }
    // A failure is only reported; the run goes on with the affinity it had.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Steady time, the same for all threads. On Linux it is CLOCK_MONOTONIC, so its values can be
// handed straight to clock_nanosleep in GenThread::run.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The clock of the kernel's receive time stamps.
std::int64_t wall_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened first, so the product is computed in 64 bits on every platform.
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Writes the highest byte first, as the packet headers need: 400 becomes 0, 0, 1, 144.
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}


// ---------------------------------------------------------------------------------------------
// Baseline forwarder: as simple as a forwarder can be. One thread, level-triggered epoll,
// blocking sockets; per readable event one read(), and the forwardable frames of that read go
// to the peer in one write(). No limits, no queues, no time-outs.

int serve_baseline(std::uint16_t port) {
    // Runs until the process is killed and returns only when it cannot bind or listen. Connections
    // are paired by room, after which frames from one go to the other unchanged.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 4096) != 0) {
        std::perror("baseline: bind/listen");
        return 1;
    }
    // With port 0 the kernel picks a free port, so the real number is read back before it is
    // printed.
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::fprintf(stderr, "listening on 127.0.0.1:%u\nHTTP endpoint off\n", ntohs(addr.sin_port));

    // One connection. The buffer holds one frame of the largest size; parsing leaves less than a
    // whole frame in it, so there is room for the next read in every case.
    struct Conn {
        // The other end's socket, or -1 before pairing and after that end has gone.
        int peer = -1;
        std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(HDR_LEN + vn::MAX_PACKET);
        std::size_t len = 0;
    };
    std::unordered_map<int, Conn> conns;
    std::unordered_map<std::uint64_t, int> waiting;  // room -> the end that joined first
    const int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {}};
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<std::uint8_t> out;
    std::vector<epoll_event> events(512);

    // Sends a frame of length 7: the type and six blanks where the room goes. The result of the
    // write is deliberately ignored.
    auto send_ctrl = [](int fd, std::uint8_t type) {
        std::uint8_t f[HDR_LEN + vn::HDR_CTRL] = {0, 0, 0, 7, type, ' ', ' ', ' ', ' ', ' ', ' '};
        (void)!::write(fd, f, sizeof f);
    };
    // Clears every reference to the socket before closing it. The kernel reuses descriptor
    // numbers, so a stale one could link a later connection to the wrong room.
    auto drop = [&](int fd) {
        auto it = conns.find(fd);
        // The entry is there to be found: when either end of a pair goes, the other's link is
        // reset, so a link never names a closed connection.
        if (it->second.peer >= 0) conns[it->second.peer].peer = -1;
        for (auto w = waiting.begin(); w != waiting.end(); ++w)
            if (w->second == fd) {
                waiting.erase(w);
                break;
            }
        ::close(fd);
        conns.erase(it);
    };

    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == lfd) {
                const int c = ::accept(lfd, nullptr, nullptr);
                if (c < 0) continue;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Creates the entry with its default values. References to other entries stay
                // valid, as an unordered_map does not move its elements when it grows.
                conns[c];
                epoll_event cev{EPOLLIN, {}};
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            Conn& c = conns[fd];
            // Reads in behind the part of a frame kept from last time.
            const ssize_t got = ::read(fd, c.buf.data() + c.len, c.buf.size() - c.len);
            // End of stream and errors are treated alike: the connection is dropped.
            if (got <= 0) {
                drop(fd);
                continue;
            }
            c.len += static_cast<std::size_t>(got);
            std::size_t pos = 0;
            out.clear();
            // One read may bring several frames, or only a piece of one. Whole ones are handled
            // here and the rest waits for the next read.
            while (c.len - pos >= HDR_LEN) {
                const std::uint32_t plen = get_be32(c.buf.data() + pos);
                // Such a length means the frame boundaries are lost, so all that is buffered is
                // thrown away.
                if (plen == 0 || plen > vn::MAX_PACKET) {
                    c.len = pos = 0;
                    break;
                }
                if (c.len - pos < HDR_LEN + plen) break;
                const std::uint8_t* p = c.buf.data() + pos + HDR_LEN;
                if (p[0] == vn::PKT_JOIN) {
                    std::uint64_t key = 0;
                    // Packs the six bytes of the room code into one number, to serve as the map's
                    // key.
                    for (int k = 1; k <= 6; ++k)
                        key = (key << 8) | p[k];
                    send_ctrl(fd, vn::PKT_JOIN_ACK);
                    auto w = waiting.find(key);
                    // The first end of a room only waits. The second links both ways, tells both
                    // ends, and frees the room's place in the waiting map.
                    if (w == waiting.end()) {
                        waiting.emplace(key, fd);
                    } else {
                        c.peer = w->second;
                        conns[w->second].peer = fd;
                        send_ctrl(w->second, vn::PKT_PEER_READY);
                        send_ctrl(fd, vn::PKT_PEER_READY);
                        waiting.erase(w);
                    }
                } else if (p[0] == vn::PKT_AUDIO || p[0] == vn::PKT_CUE || p[0] == vn::PKT_CHAT) {
                    // The length prefix is copied too, so the collected bytes can go out as they
                    // are.
                    out.insert(out.end(), c.buf.data() + pos, c.buf.data() + pos + HDR_LEN + plen);
                }
                pos += HDR_LEN + plen;
            }
            if (pos > 0) {
                // Moves the incomplete frame to the front. The regions may overlap, hence memmove.
                std::memmove(c.buf.data(), c.buf.data() + pos, c.len - pos);
                c.len -= pos;
            }
            // Frames that arrive before the end has a peer are dropped.
            if (!out.empty() && c.peer >= 0) (void)!::write(c.peer, out.data(), out.size());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Load generator.

// Latency histogram in microseconds, with an overflow bucket.
struct Histogram {
    // One bucket per microsecond and one more for all that takes longer. With 4-byte counts a
    // histogram takes about 4 MB.
    static constexpr std::size_t kBuckets = 1'000'000;  // up to 1 s
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(kBuckets + 1);
    std::uint64_t total = 0;
    std::int64_t max_ns = 0;

    void add(std::int64_t ns) {
        // Times below zero count as 0, which can happen when stamps come from a clock that may be
        // set. As an example, 1500 ns falls into bucket 1, and 2 s into the last one.
        const auto us = static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / 1000);
        ++counts[std::min(us, kBuckets)];
        ++total;
        // Kept exactly, so the maximum is still right for times beyond the last bucket.
        max_ns = std::max(max_ns, ns);
    }
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i <= kBuckets; ++i)
            counts[i] += o.counts[i];
        total += o.total;
        max_ns = std::max(max_ns, o.max_ns);
    }
    // Upper edge of the bucket holding quantile q, in microseconds.
    double quantile_us(double q) const {
        if (total == 0) return 0;
        // The rank counts from 1. With 1000 values and q = 0.99 it is 990, so the loop stops at
        // the bucket that holds the 990th smallest value.
        const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i <= kBuckets; ++i) {
            seen += counts[i];
            // Bucket i covers i to i + 1 microseconds, and the upper edge is reported, so the
            // result never flatters the latency.
            if (seen >= rank) return static_cast<double>(i + 1);
        }
        return static_cast<double>(kBuckets);
    }
};

// One simulated client and its stream state. It sends and receives independently: next_seq numbers
// its own packets, expect_seq follows those of its peer.
struct End {
    int fd = -1;
    vn::RoomCode room{};
    std::uint8_t role = 0;
    bool acked = false, ready = false;
    std::uint32_t next_seq = 0;
    std::int64_t expect_seq = 0;  // next sequence number from the peer
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(64 * 1024);
    std::size_t in_len = 0;
    // While this is not empty a frame is half sent, and nothing else may go out on the socket
    // first.
    std::vector<std::uint8_t> out;  // unsent rest of a frame (send stalls only)
};

// Each generator thread has its own, and run_load merges them after the joins, so no locking is
// needed. The gap between the two histograms is the time data lay in the socket before the thread
// woke up.
struct GenResult {
    Histogram hist;       // send to arrival at the receiving socket (kernel time stamp)
    Histogram read_hist;  // send to the generator's read
    std::uint64_t sent_measured = 0, received_measured = 0;
    std::uint64_t sent_total = 0, received_total = 0;
    std::uint64_t gaps = 0, send_stalls = 0, skipped = 0, bad = 0;
    bool setup_failed = false;
};

// Written by run_load between the two barrier waits, while the workers are held, and only read
// after that. All times are on the clock of now_ns.
struct Shared {
    std::atomic<std::int64_t> t0{0};  // start of sending, ns
    std::int64_t measure_from = 0, measure_to = 0, drain_to = 0;
};

// Drives a share of the rooms from one thread. Call setup(), then run() if setup() succeeded, and
// close_all() once the thread is done. Both ends of a room belong to the same object, so what it
// has sent can be compared with what it has received.
class GenThread {
  public:
    GenThread(std::uint16_t port, int first_room, int rooms, const Options& opt)
        : port_(port), first_room_(first_room), rooms_(rooms), opt_(opt) {}

    // Connects and joins every end; true once every end has JOIN_ACK and PEER_READY.
    bool setup() {
        ep_ = ::epoll_create1(0);
        for (int r = 0; r < rooms_; ++r) {
            char code[8];
            // Gives codes such as L00042. Each thread has its own range of numbers, so no two
            // threads share a room.
            std::snprintf(code, sizeof code, "L%05d", first_room_ + r);
            for (std::uint8_t role : {vn::ROLE_STUDIO, vn::ROLE_REMOTO}) {
                End e;
                e.room = vn::encode_room(code);
                e.role = role;
                e.fd = connect_to();
                if (e.fd < 0) return false;
                ends_.push_back(std::move(e));
            }
        }
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            epoll_event ev{EPOLLIN, {}};
            // Events carry the index into ends_, which is complete by now and does not change any
            // more.
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, ends_[i].fd, &ev);
            const auto join = vn::frame_packet(vn::build_join(ends_[i].room, ends_[i].role));
            // The packet is tiny and the socket fresh, so a short send is taken as a failure, not
            // retried.
            if (::send(ends_[i].fd, join.data(), join.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(join.size()))
                return false;
        }
        const auto deadline = Clock::now() + 60s;
        std::size_t ready = 0;
        while (ready < ends_.size() && Clock::now() < deadline) {
            // Waits up to 100 ms for answers. Without a result object receive() only notes the
            // acknowledgements.
            poll_once(100'000'000, nullptr);
            ready = static_cast<std::size_t>(std::count_if(
                ends_.begin(), ends_.end(), [](const End& e) { return e.acked && e.ready; }));
        }
        return ready == ends_.size();
    }

    void run(const Shared& sh, GenResult& res) {
        // Kept as members because send_audio and receive need them. They stay null during setup.
        res_ = &res;
        sh_ = &sh;
        const std::int64_t t0 = sh.t0.load();
        const auto n = static_cast<std::int64_t>(ends_.size());
        const std::int64_t period = std::chrono::nanoseconds(kPeriod).count();
        // One buffer serves all ends: send_audio rewrites the header and the stamps each time,
        // while the filler behind them is written just once, here.
        std::vector<std::uint8_t> frame(HDR_LEN + opt_.packet);
        put_be32(frame.data(), static_cast<std::uint32_t>(opt_.packet));
        for (std::size_t i = HDR_LEN + HDR_AUDIO + 16; i < frame.size(); ++i)
            frame[i] = static_cast<std::uint8_t>(i);

        // End k sends at t0 + k*period/n + j*period: the load is spread evenly over the period.
        // The thread wakes once per tick, sends what is due and reads what has come: waking
        // for every packet would cost the shared cores more than the relay itself.
        std::int64_t slot = 0;  // counts sends; end = slot % n, round = slot / n
        // With 1000 ends, slot 1 is due 20 us after the start and slot 1000, the first end's
        // second packet, after 20 ms. Each time is computed from the start, so rounding does not
        // add up.
        auto due = [&](std::int64_t s) { return t0 + (s / n) * period + (s % n) * period / n; };
        const std::int64_t tick = opt_.tick_us * 1000;
        std::int64_t wake = t0;
        for (;;) {
            const std::int64_t now = now_ns();
            // The hard end: packets that have not come by now count as lost.
            if (now >= sh.drain_to) break;
            // Ends early once everything sent has arrived, so a run without loss does not sit out
            // the drain time.
            if (now >= sh.measure_to && res.received_total == res.sent_total) break;
            // After a late wake-up this sends everything that has fallen due, so the packet count
            // stays right. Nothing due after the measured window is sent.
            while (due(slot) <= now && due(slot) < sh.measure_to) {
                send_audio(ends_[static_cast<std::size_t>(slot % n)], frame);
                ++slot;
            }
            // A full batch suggests that more sockets are ready, so it polls again without
            // waiting.
            while (poll_once(0, &res) == kMaxEvents) {
            }
            // If the thread has fallen behind, the missed ticks are skipped rather than made up in
            // a row.
            wake = std::max(wake + tick, now_ns());
            const timespec until{static_cast<time_t>(wake / 1'000'000'000),
                                 static_cast<long>(wake % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        }
    }

    void close_all() {
        for (auto& e : ends_)
            if (e.fd >= 0) ::close(e.fd);
        if (ep_ >= 0) ::close(ep_);
    }

  private:
    // Connects while the socket still blocks, so the result is known at once, and makes it
    // non-blocking afterwards. Nagle's delay is switched off, as it could hold back small packets,
    // and the kernel's arrival stamps are switched on for receive().
    int connect_to() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    void send_audio(End& e, std::vector<std::uint8_t>& frame) {
        // The rest of a half-sent frame has to go first, or the server would lose the frame
        // boundaries. If it still does not fit, this turn is skipped before a sequence number is
        // used, so the peer sees no gap.
        if (!e.out.empty()) {
            const ssize_t w = ::send(e.fd, e.out.data(), e.out.size(), MSG_NOSIGNAL);
            if (w > 0) e.out.erase(e.out.begin(), e.out.begin() + w);
            if (!e.out.empty()) {
                ++res_->skipped;
                return;
            }
        }
        std::uint8_t* p = frame.data() + HDR_LEN;
        // The layout is the type, six bytes of room code and the sequence number at offset 7,
        // followed by the two stamps.
        p[0] = vn::PKT_AUDIO;
        std::memcpy(p + 1, e.room.data(), e.room.size());
        put_be32(p + 7, e.next_seq++);
        // Two stamps are needed: the steady one decides whether the packet is in the window and
        // gives the time to the read, the wall one is compared with the kernel's arrival stamp.
        const std::int64_t t = now_ns();
        const std::int64_t wall = wall_ns();
        // Copied in the machine's own byte order, which is enough because the same process reads
        // it back.
        std::memcpy(p + HDR_AUDIO, &t, sizeof t);
        std::memcpy(p + HDR_AUDIO + 8, &wall, sizeof wall);
        const ssize_t w = ::send(e.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        const std::size_t sent = w > 0 ? static_cast<std::size_t>(w) : 0;
        // The part that did not fit is kept for the end's next turn. The packet already counts as
        // sent, since its rest still goes out.
        if (sent < frame.size()) {
            ++res_->send_stalls;
            e.out.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
        }
        ++res_->sent_total;
        // The window goes by the time of sending, and receive() applies the same test to the stamp
        // in the packet. Sent and received thus count the same packets.
        if (t >= sh_->measure_from && t < sh_->measure_to) ++res_->sent_measured;
    }

    static constexpr int kMaxEvents = 256;

    // Returns the number of events handled, which run() compares with the batch size. A failed
    // wait gives -1 and handles nothing. The nanosecond form of the call is used, and a timeout of
    // 0 does not wait.
    int poll_once(std::int64_t timeout_ns, GenResult* res) {
        epoll_event events[kMaxEvents];
        timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000),
                    static_cast<long>(timeout_ns % 1'000'000'000)};
        const int n = ::epoll_pwait2(ep_, events, kMaxEvents, &ts, nullptr);
        for (int i = 0; i < n; ++i)
            receive(ends_[events[i].data.u64], res);
        return n;
    }

    // Does one read, then takes the whole frames out of the buffer. Anything not read is reported
    // by the next poll.
    void receive(End& e, GenResult* res) {
        // The kernel's arrival time of the data read (of its last segment) comes with it.
        iovec iov{e.in.data() + e.in_len, e.in.size() - e.in_len};
        // The kernel places a cmsghdr at the start of this buffer, so it needs that type's
        // alignment.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(e.fd, &msg, 0);
        if (got <= 0) {
            // A closed or broken connection leaves the poll set, or each poll would report it
            // again. It is counted only during the measured run.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::fprintf(stderr, "load: connection closed by the server\n");
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
                if (res) ++res->bad;
            }
            return;
        }
        const std::int64_t now = now_ns();
        // Stays -1 when no stamp came with the data; the packet then goes into the read histogram
        // only.
        std::int64_t arrived = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                arrived = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
            }
        }
        e.in_len += static_cast<std::size_t>(got);
        std::size_t pos = 0;
        while (e.in_len - pos >= HDR_LEN) {
            const std::uint32_t len = get_be32(e.in.data() + pos);
            // After a wrong length no later frame can be found, so the harness gives up
            // altogether.
            if (len == 0 || len > vn::MAX_PACKET) {
                std::fprintf(stderr, "load: bad length %u from the server\n", len);
                std::exit(1);
            }
            if (e.in_len - pos < HDR_LEN + len) break;
            const std::uint8_t* p = e.in.data() + pos + HDR_LEN;
            if (p[0] == vn::PKT_JOIN_ACK) e.acked = true;
            if (p[0] == vn::PKT_PEER_READY) e.ready = true;
            // Shorter packets cannot hold the two 8-byte stamps and are passed over.
            if (p[0] == vn::PKT_AUDIO && res && len >= HDR_AUDIO + 16) {
                const std::uint32_t seq = get_be32(p + 7);
                std::int64_t sent_at = 0, sent_wall = 0;
                std::memcpy(&sent_at, p + HDR_AUDIO, sizeof sent_at);
                std::memcpy(&sent_wall, p + HDR_AUDIO + 8, sizeof sent_wall);
                ++res->received_total;
                // A jump counts once, whatever its size: if 5 is expected and 8 comes, that is one
                // gap, and 9 is expected next.
                if (static_cast<std::int64_t>(seq) != e.expect_seq) ++res->gaps;
                e.expect_seq = static_cast<std::int64_t>(seq) + 1;
                if (sent_at >= sh_->measure_from && sent_at < sh_->measure_to) {
                    ++res->received_measured;
                    res->read_hist.add(now - sent_at);
                    // Both values are wall time here. Mixing in the steady clock would give
                    // nonsense, as the two start from different points.
                    if (arrived >= 0) res->hist.add(arrived - sent_wall);
                }
            }
            pos += HDR_LEN + len;
        }
        if (pos > 0) {
            std::memmove(e.in.data(), e.in.data() + pos, e.in_len - pos);
            e.in_len -= pos;
        }
    }

    std::uint16_t port_;
    int first_room_, rooms_;
    const Options& opt_;
    int ep_ = -1;
    std::vector<End> ends_;
    GenResult* res_ = nullptr;
    const Shared* sh_ = nullptr;
};

// Context switches of every thread of a process: voluntary ones are a thread going to sleep
// (for the relay, a loop waiting in epoll_wait, so each is a wake-up later), involuntary ones a
// thread preempted while it had work.
struct Switches {
    // Totals since each thread began, so a rate needs the difference of two readings.
    std::uint64_t voluntary = 0, involuntary = 0;
};

Switches process_switches(pid_t pid) {
    Switches s;
    // With the error code the iterator does not throw when the process is gone: the loop then has
    // nothing to visit and the counts stay 0.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "status");
        for (std::string line; std::getline(f, line);) {
            // The match must be at the start of the line, because the name of the other counter
            // contains this one.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                s.voluntary += std::stoull(line.substr(line.find(':') + 1));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                s.involuntary += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return s;
}

struct RunResult;

// perf stat over one process's system calls, started now for `seconds`.
class SyscallCount {
  public:
    // Starts perf in a child that writes to a temporary file, and returns without waiting for it.
    // The call must come at the start of the measured window, since the counting begins when perf
    // does.
    SyscallCount(pid_t pid, double seconds) {
        char name[] = "/tmp/vn-load-perf-XXXXXX";
        const int fd = ::mkstemp(name);
        // Without a file no child is started, so finish() has nothing to do and the counts stay at
        // -1.
        if (fd < 0) return;
        ::close(fd);
        file_ = name;
        // The texts are built before the fork: in a process with several threads the child should
        // not allocate memory before exec.
        const std::string p = std::to_string(pid), s = std::to_string(seconds);
        child_ = ::fork();
        // The sleep that perf runs sets how long it counts. If perf cannot be started the child
        // leaves with _exit, so it does not flush output buffers copied from the parent.
        if (child_ == 0) {
            ::execlp("perf", "perf", "stat", "-x,", "-o", name, "-e",
                     "syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendto,"
                     "syscalls:sys_enter_epoll_wait",
                     "-p", p.c_str(), "--", "sleep", s.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Waits for perf and reads its counts into `r`.
    void finish(RunResult& r);

  private:
    pid_t child_ = -1;
    std::string file_;
};

// User and system time of all threads of this process, so it covers the generator threads together
// with the main one.
double self_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The merged figures of one run. They mean something only when ok is set; print() and the tables
// skip the others.
struct RunResult {
    bool ok = false;
    Histogram hist, read_hist;
    std::uint64_t sent = 0, received = 0, gaps = 0, stalls = 0, skipped = 0, closed = 0;
    double server_cpu = 0, gen_cpu = 0, window = 0;
    Switches server_switches;  // over the measured window
    // The relay's recvfrom, sendto and epoll_wait calls over the window; -1 when not counted.
    double recvs = -1, sends = -1, waits = -1;
    // Holds the first reading while the window is open and is then overwritten with the
    // difference.
    std::vector<std::pair<pid_t, double>> other_cpu;  // --cpu-pids: CPU seconds in the window
    double load1 = 0;          // load average (1 min) when the window ended
};

// Runs the load against a server that is already up. The workers meet the main thread at a barrier
// twice: once when all have joined, and again when the times are set. The main thread then sleeps
// until the window opens and reads the server's counters at both edges.
RunResult run_load(const std::string& name, vn::test::RelayProcess& server, const Options& opt) {
    RunResult out;
    // Never more threads than rooms, so each has at least one. A thread without ends would divide
    // by zero in its schedule.
    const int threads = std::max(1, std::min(opt.threads, opt.rooms));
    std::vector<std::unique_ptr<GenThread>> gens;
    for (int t = 0, first = 0; t < threads; ++t) {
        // The remainder goes to the first threads: 1000 rooms over 3 threads make 334, 333 and
        // 333.
        const int n = opt.rooms / threads + (t < opt.rooms % threads ? 1 : 0);
        gens.push_back(std::make_unique<GenThread>(server.port(), first, n, opt));
        first += n;
    }
    // Sized before the threads start, because each of them holds a reference to its element.
    std::vector<GenResult> results(static_cast<std::size_t>(threads));
    Shared sh;
    // One more than the workers, for the main thread.
    std::barrier sync(threads + 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            if (!opt.gen_cpus.empty()) pin_this_thread(opt.gen_cpus);
            // A thread whose setup failed still goes to the barrier, or all the others would wait
            // for ever. The counter then keeps every thread from sending.
            if (!gens[static_cast<std::size_t>(t)]->setup()) failed.fetch_add(1);
            sync.arrive_and_wait();  // all joined
            sync.arrive_and_wait();  // times set
            if (failed.load() == 0)
                gens[static_cast<std::size_t>(t)]->run(sh, results[static_cast<std::size_t>(t)]);
        });
    }
    sync.arrive_and_wait();
    // The 50 ms give every worker time to leave the barrier before the first packet is due.
    const std::int64_t t0 = now_ns() + 50'000'000;
    sh.measure_from = t0 + static_cast<std::int64_t>(opt.warmup * 1e9);
    sh.measure_to = sh.measure_from + static_cast<std::int64_t>(opt.seconds * 1e9);
    // Late packets are waited for, so that "lost" means lost and lateness shows as latency.
    sh.drain_to = sh.measure_to + 10'000'000'000;
    sh.t0.store(t0);
    sync.arrive_and_wait();

    double cpu0 = 0, cpu1 = 0, gen0 = 0, gen1 = 0;
    Switches sw0, sw1;
    std::optional<SyscallCount> perf;
    if (failed.load() == 0) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(sh.measure_from)));
        // Each counter is read in the same order at both edges of the window, so the small delays
        // of reading them nearly cancel out.
        cpu0 = process_cpu_seconds(server.pid());
        sw0 = process_switches(server.pid());
        gen0 = self_cpu_seconds();
        if (opt.count_syscalls) perf.emplace(server.pid(), opt.seconds);
        if (!opt.cpu_pids_file.empty()) {
            std::ifstream f(opt.cpu_pids_file);
            for (pid_t pid = 0; f >> pid;)
                out.other_cpu.emplace_back(pid, process_cpu_seconds(pid));
        }
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(sh.measure_to)));
        cpu1 = process_cpu_seconds(server.pid());
        sw1 = process_switches(server.pid());
        // Turns the starting value stored for each process into the CPU it used during the window.
        for (auto& [pid, cpu] : out.other_cpu)
            cpu = process_cpu_seconds(pid) - cpu;
        gen1 = self_cpu_seconds();
        double load[3] = {0, 0, 0};
        if (::getloadavg(load, 3) == 3) out.load1 = load[0];
        // Waits for perf to end, so it comes after the readings that must lie at the window's
        // edge.
        if (perf) perf->finish(out);
    }
    for (auto& w : workers)
        w.join();
    // Only after the joins, as the workers use these sockets until they return.
    for (auto& g : gens)
        g->close_all();
    if (failed.load() != 0) {
        std::fprintf(stderr, "%s: setup failed (not every end was paired)\n", name.c_str());
        return out;
    }
    for (auto& r : results) {
        out.hist.merge(r.hist);
        out.read_hist.merge(r.read_hist);
        out.sent += r.sent_measured;
        out.received += r.received_measured;
        out.gaps += r.gaps;
        out.stalls += r.send_stalls;
        out.skipped += r.skipped;
        out.closed += r.bad;
    }
    out.server_cpu = cpu1 - cpu0;
    out.gen_cpu = gen1 - gen0;
    // Both readings are totals since the server started, so only the difference belongs to the
    // window.
    out.server_switches = {sw1.voluntary - sw0.voluntary, sw1.involuntary - sw0.involuntary};
    out.window = opt.seconds;
    out.ok = true;
    return out;
}

void SyscallCount::finish(RunResult& r) {
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
        std::ifstream f(file_);
        for (std::string line; std::getline(f, line);) {
            const auto comma = line.find(',');
            // The output has one event per line with the count first. Lines without a comma, or
            // with an empty first field, hold no count.
            if (comma == std::string::npos || comma == 0) continue;
            double n = -1;
            try {
                n = std::stod(line.substr(0, comma));
            } catch (const std::exception&) {
                // An event that perf could not count has text in place of a number. It is skipped,
                // and its field stays at -1.
                continue;
            }
            if (line.find("sys_enter_recvfrom") != std::string::npos) r.recvs = n;
            if (line.find("sys_enter_sendto") != std::string::npos) r.sends = n;
            if (line.find("sys_enter_epoll_wait") != std::string::npos) r.waits = n;
        }
    }
    // The file exists even when the fork failed, so it is removed outside the test above.
    if (!file_.empty()) ::unlink(file_.c_str());
}

void print(const std::string& name, const RunResult& r) {
    if (!r.ok) return;
    // Counts what arrived, not what was sent, so losses lower the rate.
    const double pps = static_cast<double>(r.received) / r.window;
    auto ms = [](double us) { return us / 1000; };
    std::printf(
        "%-9s forwarded %.0f pkt/s; latency to the receiving socket: p50 %.3f ms  "
        "p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
        name.c_str(), pps, ms(r.hist.quantile_us(0.50)), ms(r.hist.quantile_us(0.99)),
        ms(r.hist.quantile_us(0.999)), static_cast<double>(r.hist.max_ns) / 1e6);
    std::printf(
        "%-9s latency to the generator's read (includes its tick): p50 %.3f ms  "
        "p99 %.3f ms  max %.3f ms\n",
        "", ms(r.read_hist.quantile_us(0.50)), ms(r.read_hist.quantile_us(0.99)),
        static_cast<double>(r.read_hist.max_ns) / 1e6);
    // The loss is computed with signed numbers, so that an excess of received packets would show
    // as negative and not as a huge value.
    std::printf("%-9s sent %" PRIu64 "  received %" PRIu64 "  lost %" PRId64 "  seq gaps %" PRIu64
                "  send stalls %" PRIu64 "  closed %" PRIu64 "\n",
                "", r.sent, r.received,
                static_cast<std::int64_t>(r.sent) - static_cast<std::int64_t>(r.received), r.gaps,
                r.stalls + r.skipped, r.closed);
    std::printf(
        "%-9s server CPU %.1f%% of one core, %.2f us per packet; load generator CPU "
        "%.1f%%\n",
        "", 100 * r.server_cpu / r.window,
        r.received ? 1e6 * r.server_cpu / static_cast<double>(r.received) : 0.0,
        100 * r.gen_cpu / r.window);
    std::printf("%-9s server threads went to sleep %.0f times/s (%.1f per 1000 packets), were preempted "
                "%.0f times/s; load average %.2f\n",
                "", static_cast<double>(r.server_switches.voluntary) / r.window,
                r.received ? 1000 * static_cast<double>(r.server_switches.voluntary) /
                                 static_cast<double>(r.received)
                           : 0.0,
                static_cast<double>(r.server_switches.involuntary) / r.window, r.load1);
    for (const auto& [pid, cpu] : r.other_cpu)
        std::printf("%-9s process %d: CPU %.1f%% of one core, %.2f us per packet\n", "",
                    static_cast<int>(pid), 100 * cpu / r.window,
                    r.received ? 1e6 * cpu / static_cast<double>(r.received) : 0.0);
    // The received count is the divisor, so the line is left out when nothing arrived.
    if (r.recvs >= 0 && r.received)
        std::printf("%-9s server system calls per forwarded packet: recvfrom %.2f  sendto %.2f  "
                    "epoll_wait %.3f\n",
                    "", r.recvs / static_cast<double>(r.received),
                    r.sends / static_cast<double>(r.received),
                    r.waits / static_cast<double>(r.received));
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not add a closing zero byte, so the length it returns is used. An empty string
    // means failure.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Returns the exit status for wrong arguments, so callers can return it or hand it to exit.
int usage() {
    std::fprintf(stderr,
                 "Usage: relay_load_harness [--rooms N] [--seconds S] [--warmup S] "
                 "[--packet BYTES] [--threads N] [--rounds N] [--tick-us N] [--relay-only] "
                 "[--baseline-only] "
                 "[--relay-bin PATH] [--relay-arg ARG]... [--gen-cpus LIST] [--relay-cpus LIST] [--count-syscalls] [--cpu-pids FILE]\n"
                 "       relay_load_harness --compare-threads N [--room-steps A,B,...] "
                 "[--seconds S] ...\n");
    return 2;
}

// Starts a relay sized for this number of rooms, runs the load, and stops it again on return. A
// relay_threads of 0 leaves the choice of threads to the relay itself.
RunResult run_relay(const Options& opt, int rooms, int relay_threads) {
    // Copied because only the room count differs. The copy lives until run_load returns, as the
    // generator threads refer to it.
    Options o = opt;
    o.rooms = rooms;
    // Two connections per room, with some to spare. If the relay turned ends away, setup would
    // fail.
    const std::string conns = std::to_string(2 * rooms + 64);
    const std::string max_rooms = std::to_string(rooms + 16);
    // Every simulated end, healthy or hostile, comes from 127.0.0.1: no per-address
    // limits, or the hostile ones would lock the healthy ones out.
    std::vector<std::string> args{"--bind",        "127.0.0.1", "--max-connections",
                                  conns,           "--max-rooms", max_rooms,
                                  "--max-per-ip",  "0",          "--max-rooms-per-ip",
                                  "0",             "--max-guesses", "0",
                                  "--max-unjoined-per-ip", "0"};
    if (relay_threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(relay_threads));
    }
    args.insert(args.end(), opt.relay_args.begin(), opt.relay_args.end());
    // The relay inherits the affinity it is forked with; this thread gets every CPU back.
    if (!opt.relay_cpus.empty()) pin_this_thread(opt.relay_cpus);
    vn::test::RelayProcess server(args, std::chrono::seconds(10), opt.relay_bin);
    // Without this the generator threads, which inherit from this one, would be confined to the
    // relay's CPUs too.
    if (!opt.relay_cpus.empty()) pin_this_thread({});
    return run_load("relay", server, o);
}

constexpr double kP99GoalMs = 5.0;

// 1 event loop against N, at each room count; the two runs of a step follow each other so that
// both see the same background load.
int compare_threads(const Options& opt) {
    // The two runs made at one room count.
    struct Row {
        int rooms;
        RunResult one, many;
    };
    std::vector<Row> rows;
    bool all_ok = true;
    for (int rooms : opt.room_steps) {
        Row row{rooms, {}, {}};
        std::printf("--- %d rooms, relay with 1 event loop\n", rooms);
        // Flushed before each long run, so that progress shows when the output goes to a file or a
        // pipe.
        std::fflush(stdout);
        row.one = run_relay(opt, rooms, 1);
        print("1 loop", row.one);
        std::printf("--- %d rooms, relay with %d event loops\n", rooms, opt.compare_threads);
        std::fflush(stdout);
        row.many = run_relay(opt, rooms, opt.compare_threads);
        print(std::to_string(opt.compare_threads) + " loops", row.many);
        std::fflush(stdout);
        all_ok = all_ok && row.one.ok && row.many.ok;
        // Moved, not copied: a row holds four histograms, about 16 MB.
        rows.push_back(std::move(row));
    }
    auto per_packet = [](const RunResult& r) {
        return r.received ? 1e6 * r.server_cpu / static_cast<double>(r.received) : 0.0;
    };
    auto p99 = [](const RunResult& r) { return r.hist.quantile_us(0.99) / 1000; };
    auto syscalls = [](const RunResult& r) -> std::string {
        // A dash stands for counts that were not taken or that have nothing to be divided by.
        if (r.recvs < 0 || r.received == 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f + %.2f", r.recvs / static_cast<double>(r.received),
                      r.sends / static_cast<double>(r.received));
        return text;
    };
    std::printf(
        "\n rooms | loops |  pkt/s fwd | p99 ms | relay CPU %% | relay us/pkt | sleeps/kpkt | "
        "preempt/s | gen us/pkt | lost | load | recv+send/pkt\n");
    for (const auto& row : rows)
        for (const RunResult* r : {&row.one, &row.many}) {
            // Failed runs are left out of the table, but they still make the harness return 1.
            if (!r->ok) continue;
            const double pk = static_cast<double>(r->received);
            std::printf("%6d | %5d | %10.0f | %6.2f | %11.1f | %12.2f | %11.1f | %9.0f | %10.2f | "
                        "%4" PRId64 " | %4.1f | %s\n",
                        row.rooms, r == &row.one ? 1 : opt.compare_threads, pk / r->window,
                        p99(*r), 100 * r->server_cpu / r->window, per_packet(*r),
                        pk > 0 ? 1000 * static_cast<double>(r->server_switches.voluntary) / pk
                               : 0.0,
                        static_cast<double>(r->server_switches.involuntary) / r->window,
                        pk > 0 ? 1e6 * r->gen_cpu / pk : 0.0,
                        static_cast<std::int64_t>(r->sent) - static_cast<std::int64_t>(r->received),
                        r->load1, syscalls(*r).c_str());
        }
    // The knee: the most rooms one loop carries with its p99 under the goal.
    int knee_one = 0, reach_many = 0;
    // A later step that meets the goal replaces an earlier one, so the room counts should be given
    // in rising order. If 500 and 1000 pass and 1500 does not, the result is 1000.
    for (const auto& row : rows) {
        if (row.one.ok && p99(row.one) < kP99GoalMs) knee_one = row.rooms;
        if (row.many.ok && p99(row.many) < kP99GoalMs) reach_many = row.rooms;
    }
    std::printf("p99 under %.0f ms up to %d rooms with 1 loop, %d rooms with %d loops", kP99GoalMs,
                knee_one, reach_many, opt.compare_threads);
    // Without a passing step for one loop there is nothing to compare with, and the division would
    // be by zero.
    if (knee_one > 0)
        std::printf(" (%.2f x)", static_cast<double>(reach_many) / knee_one);
    std::printf("\n");
    for (const auto& row : rows)
        if (row.one.ok && row.many.ok && per_packet(row.one) > 0)
            std::printf("CPU per packet at %d rooms, %d loops / 1 loop: %.2f\n", row.rooms,
                        opt.compare_threads, per_packet(row.many) / per_packet(row.one));
    // What the machine can carry at all: the relay and the generator share its cores, and every
    // packet costs both of them CPU.
    double cost = 0, packets = 0;
    for (const auto& row : rows)
        for (const RunResult* r : {&row.one, &row.many})
            if (r->ok && r->received) {
                // Both sides are added because they compete for the same cores. At 10 us per
                // packet, 8 cores carry at most 800000 packets a second, which is 8000 rooms at
                // 100 packets each.
                cost += r->server_cpu + r->gen_cpu;
                packets += static_cast<double>(r->received);
            }
    const unsigned cores = std::thread::hardware_concurrency();
    // Without a pinning list the relay may use every core.
    const std::size_t cpus = opt.relay_cpus.empty() ? cores : opt.relay_cpus.size();
    if (packets > 0)
        std::printf("relay + generator: %.2f us of CPU per forwarded packet over all steps; "
                    "%u cores busy with nothing else carry at most %.0f packets/s (%.0f rooms); "
                    "the relay may use %zu of them\n",
                    1e6 * cost / packets, cores, cores * packets / cost,
                    cores * packets / cost / 100, cpus);
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Started by this harness itself as the baseline server.
    if (std::find(args.begin(), args.end(), "--serve-baseline") != args.end()) {
        // Port 0, the default, lets serve_baseline take any free port.
        std::uint16_t port = 0;
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--port") port = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
        return serve_baseline(port);
    }

    Options opt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves on to the option's value. An option at the very end without one prints the usage
        // and ends the program.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) std::exit(usage());
            return args[++i];
        };
        if (a == "--rooms")
            opt.rooms = std::stoi(value());
        else if (a == "--seconds")
            opt.seconds = std::stod(value());
        else if (a == "--warmup")
            opt.warmup = std::stod(value());
        else if (a == "--packet")
            opt.packet = std::stoul(value());
        else if (a == "--threads")
            opt.threads = std::stoi(value());
        else if (a == "--rounds")
            opt.rounds = std::max(1, std::stoi(value()));
        else if (a == "--tick-us")
            opt.tick_us = std::max(1, std::stoi(value()));
        else if (a == "--relay-only")
            opt.baseline = false;
        else if (a == "--baseline-only")
            opt.relay = false;
        else if (a == "--relay-bin")
            opt.relay_bin = value();
        else if (a == "--relay-arg")
            opt.relay_args.push_back(value());
        else if (a == "--cpu-pids")
            opt.cpu_pids_file = value();
        else if (a == "--count-syscalls")
            opt.count_syscalls = true;
        else if (a == "--gen-cpus" || a == "--relay-cpus") {
            auto& cpus = a == "--gen-cpus" ? opt.gen_cpus : opt.relay_cpus;
            cpus = parse_cpus(value());
            // An empty list would mean any CPU further on, so a malformed one is turned down here.
            if (cpus.empty()) return usage();
        }
        else if (a == "--compare-threads")
            opt.compare_threads = std::max(1, std::stoi(value()));
        else if (a == "--room-steps") {
            // The given list replaces the default steps instead of adding to them.
            opt.room_steps.clear();
            std::istringstream in(value());
            for (std::string step; std::getline(in, step, ',');)
                opt.room_steps.push_back(std::stoi(step));
            if (opt.room_steps.empty()) return usage();
        } else
            return usage();
    }
    // An AUDIO packet must have room for its header and the two 8-byte time stamps that send_audio
    // writes behind it.
    if (opt.rooms < 1 || opt.seconds <= 0 || opt.packet < HDR_AUDIO + 16 ||
        opt.packet > vn::MAX_PACKET)
        return usage();

    // Two sockets per room here and two per room in the server.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raised as far as allowed without extra rights. The servers started later inherit the limit.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    if (opt.compare_threads > 0) {
        std::printf("relay with 1 and with %d event loops at", opt.compare_threads);
        for (int r : opt.room_steps)
            std::printf(" %d", r);
        std::printf(
            " rooms; one %zu-byte AUDIO packet per end every 20 ms; %.0f s measured after %.0f s "
            "warm-up; the load generator (%d threads, %d us tick) shares the machine (%u cores)\n",
            opt.packet, opt.seconds, opt.warmup, opt.threads, opt.tick_us,
            std::thread::hardware_concurrency());
    } else {
        std::printf(
            "%d rooms, %d ends, one %zu-byte AUDIO packet per end every 20 ms: %d packets/s "
            "to forward; %.0f s measured after %.0f s warm-up; %d generator threads, %d us tick\n",
            opt.rooms, 2 * opt.rooms, opt.packet, opt.rooms * 2 * 50, opt.seconds, opt.warmup,
            opt.threads, opt.tick_us);
    }
    // Printed with the results because other work on the machine would show up in the latencies.
    double load_before[3] = {0, 0, 0};
    if (::getloadavg(load_before, 3) == 3)
        std::printf("load average before the run: %.2f %.2f %.2f\n", load_before[0], load_before[1],
                    load_before[2]);
    std::fflush(stdout);

    if (opt.compare_threads > 0) {
        const int rc = compare_threads(opt);
        double load[3] = {0, 0, 0};
        if (::getloadavg(load, 3) == 3)
            std::printf("load average after the run: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        return rc;
    }

    // Rounds alternate the two servers so that both see the same background load.
    std::vector<double> ratios;
    bool all_ok = true;
    for (int round = 1; round <= opt.rounds; ++round) {
        if (opt.rounds > 1) std::printf("round %d\n", round);
        // Both start out as not ok, so when one server is switched off, or its run failed, the
        // ratio below is skipped.
        RunResult relay, base;
        if (opt.relay) {
            relay = run_relay(opt, opt.rooms, 0);
            print("relay", relay);
            std::fflush(stdout);
            all_ok = all_ok && relay.ok;
        }
        if (opt.baseline) {
            // The baseline is this same program started again with --serve-baseline, so it runs in
            // a process of its own and its CPU is measured in the same way as the relay's.
            vn::test::RelayProcess server({"--serve-baseline"}, std::chrono::seconds(10),
                                          self_path());
            base = run_load("baseline", server, opt);
            print("baseline", base);
            all_ok = all_ok && base.ok;
        }
        if (relay.ok && base.ok && relay.received && base.received && base.server_cpu > 0) {
            // Dividing by each run's own packet count keeps the ratio fair when losses differ: 6
            // us against 4 us gives 1.5.
            const double ratio = (relay.server_cpu / static_cast<double>(relay.received)) /
                                 (base.server_cpu / static_cast<double>(base.received));
            ratios.push_back(ratio);
            std::printf("CPU per packet, relay / baseline: %.2f\n", ratio);
        }
        std::fflush(stdout);
    }
    if (ratios.size() > 1) {
        // Sorted for the median, the least and the greatest. With an even number of rounds the
        // upper of the two middle values is taken.
        std::sort(ratios.begin(), ratios.end());
        std::printf("CPU per packet ratio over %zu rounds: median %.2f (min %.2f, max %.2f)\n",
                    ratios.size(), ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3)
        std::printf("load average after the run: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return all_ok ? 0 : 1;
}
