// A sender at a steady rate into a receiver that reads slower than that, through a relay: what
// the receiver gets (how old each AUDIO is on arrival, how long a CUE sent meanwhile takes) and
// what the sender is told. For the relay's tests and its bench alike.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/byte_order.h"
#include "link/protocol.h"
#include "relay/relay_test_client.h"

namespace vn::test {

struct SlowReceiverPlan {
    std::size_t frame_bytes = 335;  // AUDIO packet, header included: 128 kbit/s Opus
    std::chrono::milliseconds interval{20};
    std::chrono::milliseconds send_for{4000};
    std::chrono::milliseconds cue_at{2500};
    double read_bytes_per_s = 8000;  // the receiver's downlink: 64 kbit/s
    int rcvbuf = 2048;               // the receiver's socket, before connecting
    // After the sender stops, how long the receiver goes on reading.
    std::chrono::milliseconds drain_for{1000};
};

struct SlowReceiverRun {
    struct Arrival {
        std::uint32_t seq;
        double age_ms;    // since it was sent
        double at_ms;     // from the first send
        std::size_t bytes;  // its frame, prefix included
    };
    std::vector<Arrival> audio;
    std::optional<double> cue_delay_ms;  // from its send to its arrival
    std::uint32_t last_seq_before_cue = 0;  // the last AUDIO sent before the CUE
    std::size_t audio_bytes_behind = 0;  // AUDIO that reached the receiver while the CUE was on its way
    std::uint32_t audio_sent = 0;
    std::vector<Report> reports;  // what the sender got
    bool sender_ok = true;
};

// Runs `plan` over `sender` and `receiver`, already paired in room `r`.
inline SlowReceiverRun run_slow_receiver(TestClient& sender, TestClient& receiver, const RoomCode& r,
                                         const SlowReceiverPlan& plan) {
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    SlowReceiverRun out;
    const auto t0 = Clock::now();
    std::atomic<bool> cue_sent{false};
    std::atomic<std::int64_t> cue_sent_ns{0};
    std::mutex mu;  // out.reports, from the sender's reader

    // The sender: stamped AUDIO at a steady pace, a CUE on its time, and it reads what it is
    // told meanwhile.
    const auto stop = t0 + plan.send_for + plan.drain_for;
    std::thread send([&] {
        std::uint32_t seq = 0;
        bool cue_done = false;
        Bytes audio(plan.frame_bytes - HDR_LEN, 0x33);
        // After its last AUDIO it only reads, until the receiver stops too.
        for (auto next = t0; next < stop; next += plan.interval) {
            std::this_thread::sleep_until(next);
            const bool sending = next - t0 < plan.send_for;
            if (sending && !cue_done && next - t0 >= plan.cue_at) {
                out.last_seq_before_cue = seq - 1;
                cue_sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Clock::now().time_since_epoch())
                                  .count();
                cue_sent = true;
                out.sender_ok = out.sender_ok && sender.send(build_cue(r, true));
                cue_done = true;
            }
            if (sending) {
                write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(audio.data(), HDR_AUDIO), r,
                                   seq);
                const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Clock::now().time_since_epoch())
                                       .count();
                std::memcpy(audio.data() + HDR_AUDIO, &stamp, sizeof stamp);
                out.sender_ok = out.sender_ok && sender.send(audio, std::chrono::milliseconds(500));
                ++seq;
            }
            for (pollfd w{sender.fd(), POLLIN, 0}; ::poll(&w, 1, 0) > 0; w.revents = 0) {
                // A whole frame is on its way once its first byte is here.
                Bytes got;
                if (sender.read(got, std::chrono::milliseconds(200)) != TestClient::Got::Frame) {
                    out.sender_ok = false;
                    break;
                }
                const Received p = parse_packet(got);
                std::lock_guard lock(mu);
                if (p.kind == Received::Kind::Report) out.reports.push_back(p.report);
            }
        }
        out.audio_sent = seq;
    });

    // The receiver: reads no faster than its downlink would carry.
    std::vector<std::uint8_t> in;
    std::size_t read_total = 0;
    while (Clock::now() < stop) {
        const double allowed = plan.read_bytes_per_s * ms_since(t0, Clock::now()) / 1000.0;
        const std::size_t room = allowed > static_cast<double>(read_total)
                                     ? static_cast<std::size_t>(allowed) - read_total
                                     : 0;
        if (room == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{receiver.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t n =
            ::recv(receiver.fd(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (n <= 0) continue;
        const auto now = Clock::now();
        read_total += static_cast<std::size_t>(n);
        in.insert(in.end(), buf, buf + n);
        std::size_t at = 0;
        while (in.size() - at >= HDR_LEN) {
            const std::uint32_t len = get_be32(in.data() + at);
            if (in.size() - at < HDR_LEN + len) break;
            const std::uint8_t* pkt = in.data() + at + HDR_LEN;
            if (pkt[0] == PKT_AUDIO && len >= HDR_AUDIO + 8) {
                std::int64_t stamp = 0;
                std::memcpy(&stamp, pkt + HDR_AUDIO, sizeof stamp);
                const double age =
                    static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            now.time_since_epoch())
                                            .count() -
                                        stamp) /
                    1e6;
                out.audio.push_back({get_be32(pkt + HDR_CTRL), age, ms_since(t0, now),
                                     HDR_LEN + len});
                if (cue_sent && !out.cue_delay_ms) out.audio_bytes_behind += HDR_LEN + len;
            } else if (pkt[0] == PKT_CUE && !out.cue_delay_ms) {
                out.cue_delay_ms = static_cast<double>(
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           now.time_since_epoch())
                                           .count() -
                                       cue_sent_ns.load()) /
                                   1e6;
            }
            at += HDR_LEN + len;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }
    send.join();
    return out;
}

}  // namespace vn::test
