// The relay under abuse from many addresses: idle and half-open connections, a scan of room
// codes by JOIN, floods of refused connections. A station's own ends and listeners must still
// get in while each runs. Loopback addresses 127.x.y.z stand for other hosts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "relay/core/room_seats.h"
#include "relay/http_test_client.h"
#include "relay/relay_fixture.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"
#include "support/wait.h"

namespace vn::test {
namespace {

std::string host(int a, int b) {
    return "127.0." + std::to_string(a) + "." + std::to_string(b);
}

// The listen token a studio's JOIN_ACK carries.
std::string studio_token(TestClient& studio, const RoomCode& r) {
    if (!studio.join(r, ROLE_STUDIO)) return {};
    const Bytes ack = studio.next();
    if (ack.size() < 1 + LISTEN_TOKEN_LEN || ack[0] != PKT_JOIN_ACK) return {};
    return std::string(ack.begin() + 1, ack.begin() + 1 + LISTEN_TOKEN_LEN);
}

// A paired room carries AUDIO both ways.
void expect_carries(TestClient& studio, TestClient& remoto, const RoomCode& r, std::uint32_t seq) {
    ASSERT_TRUE(studio.send(audio_packet(r, seq, 40)));
    EXPECT_EQ(remoto.next_type(), PKT_AUDIO);
    ASSERT_TRUE(remoto.send(audio_packet(r, seq, 40)));
    EXPECT_EQ(studio.next_type(), PKT_AUDIO);
}

TEST(RelayAbuse, IdleConnectionsFromManyAddressesMakeRoomForANewEnd) {
    RelayConfig cfg;
    cfg.max_connections = 64;
    cfg.evict_unjoined_after = 200ms;
    Relay relay(cfg);
    TestClient studio(relay.port(), 0, "127.0.0.2"), remoto(relay.port(), 0, "127.0.0.3");
    pair_up(studio, remoto, room("LIVE"));

    // Sixteen hosts fill every other slot with connections that never join.
    std::vector<std::unique_ptr<TestClient>> idle;
    for (int a = 1; a <= 16; ++a)
        for (int i = 0; i < 4; ++i)
            idle.push_back(std::make_unique<TestClient>(relay.port(), 0, host(1, a).c_str()));
    ASSERT_TRUE(relay.wait_stats([&](const auto& s) {
        return s.connections_open + s.connections_refused >= 66;
    })) << "open " << relay.stats().connections_open;

    // A new end from a fresh host still gets its seat, as soon as the idle ones have had their
    // time to join, and the paired room goes on.
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(wait_until([&] {
            TestClient late(relay.port(), 0, host(2, 1 + n).c_str());
            return late.join(room("LATE" + std::to_string(n)), ROLE_STUDIO) &&
                   late.next_type(1s) == PKT_JOIN_ACK;
        }, 10s));
    }
    expect_carries(studio, remoto, room("LIVE"), 1);
    EXPECT_LE(relay.stats().connections_open, cfg.max_connections);
}

TEST(RelayAbuse, HalfOpenHttpConnectionsMakeRoomForAListener) {
    RelayConfig cfg;
    cfg.max_listeners = 8;  // heads being read share a bound of twice that, plus 64
    cfg.evict_unjoined_after = 200ms;
    Relay relay(cfg);
    TestClient studio(relay.port(), 0, "127.0.0.2"), remoto(relay.port(), 0, "127.0.0.3");
    const std::string token = studio_token(studio, room("LIVE"));
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(remoto.join(room("LIVE"), ROLE_REMOTO));
    ASSERT_EQ(remoto.next_type(), PKT_JOIN_ACK);

    // Nine hosts open HTTP connections and never send a whole head.
    std::vector<std::unique_ptr<HttpClient>> half;
    for (int a = 1; a <= 9; ++a)
        for (int i = 0; i < 10; ++i) {
            half.push_back(std::make_unique<HttpClient>(relay.http_port(), 0, host(3, a).c_str()));
            half.back()->send("GET /");
        }

    const auto tone = opus_tone(200);
    std::uint32_t seq = 0;
    EXPECT_TRUE(wait_until([&] {
        HttpClient listener(relay.http_port(), 0, "127.0.4.1");
        if (!listener.send("GET /" + token + "/stream HTTP/1.1\r\nHost: relay\r\n\r\n"))
            return false;
        for (int i = 0; i < 10; ++i, ++seq)
            if (!remoto.send(audio_with(room("LIVE"), seq, tone[seq % tone.size()]))) return false;
        return listener.read_status(1s) == 200;
    }, 10s));
}

TEST(RelayAbuse, AJoinScanIsSlowedAfterAFewDozenRoomsWhileAStationPairs) {
    Relay relay;
    // One host tries room after room, leaving each as soon as it is answered.
    int acked = 0, tries = 0;
    for (; tries < 200; ++tries) {
        TestClient scan(relay.port(), 0, "127.0.5.1");
        if (!scan.join(room("S" + std::to_string(tries)), ROLE_REMOTO)) break;
        if (scan.next_type(std::chrono::milliseconds(500)) != PKT_JOIN_ACK) break;
        ++acked;
    }
    RecordProperty("rooms_opened", acked);
    EXPECT_LT(acked, 100) << "every one of " << tries << " JOINs opened a room at once";

    // Another host's station is not held up by it.
    TestClient studio(relay.port(), 0, "127.0.6.1"), remoto(relay.port(), 0, "127.0.6.2");
    pair_up(studio, remoto, room("RADIO1"));
    expect_carries(studio, remoto, room("RADIO1"), 1);
}

TEST(RelayAbuse, RefusedConnectionsAreSummedUpInTheLog) {
    RelayConfig cfg;
    cfg.max_per_ip = 16;
    Relay relay(cfg);
    const std::size_t before = relay.lines().size();
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 16 + 200; ++i)
        held.push_back(std::make_unique<TestClient>(relay.port(), 0, "127.0.7.1"));
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_refused >= 200; }));
    std::size_t refusals = 0;
    for (std::size_t i = before; i < relay.lines().size(); ++i)
        if (relay.lines()[i].find("refused") != std::string::npos) ++refusals;
    EXPECT_LE(refusals, 3u) << "a line per refused connection";
    EXPECT_TRUE(relay.wait_log("refused connection from 127.0.7.1"));
}

}  // namespace
}  // namespace vn::test
