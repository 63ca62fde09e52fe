// One relay on several event loops: rooms on every loop pair and forward, listeners follow their
// room to its loop, and the limits, the guessing budget and the metrics count across loops.
// In the set run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relay/http_test_client.h"
#include "relay/core/listen_token.h"
#include "relay/relay_fixture.h"
#include "relay/core/room_seats.h"
#include "relay/relay_test_client.h"

namespace vn::test {
namespace {

std::uint64_t key_of(const RoomCode& r) {
    return pack_room(r);
}

// The `nth` room code (from `prefix` and a number) that lands on `loop` of `loops`.
RoomCode room_on(std::size_t loop, std::size_t loops, const std::string& prefix, int nth = 0) {
    for (int i = 0; i < 10000; ++i) {
        const RoomCode r = room(prefix + std::to_string(i));
        if (room_loop(key_of(r), loops) == loop && nth-- == 0) return r;
    }
    ADD_FAILURE() << "no room code lands on loop " << loop << " of " << loops;
    return room(prefix);
}

// A payload whose first byte reads as a 20 ms Opus frame, which is all the muxer looks at.
Bytes opus_like(const RoomCode& r, std::uint32_t seq) {
    Bytes p = audio_packet(r, seq, 60, static_cast<std::uint8_t>(seq));
    p[HDR_AUDIO] = 0xfc;
    return p;
}

std::string metric_line(std::uint16_t http_port, const std::string& name) {
    HttpClient c(http_port);
    if (!c.get("/metrics") || c.read_status() != 200 || !c.read_to_close(5s)) return {};
    const std::string body = "\n" + c.body();
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    return body.substr(at + 1, body.find('\n', at + 1) - at - 1);
}

TEST(RelayLoops, RoomsOnEveryLoopForwardAndTheirListenersFollowThem) {
    constexpr std::size_t kLoops = 4, kPerLoop = 3;
    RelayConfig cfg;
    cfg.threads = kLoops;
    cfg.listen_key = "loops test key";
    Relay relay(cfg);
    ASSERT_EQ(relay.server().threads(), kLoops);

    struct Link {
        RoomCode room;
        std::unique_ptr<TestClient> studio, remoto;
        std::unique_ptr<HttpClient> listener;
    };
    std::vector<Link> links;
    for (std::size_t loop = 0; loop < kLoops; ++loop)
        for (std::size_t k = 0; k < kPerLoop; ++k) {
            Link l;
            l.room = room_on(loop, kLoops, "fw", static_cast<int>(k));
            l.studio = std::make_unique<TestClient>(relay.port());
            l.remoto = std::make_unique<TestClient>(relay.port());
            ASSERT_TRUE(l.studio->join(l.room, ROLE_STUDIO));
            ASSERT_EQ(l.studio->next_type(), PKT_JOIN_ACK);
            ASSERT_TRUE(l.remoto->join(l.room, ROLE_REMOTO));
            ASSERT_EQ(l.remoto->next_type(), PKT_JOIN_ACK);
            ASSERT_EQ(l.remoto->next_type(), PKT_PEER_READY);
            ASSERT_EQ(l.studio->next_type(), PKT_PEER_READY);
            l.listener = std::make_unique<HttpClient>(relay.http_port());
            ASSERT_TRUE(l.listener->get(
                "/" + listen_token(cfg.listen_key, l.room) + "/stream"));
            links.push_back(std::move(l));
        }
    ASSERT_TRUE(relay.wait_stats([&](const auto& s) { return s.listeners == links.size(); }));
    EXPECT_EQ(metric_line(relay.http_port(), "velmora_relay_rooms"),
              "velmora_relay_rooms " + std::to_string(links.size()));
    EXPECT_EQ(metric_line(relay.http_port(), "velmora_relay_rooms_paired"),
              "velmora_relay_rooms_paired " + std::to_string(links.size()));

    // Every room at once, one client thread per loop's rooms, so that the loops run together.
    constexpr std::uint32_t kPackets = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> drivers;
    for (std::size_t loop = 0; loop < kLoops; ++loop)
        drivers.emplace_back([&, loop] {
            for (std::size_t k = 0; k < kPerLoop; ++k) {
                Link& l = links[loop * kPerLoop + k];
                for (std::uint32_t seq = 0; seq < kPackets; ++seq) {
                    const Bytes up = opus_like(l.room, seq);
                    const Bytes down = audio_packet(l.room, seq, 100, 9);
                    if (!l.studio->send(down) || !l.remoto->send(up)) ++failures;
                    if (l.studio->next() != up || l.remoto->next() != down) ++failures;
                }
                const Bytes cue = packet(PKT_CUE, l.room, {1});
                if (!l.studio->send(cue) || l.remoto->next() != cue) ++failures;
            }
        });
    for (auto& t : drivers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::uint64_t forwarded = links.size() * (2 * kPackets + 1);
    EXPECT_TRUE(relay.wait_stats([&](const auto& s) { return s.packets_forwarded == forwarded; }))
        << relay.stats().packets_forwarded << " of " << forwarded;

    // Each listener, on its room's loop, gets its own room's stream.
    for (auto& l : links) {
        EXPECT_EQ(l.listener->read_status(), 200);
        // The header pages and then the audio pages: 60 packets of 60 bytes.
        EXPECT_TRUE(l.listener->read_at_least(l.listener->head().size() + 2000, 5s))
            << l.listener->body().size();
        EXPECT_TRUE(l.listener->body().starts_with("OggS"));
    }

    // Rooms close on their loops and the totals follow.
    for (auto& l : links)
        l.studio.reset();
    ASSERT_TRUE(relay.wait_stats(
        [&](const auto& s) { return s.connections_open == links.size(); }))
        << relay.stats().connections_open;
    EXPECT_EQ(metric_line(relay.http_port(), "velmora_relay_rooms_paired"),
              "velmora_relay_rooms_paired 0");
    for (auto& l : links)
        l.remoto.reset();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) {
        return s.connections_open == 0 && s.rooms_open == 0 && s.listeners == 0;
    }));
}

