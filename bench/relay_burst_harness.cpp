// One room's burst against another room's forwarding: an in-process relay, room A with N
// reading listeners on its STUDIO end, room B paired and sending a stamped AUDIO packet every
// 20 ms. A's STUDIO then sends R real Opus frames and T one-byte frames at once. Prints B's
// forwarding delay (median, 99th percentile, max) before and during the burst, and what the
// listeners got.
//   relay_burst_harness [--listeners 200] [--real 3000] [--tiny 20000] [--rounds 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "link/opus_codec.h"
#include "tests/relay/relay_fixture.h"
#include "tests/relay/relay_test_client.h"

namespace {

using namespace vn;
using namespace vn::test;

// Measures how far a large burst in one room delays packets that the same relay forwards for
// another room. A round starts a fresh relay, pairs both rooms, connects the listeners and builds
// the burst in memory before the timed part begins. Background threads read the listeners, drain
// room A and pass stamped packets through room B, while the main thread moves phase from 0 to 1 to
// 2. A room B packet carries the phase in which it was sent, so its delay is filed by sending
// phase and not by arrival time. The delays are read after stop is set and the threads are joined.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The result has no length prefix. The burst code adds one with frame_packet, because that data
// leaves through send_raw.
Bytes audio(const RoomCode& r, std::uint32_t seq, std::span<const std::uint8_t> payload) {
    Bytes p(HDR_AUDIO + payload.size());
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(p.data(), HDR_AUDIO), r, seq);
    std::copy(payload.begin(), payload.end(), p.begin() + HDR_AUDIO);
    return p;
}

// The && chain is the handshake order: STUDIO is acknowledged before REMOTO joins, and the
// PEER_READY packets are read last. A failed join or a packet of another type ends the chain with
// false.
bool pair(TestClient& studio, TestClient& remoto, const RoomCode& r) {
    return studio.join(r, ROLE_STUDIO) && studio.next_type() == PKT_JOIN_ACK &&
           remoto.join(r, ROLE_REMOTO) && remoto.next_type() == PKT_JOIN_ACK &&
           remoto.next_type() == PKT_PEER_READY && studio.next_type() == PKT_PEER_READY;
}

// Sends the request and leaves the response unread, so the HTTP header later counts towards
// listener_bytes along with the audio.
int http_listener(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const std::string req = "GET " + path + " HTTP/1.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return -1;
    return fd;
}

