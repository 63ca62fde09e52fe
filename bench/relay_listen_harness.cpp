// Listeners on the relay's HTTP endpoint: starts the real velmora-relay, one paired room whose
// REMOTO end sends 128 kbps Opus frames in real time, and N listeners on /ROOM/stream read by
// one epoll thread. Prints the relay's CPU per listener per second of audio (its CPU with the
// listeners minus its CPU with none, over the same window), bytes and reads per listener.
//   relay_listen_harness [--listeners 500] [--seconds 10] [--warmup 2] [--page-frames 5,1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "link/opus_codec.h"
#include "link/protocol.h"
#include "tests/relay/relay_test_client.h"
#include "tests/support/relay_process.h"

namespace {

using vn::bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One second of programme-like audio (a chord with noise) as 128 kbps Opus, looped.
std::vector<vn::test::Bytes> programme() {
    vn::OpusCodec codec(128);
    // The fixed seed gives each run of one build the same noise, so that results can be compared.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 1500);
    std::vector<vn::test::Bytes> out;
    for (int f = 0; f < 50; ++f) {
        vn::Frame pcm;
        for (int i = 0; i < vn::FRAME_SAMP; ++i) {
            // Time runs on across frames. The three tones have whole numbers of hertz, so after
            // one second they are back at phase zero and the chord loops without a jump.
            const double t = (f * vn::FRAME_SAMP + i) / double(vn::SR);
            const double v = 5000 * std::sin(2 * M_PI * 220 * t) +
                             3000 * std::sin(2 * M_PI * 277 * t) +
                             2000 * std::sin(2 * M_PI * 330 * t);
            // The tones add up to 10000 at most and the noise has a deviation of 1500, which
            // leaves ample room below the 16-bit limit of 32767.
            pcm[2 * i] = static_cast<std::int16_t>(v + noise(rng));
            pcm[2 * i + 1] = static_cast<std::int16_t>(v * 0.8 + noise(rng));
        }
        // One encoder takes the frames in order, so each packet follows on from the state the
        // previous one left.
        out.push_back(codec.encode(pcm));
    }
    return out;
}

// Connects and sends the request while the socket still blocks, then makes it non-blocking for the
// shared reader thread. Returns the socket, which the caller must close, or -1 after closing it
// here.
int connect_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The path must name the room that run() joins. The send below leaves out the string's closing
    // zero byte.
    static const char kGet[] = "GET /BENCH/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) != sizeof kGet - 1) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// What one call of run() measured. CPU, bytes and reads cover the counting window only, while lost
// covers the reader's whole life, warm-up included.
struct Result {
    double relay_cpu = 0;
    double seconds = 0;
    std::uint64_t bytes = 0, reads = 0;
    int listening = 0, lost = 0;
};

// Starts a relay of its own for each measurement, so nothing carries over from one page size to
// the next. Order matters: pair the ends, start the audio, connect the listeners, warm up,
// measure, then stop the threads before closing their sockets.
Result run(int listeners, int page_frames, double warmup, double seconds,
           const std::vector<vn::test::Bytes>& audio) {
    Result res;
    vn::test::RelayProcess relay({"--bind", "127.0.0.1", "--page-frames",
                                  std::to_string(page_frames), "--max-listeners",
                                  std::to_string(listeners + 10), "--max-listeners-per-room",
                                  std::to_string(listeners + 10), "--max-connections", "8192",
                                  // Every listener here comes from one address, by room code.
                                  "--listen-by-code", "--max-per-ip", "0",
                                  "--max-listeners-per-ip", "0", "--max-unjoined-per-ip", "0"});
    const vn::RoomCode room = vn::encode_room("bench");
    vn::test::TestClient studio(relay.port()), remoto(relay.port());
    // The checks run from left to right, so the studio end has its acknowledgement before the
    // other end joins. Each end must see the acknowledgement as its first packet.
    if (!studio.join(room, vn::ROLE_STUDIO) || studio.next_type() != vn::PKT_JOIN_ACK ||
        !remoto.join(room, vn::ROLE_REMOTO) || remoto.next_type() != vn::PKT_JOIN_ACK)
        throw std::runtime_error("the ends did not join");

    std::atomic<bool> stop{false};
    // The end: one frame every 20 ms, on a fixed schedule.
    std::thread sender([&] {
        const auto start = Clock::now();
        std::uint32_t seq = 0;
        while (!stop) {
            const auto& payload = audio[seq % audio.size()];
            vn::test::Bytes pkt(vn::HDR_AUDIO + payload.size());
            vn::write_audio_header(
                std::span<std::uint8_t, vn::HDR_AUDIO>(pkt.data(), vn::HDR_AUDIO), room, seq);
            std::copy(payload.begin(), payload.end(), pkt.begin() + vn::HDR_AUDIO);
            remoto.send(pkt);
            ++seq;
            // Each deadline is counted from the start, not from the last send, so delays do not
            // add up: frame 100 is due 2 s in, however late frame 99 went.
            std::this_thread::sleep_until(start + seq * 20ms);
        }
    });
    // Reads and discards what the studio end receives, so that its socket never fills up. The 200
    // ms limit lets the thread notice the stop flag.
    std::thread drain([&] {
        while (!stop)
            studio.next_type(200ms);
    });
    std::this_thread::sleep_for(300ms);  // the end's codec is known: heads go at once

    std::vector<int> fds;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < listeners; ++i) {
        const int fd = connect_listener(relay.http_port());
        // The first failure ends the connecting. The real number is kept in listening, and main
        // divides by that, not by the number asked for.
        if (fd < 0) break;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    res.listening = static_cast<int>(fds.size());

    // The reader runs from the start and discards what arrives, but adds it up only while this is
    // set. The first burst to each listener thus stays out of the figures.
    std::atomic<bool> counting{false};
    std::atomic<std::uint64_t> bytes{0}, reads{0};
    std::atomic<int> lost{0};
    std::thread reader([&] {
        std::vector<epoll_event> evs(256);
        std::vector<char> buf(65536);
        while (!stop) {
            // The wait ends after 100 ms even without data, so that the stop flag is seen.
            const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
            for (int i = 0; i < n; ++i) {
                const int fd = evs[static_cast<std::size_t>(i)].data.fd;
                // One read per event is enough: the polling is level-triggered, so whatever is
                // left is reported again by the next wait.
                const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
                if (got <= 0) {
                    // Zero means the relay closed the stream. The socket then leaves the poll set,
                    // as it would report itself readable for ever, but stays open until the common
                    // close below.
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        lost.fetch_add(1);
                    }
                    continue;
                }
                if (counting) {
                    bytes.fetch_add(static_cast<std::uint64_t>(got));
                    reads.fetch_add(1);
                }
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const double cpu0 = process_cpu_seconds(relay.pid());
    const auto t0 = Clock::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    const double cpu1 = process_cpu_seconds(relay.pid());
    // The measured time is used, not the time asked for, because a sleep may overrun.
    res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // All three threads must have ended before the sockets are closed, since the reader still uses
    // them.
    stop = true;
    sender.join();
    drain.join();
    reader.join();
    for (int fd : fds)
        ::close(fd);
    ::close(ep);
    res.relay_cpu = cpu1 - cpu0;
    res.bytes = bytes;
    res.reads = reads;
    res.lost = lost;
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    int listeners = 500;
    double seconds = 10, warmup = 2;
    std::vector<int> pages = {5, 1};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--listeners")
            listeners = std::stoi(v);
        else if (a == "--seconds")
            seconds = std::stod(v);
        else if (a == "--warmup")
            warmup = std::stod(v);
        else if (a == "--page-frames") {
            pages.clear();
            std::stringstream ss(v);
            for (std::string p; std::getline(ss, p, ',');)
                pages.push_back(std::stoi(p));
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Each listener takes a descriptor here and another in the relay. The soft limit is raised to
    // the hard one before any relay starts, because child processes inherit it.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    const auto audio = programme();
    std::size_t total = 0;
    for (const auto& p : audio)
        total += p.size();
    std::printf("audio: 128 kbps Opus, %.0f bytes per 20 ms frame on average\n",
                double(total) / audio.size());
    // The cost of the room without listeners, which is taken off each result below.
    const Result base = run(0, 5, warmup, seconds, audio);
    std::printf("no listeners: relay CPU %.2f %% of a core\n", 100 * base.relay_cpu / base.seconds);
    for (int pf : pages) {
        const Result r = run(listeners, pf, warmup, seconds, audio);
        // Works on CPU per second of window. If 500 listeners raise the relay from 10 % to 30 % of
        // a core, that is 0.2 s per second, or 400 us per listener. The lower bound of 1 avoids
        // dividing by zero when none connected.
        const double per = (r.relay_cpu / r.seconds - base.relay_cpu / base.seconds) * 1e6 /
                           std::max(1, r.listening);
        std::printf(
            "%d listeners, %d frame(s) per page (gathering delay up to %d ms): relay CPU %.1f %% "
            "of a core, %.1f us per listener per second of audio; per listener %.0f bytes/s in "
            "%.1f reads/s; %d dropped\n",
            r.listening, pf, (pf - 1) * 20, 100 * r.relay_cpu / r.seconds, per,
            double(r.bytes) / r.seconds / std::max(1, r.listening),
            double(r.reads) / r.seconds / std::max(1, r.listening), r.lost);
    }
    return 0;
}