TEST(RelayLoops, LimitsCountEveryLoop) {
    constexpr std::size_t kLoops = 3;
    struct Case {
        const char* what;
        RelayConfig cfg;
        const char* refusal;  // in the log once the limit bites
    };
    RelayConfig rooms_per_ip, rooms, per_ip;
    rooms_per_ip.max_rooms_per_ip = 2;
    rooms.max_rooms = 2;
    per_ip.max_per_ip = 2;
    const Case cases[] = {
        {"rooms per address", rooms_per_ip, "rooms already open from this address"},
        {"rooms on the relay", rooms, "room limit (2) reached"},
        {"connections per address", per_ip, "connections per address reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayConfig cfg = c.cfg;
        cfg.threads = kLoops;
        Relay relay(cfg);
        // Two rooms on two loops fill the limit; the third, on the third loop, is refused.
        TestClient a(relay.port()), b(relay.port());
        ASSERT_TRUE(a.join(room_on(1, kLoops, "lim"), ROLE_STUDIO));
        ASSERT_EQ(a.next_type(), PKT_JOIN_ACK);
        ASSERT_TRUE(b.join(room_on(2, kLoops, "lim"), ROLE_STUDIO));
        ASSERT_EQ(b.next_type(), PKT_JOIN_ACK);
        TestClient third(relay.port());
        third.join(room_on(0, kLoops, "lim"), ROLE_STUDIO);
        EXPECT_TRUE(third.closed_by_relay());
        EXPECT_TRUE(relay.wait_log(c.refusal)) << c.refusal;
        // What the first two held comes back when they go, whichever loop they were on.
        a.close();
        b.close();
        ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 0; }));
        TestClient again(relay.port());
        ASSERT_TRUE(again.join(room_on(0, kLoops, "lim"), ROLE_STUDIO));
        EXPECT_EQ(again.next_type(), PKT_JOIN_ACK);
    }
}

TEST(RelayLoops, ListenersPerAddressCountEveryLoop) {
    constexpr std::size_t kLoops = 3;
    RelayConfig cfg;
    cfg.threads = kLoops;
    cfg.listen_key = "loops test key";
    cfg.max_listeners_per_ip = 2;
    Relay relay(cfg);
    std::vector<std::unique_ptr<TestClient>> ends;
    std::vector<std::unique_ptr<HttpClient>> listeners;
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
        const RoomCode r = room_on(loop, kLoops, "lis");
        ends.push_back(std::make_unique<TestClient>(relay.port()));
        ASSERT_TRUE(ends.back()->join(r, ROLE_REMOTO));
        ASSERT_EQ(ends.back()->next_type(), PKT_JOIN_ACK);
        // The end's codec is known once it has sent audio: listeners are answered at once.
        ASSERT_TRUE(ends.back()->send(opus_like(r, 0)));
    }
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.packets_received == 6; }));
    std::vector<int> statuses;
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
        listeners.push_back(std::make_unique<HttpClient>(relay.http_port()));
        ASSERT_TRUE(listeners.back()->get(
            "/" + listen_token(cfg.listen_key, room_on(loop, kLoops, "lis")) + "/stream"));
        statuses.push_back(listeners.back()->read_status());
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
}

TEST(RelayLoops, TheGuessingBudgetIsOneAcrossLoops) {
    constexpr std::size_t kLoops = 3;
    RelayConfig cfg;
    cfg.threads = kLoops;
    cfg.guess_burst = 2;
    cfg.guess_delay = std::chrono::milliseconds(20);
    Relay relay(cfg);
    // A live STUDIO in a room on each loop; guesses at those roles, spread over the loops.
    std::vector<std::unique_ptr<TestClient>> holders;
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
        holders.push_back(std::make_unique<TestClient>(relay.port()));
        ASSERT_TRUE(holders.back()->join(room_on(loop, kLoops, "gb"), ROLE_STUDIO));
        ASSERT_EQ(holders.back()->next_type(), PKT_JOIN_ACK);
    }
    // Twice the budget, a third of it on each loop, and the address is locked out: one budget
    // per loop would have let all of these through unhindered.
    for (int i = 0; i < 5; ++i) {
        TestClient guess(relay.port());
        guess.join(room_on(static_cast<std::size_t>(i) % kLoops, kLoops, "gb"), ROLE_STUDIO);
        EXPECT_TRUE(guess.closed_by_relay()) << i;
    }
    const auto refused = relay.stats().connections_refused;
    TestClient locked(relay.port());
    EXPECT_TRUE(locked.closed_by_relay());
    EXPECT_EQ(relay.stats().connections_refused, refused + 1);
}

TEST(RelayLoops, StopWhileEndsAreMovingLeavesNothingOpen) {
    RelayConfig cfg;
    cfg.threads = 4;
    cfg.max_per_ip = 0;
    Relay relay(cfg);
    std::vector<std::unique_ptr<TestClient>> ends;
    for (int i = 0; i < 60; ++i) {
        ends.push_back(std::make_unique<TestClient>(relay.port()));
        ends.back()->join(room("stop" + std::to_string(i)), i % 2 ? ROLE_STUDIO : ROLE_REMOTO);
    }
    relay.server().stop();
    EXPECT_EQ(relay.stats().connections_open, 0u);
    for (auto& e : ends)
        EXPECT_TRUE(e->closed_by_relay());
}

}  // namespace
}  // namespace vn::test
