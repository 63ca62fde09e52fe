// A burst into one room with many listeners must not hold up other rooms: the relay paces what
// goes to listeners and bounds the work of each handler.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "link/opus_codec.h"
#include "relay/http_test_client.h"
#include "relay/relay_fixture.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"

namespace vn::test {
namespace {

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(RelayBurst, OneRoomsBurstToItsListenersLeavesAnotherRoomOnTime) {
    constexpr int kListeners = 200;
    RelayConfig cfg;
    // Every client here comes from one address.
    cfg.max_per_ip = 0;
    cfg.max_listeners_per_ip = 0;
    cfg.listen_key = "burst";
    Relay relay(cfg);
    const RoomCode a = room("burst"), b = room("other");
    TestClient a_studio(relay.port()), a_remoto(relay.port());
    TestClient b_studio(relay.port()), b_remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(a_studio, a_remoto, a));
    ASSERT_NO_FATAL_FAILURE(pair_up(b_studio, b_remoto, b));

    const auto frames = opus_tone(50, 523.0, 9000.0);
    // The end's codec is known before the listeners come, so they stream at once.
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(a_studio.send(audio_with(a, i, frames[i])));
    std::vector<std::unique_ptr<HttpClient>> listeners;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(std::make_unique<HttpClient>(relay.http_port()));
        ASSERT_TRUE(listeners.back()->get(stream_path("BURST", true, cfg.listen_key)));
    }
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == kListeners; }, 20s));

    std::atomic<bool> stop{false};
    // Every listener reads all the time, as a player does.
    std::vector<std::size_t> got(kListeners);
    std::thread readers([&] {
        std::vector<pollfd> fds(kListeners);
        for (int i = 0; i < kListeners; ++i)
            fds[i] = {listeners[i]->fd(), POLLIN, 0};
        char buf[65536];
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (int i = 0; i < kListeners; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got[i] += static_cast<std::size_t>(n);
                else if (n == 0)
                    fds[i].fd = -1;  // closed by the relay: counted below
            }
        }
    });
    std::thread a_drain([&] {
        Bytes p;
        while (!stop && a_remoto.read(p, 200ms) != TestClient::Got::Closed) {
        }
    });

    // The other room: one stamped packet every 20 ms, its delay measured at the other end.
    std::atomic<bool> bursting{false};
    std::mutex mu;
    std::vector<std::int64_t> during;  // delays of packets sent while the burst went on, in us
    std::thread b_send([&] {
        for (std::uint32_t seq = 0; !stop; ++seq) {
            Bytes stamp(9);
            const std::int64_t t = now_us();
            std::memcpy(stamp.data(), &t, 8);
            stamp[8] = bursting ? 1 : 0;
            if (!b_studio.send(audio_with(b, seq, stamp))) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::thread b_recv([&] {
        Bytes p;
        while (!stop) {
            if (b_remoto.read(p, 200ms) != TestClient::Got::Frame) continue;
            if (p.size() != HDR_AUDIO + 9 || p[0] != PKT_AUDIO) continue;
            std::int64_t t = 0;
            std::memcpy(&t, p.data() + HDR_AUDIO, 8);
            if (p[HDR_AUDIO + 8] == 1) {
                std::lock_guard lock(mu);
                during.push_back(now_us() - t);
            }
        }
    });

    // 3,000 real frames, then 20,000 one-byte frames, all at once.
    Bytes burst;
    std::uint32_t seq = 3;
    for (int i = 0; i < 3000; ++i, ++seq) {
        const auto f = frame_packet(audio_with(a, seq, frames[seq % frames.size()]));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const std::uint8_t lone_toc[1] = {0xfc};
    for (int i = 0; i < 20000; ++i, ++seq) {
        const auto f = frame_packet(audio_with(a, seq, lone_toc));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    std::this_thread::sleep_for(200ms);  // a few of the other room's packets before
    const std::uint64_t before = relay.stats().packets_received;
    bursting = true;
    ASSERT_TRUE(a_studio.send_raw(burst, 60s));
    // Until the relay has taken it all in, and a while after, while listeners get their share.
    EXPECT_TRUE(relay.wait_stats(
        [&](const auto& s) { return s.packets_received >= before + 23000; }, 30s));
    std::this_thread::sleep_for(1s);
    bursting = false;
    std::this_thread::sleep_for(300ms);

    const auto s = relay.stats();
    EXPECT_EQ(s.listeners, static_cast<std::uint64_t>(kListeners));
    EXPECT_EQ(s.listeners_dropped, 0u);
    stop = true;
    readers.join();
    a_drain.join();
    b_send.join();
    b_recv.join();
    for (int i = 0; i < kListeners; ++i)
        EXPECT_GT(got[i], 5000u) << "listener " << i;

    std::vector<std::int64_t> d;
    {
        std::lock_guard lock(mu);
        d = during;
    }
    ASSERT_GE(d.size(), 20u);
    std::sort(d.begin(), d.end());
    const std::int64_t median = d[d.size() / 2], worst = d.back();
    RecordProperty("other_room_median_us", std::to_string(median));
    RecordProperty("other_room_max_us", std::to_string(worst));
    std::printf("other room during the burst: %zu packets, median %lld us, max %lld us\n",
                d.size(), static_cast<long long>(median), static_cast<long long>(worst));
    // Loose bounds for a loaded machine under sanitizers; the bench has the figures.
    EXPECT_LT(median, 50000);
    EXPECT_LT(worst, 500000);
}

}  // namespace
}  // namespace vn::test