// Times are in microseconds. All zeros with n == 0 means that no sample was taken.
struct Figures {
    std::int64_t median = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

// Takes the samples by value because it sorts them.
Figures figures(std::vector<std::int64_t> d) {
    Figures f;
    if (d.empty()) return f;
    std::sort(d.begin(), d.end());
    f.n = d.size();
    f.median = d[d.size() / 2];
    // The index is cut to an integer: 50 samples give 49, the largest, so p99 equals max for small
    // sets, while 200 samples give 198, the second largest.
    f.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    f.max = d.back();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int n_listeners = 200, real = 3000, tiny = 20000, rounds = 3;
    // Arguments are read in pairs, so a last option without a value is ignored, as is an unknown
    // name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--listeners") n_listeners = v;
        else if (a == "--real") real = v;
        else if (a == "--tiny") tiny = v;
        else if (a == "--rounds") rounds = v;
    }
    OpusCodec codec;
    std::vector<Bytes> frames;
    for (int f = 0; f < 50; ++f) {
        Frame pcm;
        for (int i = 0; i < FRAME_SAMP; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(
                9000 * std::sin(2 * std::numbers::pi * 523.0 * (f * FRAME_SAMP + i) / SR));
        frames.push_back(codec.encode(pcm));
    }

    for (int round = 0; round < rounds; ++round) {
        // A new relay per round starts from fresh counters. All ends and listeners connect from
        // loopback, so the per-address limit is lifted with 0.
        RelayConfig cfg;
        cfg.max_per_ip = 0;
        Relay relay(cfg);
        const RoomCode a = room("burst"), b = room("other");
        TestClient a_studio(relay.port()), a_remoto(relay.port());
        TestClient b_studio(relay.port()), b_remoto(relay.port());
        if (!pair(a_studio, a_remoto, a) || !pair(b_studio, b_remoto, b)) {
            std::fprintf(stderr, "pairing failed\n");
            return 1;
        }
        // Uses sequence numbers 0 to 2; the burst goes on at 3, so room A's numbering has no gap.
        for (std::uint32_t i = 0; i < 3; ++i)
            a_studio.send(audio(a, i, frames[i]));
        std::vector<pollfd> fds;
        for (int i = 0; i < n_listeners; ++i)
            fds.push_back({http_listener(relay.http_port(), "/BURST/stream?role=studio"), POLLIN, 0});
        // Waits for the relay's own count, because a successful connect does not show that the
        // request has been handled yet.
        relay.wait_stats([&](const auto& s) { return s.listeners == std::uint64_t(n_listeners); },
                         std::chrono::seconds(30));

        std::atomic<bool> stop{false};
        std::atomic<int> phase{0};  // 0 before, 1 during the burst, 2 after
        std::atomic<std::uint64_t> listener_bytes{0};
        std::thread readers([&] {
            char buf[65536];
            while (!stop) {
                if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (auto& p : fds) {
                    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    // A closed listener is kept as -fd - 1, so 7 becomes -8. poll skips negative
                    // descriptors, and the closing loop at the end of the round turns -8 back into
                    // 7.
                    if (n > 0) listener_bytes += static_cast<std::uint64_t>(n);
                    else if (n == 0) p.fd = -p.fd - 1;
                }
            }
        });
        // Room A's REMOTO end is sent the burst too, so it has to be read or its socket buffer
        // would fill up.
        std::thread a_drain([&] {
            Bytes p;
            while (!stop) a_remoto.read(p, std::chrono::milliseconds(200));
        });
        std::mutex mu;
        std::vector<std::int64_t> delays[2];
        std::thread b_send([&] {
            for (std::uint32_t seq = 0; !stop; ++seq) {
                // Eight bytes of send time and one byte of phase. Both ends run in this process,
                // so they share the clock and the byte order.
                Bytes stamp(9);
                const std::int64_t t = now_us();
                std::memcpy(stamp.data(), &t, 8);
                stamp[8] = static_cast<std::uint8_t>(phase.load());
                if (!b_studio.send(audio(b, seq, stamp))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::thread b_recv([&] {
            Bytes p;
            while (!stop) {
                if (b_remoto.read(p, std::chrono::milliseconds(200)) != TestClient::Got::Frame)
                    continue;
                if (p.size() != HDR_AUDIO + 9) continue;
                std::int64_t t = 0;
                std::memcpy(&t, p.data() + HDR_AUDIO, 8);
                const int ph = p[HDR_AUDIO + 8];
                // Packets stamped with phase 2 were sent after the burst and are left out of both
                // sets.
                if (ph < 2) {
                    std::lock_guard lock(mu);
                    delays[ph].push_back(now_us() - t);
                }
            }
        });
        Bytes burst;
        std::uint32_t seq = 3;
        for (int i = 0; i < real; ++i, ++seq) {
            const auto f = frame_packet(audio(a, seq, frames[seq % frames.size()]));
            burst.insert(burst.end(), f.begin(), f.end());
        }
        // A one-byte payload makes these frames cost the relay work per packet and hardly any per
        // byte.
        const std::uint8_t lone_toc[1] = {0xfc};
        for (int i = 0; i < tiny; ++i, ++seq) {
            const auto f = frame_packet(audio(a, seq, lone_toc));
            burst.insert(burst.end(), f.begin(), f.end());
        }
        // b_send is already running, so this second adds about 50 samples to the "before" set at
        // one per 20 ms.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The base for the wait below: with the default sizes it ends once the counter stands
        // 23000 higher.
        const auto received = relay.stats().packets_received;
        const auto t0 = std::chrono::steady_clock::now();
        phase = 1;
        a_studio.send_raw(burst, std::chrono::seconds(120));
        relay.wait_stats(
            [&](const auto& s) { return s.packets_received >= received + real + tiny; },
            std::chrono::seconds(120));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Phase stays 1 for another half second, so delay caused by output still queued after the
        // burst counts as "during".
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        phase = 2;
        // Gives phase 1 packets still on their way time to arrive before the threads stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken while the listeners are still connected, so closing them here cannot change the
        // figures.
        const auto s = relay.stats();
        stop = true;
        readers.join();
        a_drain.join();
        b_send.join();
        b_recv.join();
        for (auto& p : fds) ::close(p.fd < 0 ? -p.fd - 1 : p.fd);
        const Figures before = figures(delays[0]), during = figures(delays[1]);
        std::printf(
            "round %d: %d listeners, burst of %d + %d frames taken in %.2f s\n"
            "  other room before: n=%zu median %lld us, p99 %lld us, max %lld us\n"
            "  other room during: n=%zu median %lld us, p99 %lld us, max %lld us\n"
            "  listeners left %llu, dropped %llu, bytes to listeners %llu\n",
            round, n_listeners, real, tiny, took, before.n, (long long)before.median,
            (long long)before.p99, (long long)before.max, during.n, (long long)during.median,
            (long long)during.p99, (long long)during.max, (unsigned long long)s.listeners,
            (unsigned long long)s.listeners_dropped,
            (unsigned long long)listener_bytes.load());
    }
    return 0;
}
