// The relay's HTTP endpoint: request heads, the Ogg Opus pages of a listened end, listeners'
// bounds, the metrics, and the room list, in-process over real loopback sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "link/opus_codec.h"
#include "link/pcm_codec.h"
#include "relay/core/http_request.h"
#include "relay/http_test_client.h"
#include "relay/core/ogg_opus_muxer.h"
#include "relay/relay_fixture.h"
#include "relay/server/options.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"

namespace vn::test {
namespace {

// Opens a listener and waits (bounded) until the relay counts it.
std::unique_ptr<HttpClient> listen(Relay& relay, const std::string& path, std::uint64_t count,
                                   int rcvbuf = 0) {
    auto c = std::make_unique<HttpClient>(relay.http_port(), rcvbuf);
    EXPECT_TRUE(c->get(path));
    EXPECT_TRUE(relay.wait_stats([&](const auto& s) { return s.listeners == count; }))
        << "listener on " << path << " not counted";
    return c;
}

TEST(HttpRequestHead, RoutesAndRefusals) {
    struct Case {
        const char* head;
        HttpRequest::Route route;
        int status;        // for errors
        const char* room;  // for streams, as a JOIN carries it
        std::uint8_t role;
    };
    using R = HttpRequest::Route;
    const Case cases[] = {
        {"GET /RADIO1/stream HTTP/1.1\r\nHost: x\r\n\r\n", R::Stream, 0, "RADIO1", ROLE_REMOTO},
        // The console's URL holds the room as typed after trimming: the JOIN's encoding applies.
        {"GET /studio7b/stream HTTP/1.0\r\n\r\n", R::Stream, 0, "STUDIO", ROLE_REMOTO},
        {"GET /ab/stream?role=studio HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ", ROLE_STUDIO},
        {"GET /ab/stream?t=1&role=REMOTO HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ", ROLE_REMOTO},
        {"GET /%52adio%31/stream HTTP/1.1\r\n\r\n", R::Stream, 0, "RADIO1", ROLE_REMOTO},
        {"GET /A%20B/stream HTTP/1.1\n\n", R::Stream, 0, "A B   ", ROLE_REMOTO},
        {"GET /metrics HTTP/1.1\r\n\r\n", R::Metrics, 0, "", 0},
        {"GET / HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"GET /RADIO1 HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"GET /RADIO1/stream/x HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"GET /%C3%A8/stream HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"GET /%20/stream HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"POST /metrics HTTP/1.1\r\n\r\n", R::Error, 405, "", 0},
        {"HEAD /RADIO1/stream HTTP/1.1\r\n\r\n", R::Stream, 0, "RADIO1", ROLE_REMOTO},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", R::Metrics, 0, "", 0},
        // Absolute form, as a proxy sends it; the authority is not ours to judge.
        {"GET http://relay:7401/ab/stream?role=studio HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ",
         ROLE_STUDIO},
        {"GET HTTPS://relay/metrics HTTP/1.1\r\n\r\n", R::Metrics, 0, "", 0},
        {"GET http://relay HTTP/1.1\r\n\r\n", R::NotFound, 0, "", 0},
        {"GET http://relay?x HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET ftp://relay/metrics HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        // Empty lines before the request line are skipped.
        {"\r\nGET /metrics HTTP/1.1\r\n\r\n", R::Metrics, 0, "", 0},
        {"\r\n\n\r\nGET /ab/stream HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ", ROLE_REMOTO},
        // Unknown parameters are ignored however they are encoded; role's value still counts.
        {"GET /ab/stream?ref=https%3A%2F%2Fx%2F HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ",
         ROLE_REMOTO},
        {"GET /ab/stream?x=%zz&role=studio&%=1 HTTP/1.1\r\n\r\n", R::Stream, 0, "AB    ",
         ROLE_STUDIO},
        {"GET /metrics HTTP/2.0\r\n\r\n", R::Error, 505, "", 0},
        {"GET /metrics FTP/1.0\r\n\r\n", R::Error, 400, "", 0},
        {"GET /metrics\r\n\r\n", R::Error, 400, "", 0},
        {"GET  /metrics HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /../stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /RADIO1/../metrics HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /%2e%2e/stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET //RADIO1/stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /RADIO1%2Fstream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /RA%ZZ/stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /RADIO%3/stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /RA%00/stream HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /ab/stream?role=%zz HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /ab/stream?role=guest HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"GET /ab/stream#x HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
        {"\r\n\r\n", R::Error, 400, "", 0},
        {"G\x01T /metrics HTTP/1.1\r\n\r\n", R::Error, 400, "", 0},
    };
    for (const auto& c : cases) {
        const HttpRequest r = parse_request_head(c.head);
        EXPECT_EQ(r.route, c.route) << c.head;
        if (c.route == R::Error) {
            EXPECT_EQ(r.status, c.status) << c.head;
        }
        if (c.route == R::Stream) {
            EXPECT_EQ(std::string(r.room.begin(), r.room.end()), c.room) << c.head;
            EXPECT_EQ(r.role, c.role) << c.head;
        }
        EXPECT_EQ(r.head_only, std::string_view(c.head).find("HEAD") == 0) << c.head;
    }
}

TEST(HttpRequestHead, TheEndIsFoundHoweverTheHeadArrivesInPieces) {
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nextra";
    const std::size_t end = head.size() - 5;
    for (std::size_t step = 1; step <= head.size(); ++step) {
        std::string got;
        std::size_t found = 0;
        for (std::size_t at = 0; at < head.size() && !found; at += step) {
            const std::size_t scanned = got.size();
            got += head.substr(at, step);
            found = find_head_end(got, scanned);
        }
        EXPECT_EQ(found, end) << "pieces of " << step;
    }
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(find_head_end("GET / HTTP/1.0\n\n"), 16u);
    // Leading empty lines, however they arrive, do not end the head.
    EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
    EXPECT_EQ(find_head_end("\r\n\r\nGET / HTTP/1.0\n\n", 2), 20u);
}

TEST(OggOpusMuxer, TellsFallbackPayloadsFromOpus) {
    PCMCodec pcm;
    Frame tone{};
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(i * 37);
    const Bytes fallback = pcm.encode(tone);
    const Bytes silence = pcm.encode(Frame{});
    for (const auto& payload : opus_tone(5)) {
        EXPECT_FALSE(is_pcm_fallback_payload(payload));
        EXPECT_EQ(opus_packet_samples(payload), 960);
    }
    EXPECT_TRUE(is_pcm_fallback_payload(fallback));
    EXPECT_TRUE(is_pcm_fallback_payload(silence));
    // A fallback payload's first byte reads as a 20 ms Opus packet: only inflating tells.
    EXPECT_EQ(fallback[0], 0x78);
    EXPECT_FALSE(is_pcm_fallback_payload(Bytes{0x78, 0x01, 0x00}));
}

// A stream request for an end in a paired room; `path` decides which end.
class EndStream : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(EndStream, CarriesThatEndsPayloadsAsOggOpusFromTheNextPage) {
    const std::uint8_t role = GetParam();
    RelayConfig cfg;
    cfg.page_frames = 5;
    RelayByCode relay(cfg);
    const RoomCode r = room("radio1");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    TestClient& listened = role == ROLE_STUDIO ? studio : remoto;
    TestClient& other = role == ROLE_STUDIO ? remoto : studio;

    const auto mine = opus_tone(20, 1000.0);
    const auto theirs = opus_tone(20, 440.0);
    // Audio before anyone listens is not queued for later listeners.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(listened.send(audio_with(r, i, mine[i])));
    ASSERT_EQ(other.next_type(), PKT_AUDIO);
    ASSERT_EQ(other.next_type(), PKT_AUDIO);
    ASSERT_EQ(other.next_type(), PKT_AUDIO);

    auto listener =
        listen(relay, role == ROLE_STUDIO ? "/Radio1/stream?role=studio" : "/RADIO1/stream", 1);
    // The head is sent at once: the end's codec is already known from its first frames.
    ASSERT_EQ(listener->read_status(), 200);
    EXPECT_NE(listener->head().find("Content-Type: audio/ogg\r\n"), std::string::npos);
    for (int i = 3; i < 20; ++i) {
        ASSERT_TRUE(listened.send(audio_with(r, i, mine[i])));
        ASSERT_TRUE(other.send(audio_with(r, i, theirs[i])));
    }
    // Frames 3..17 fill three pages; 18 and 19 still gather.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    OggRead got;
    while (std::chrono::steady_clock::now() < deadline) {
        got = read_ogg(listener->body());
        if (got.packets.size() >= 2 + 15) break;
        listener->read_at_least(listener->body().size() + listener->head().size() + 1, 200ms);
    }
    ASSERT_FALSE(got.bad);
    EXPECT_EQ(got.holes, 0);
    ASSERT_EQ(got.packets.size(), 2u + 15u);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(got.packets[2 + i], mine[3 + i]) << "frame " << 3 + i;
    // The ends still get each other's audio, all of it.
    for (int i = 3; i < 20; ++i) {
        EXPECT_EQ(other.next(), audio_with(r, i, mine[i]));
        EXPECT_EQ(listened.next(), audio_with(r, i, theirs[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(StudioOrRemoto, EndStream, ::testing::Values(ROLE_STUDIO, ROLE_REMOTO),
                         [](const auto& info) {
                             return info.param == ROLE_STUDIO ? "Studio" : "Remoto";
                         });

TEST(RelayHttp, AListenerBeforeTheFirstFrameGetsItsHeadWithTheFirstFrame) {
    RelayConfig cfg;
    cfg.page_frames = 5;
    RelayByCode relay(cfg);
    const RoomCode r = room("early");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    auto listener = listen(relay, "/EARLY/stream", 1);
    EXPECT_EQ(listener->read_status(300ms), 0) << "head before the codec is known";
    const auto frames = opus_tone(5);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(remoto.send(audio_with(r, i, frames[i])));
    ASSERT_EQ(listener->read_status(), 200);
    OggRead got;
    for (int tries = 0; tries < 50 && got.packets.size() < 7; ++tries) {
        listener->read_at_least(listener->head().size() + listener->body().size() + 1, 100ms);
        got = read_ogg(listener->body());
    }
    ASSERT_EQ(got.packets.size(), 7u);
    EXPECT_EQ(got.packets[6], frames[4]);
}

// A restarted end takes over its quiet predecessor's place: its listeners hear it without
// reconnecting, in the same stream.
TEST(RelayHttp, ListenersFollowTheRoleWhenAQuietEndIsReplaced) {
    RelayConfig cfg;
    cfg.page_frames = 5;
    cfg.holder_quiet_paired = 200ms;
    RelayByCode relay(cfg);
    const RoomCode r = room("again");
    TestClient studio(relay.port());
    auto remoto = std::make_unique<TestClient>(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, *remoto, r));
    const auto frames = opus_tone(10);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(remoto->send(audio_with(r, i, frames[i])));
    ASSERT_EQ(studio.next_type(), PKT_AUDIO);
    auto listener = listen(relay, "/AGAIN/stream", 1);
    ASSERT_EQ(listener->read_status(), 200);

    // The old end falls silent (its connection stays open, as after a network change)...
    std::this_thread::sleep_for(300ms);
    TestClient restarted(relay.port());
    ASSERT_TRUE(restarted.join(r, ROLE_REMOTO));
    ASSERT_EQ(restarted.next_type(), PKT_JOIN_ACK);
    EXPECT_TRUE(remoto->closed_by_relay());
    // ... and the listener hears the new one.
    for (int i = 5; i < 10; ++i)
        ASSERT_TRUE(restarted.send(audio_with(r, i, frames[i])));
    OggRead got;
    for (int tries = 0; tries < 50 && got.packets.size() < 7; ++tries) {
        listener->read_at_least(listener->head().size() + listener->body().size() + 1, 100ms);
        got = read_ogg(listener->body());
    }
    ASSERT_EQ(got.packets.size(), 2u + 5u);
    EXPECT_EQ(got.holes, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got.packets[2 + i], frames[5 + i]);
    EXPECT_EQ(relay.stats().listeners, 1u);
    EXPECT_FALSE(listener->closed());
}

TEST(RelayHttp, AFallbackEndGetsAClearRefusalBeforeOrAfterItsFirstFrame) {
    RelayByCode relay;
    const RoomCode r = room("pcm");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    auto before = listen(relay, "/PCM/stream", 1);
    PCMCodec pcm;
    ASSERT_TRUE(remoto.send(audio_with(r, 0, pcm.encode(Frame{}))));
    EXPECT_EQ(before->read_status(), 409);
    EXPECT_NE(before->body().find("uncompressed"), std::string::npos) << before->body();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 0; }));

    HttpClient after(relay.http_port());
    ASSERT_TRUE(after.get("/PCM/stream"));
    EXPECT_EQ(after.read_status(), 409);
    EXPECT_TRUE(after.read_to_close(5s));
    // The link itself is untouched.
    EXPECT_EQ(studio.next_type(), PKT_AUDIO);
}

TEST(RelayHttp, BadHeadsAreAnsweredAndClosedInBoundedTime) {
    RelayConfig cfg;
    cfg.http_head_timeout = 400ms;
    RelayByCode relay(cfg);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"unknown room", "GET /NOBODY/stream HTTP/1.1\r\n\r\n", 404},
        {"unknown path", "GET /favicon.ico HTTP/1.1\r\n\r\n", 404},
        {"wrong method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"path trick", "GET /x/../metrics HTTP/1.1\r\n\r\n", 400},
        {"bad escape", "GET /%G1/stream HTTP/1.1\r\n\r\n", 400},
        {"version", "GET /metrics HTTP/3\r\n\r\n", 505},
        {"too large", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"too large, no end", std::string(20000, 'G'), 431},
        {"slow sender", "GET /metrics HTTP/1.1\r\nHost:", 408},
    };
    for (const auto& c : cases) {
        HttpClient client(relay.http_port());
        ASSERT_TRUE(client.send(c.bytes) || c.status == 431) << c.name;
        EXPECT_EQ(client.read_status(3s), c.status) << c.name;
        EXPECT_NE(client.head().find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(client.read_to_close(5s)) << c.name << ": left open";
    }
    for (const auto& line : relay.lines())
        EXPECT_EQ(line.find("NOBODY"), std::string::npos) << line;
}

TEST(RelayHttp, ASlowListenerIsDroppedAndNeitherEndNotices) {
    RelayConfig cfg;
    cfg.listener_queue_pages = 4;
    cfg.page_frames = 5;
    // Nothing paced away: every frame must reach the listener that reads.
    cfg.listener_burst = 60s;
    cfg.listener_backlog = 60s;
    RelayByCode relay(cfg);
    const RoomCode r = room("slow");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    auto good = listen(relay, "/SLOW/stream", 1);
    // Never reads, with a small receive buffer.
    auto stalled = listen(relay, "/SLOW/stream", 2, 4096);
    // Big frames so the kernel buffers fill soon.
    Bytes big(1200);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 13);
    big[0] = 0xfc;  // a 20 ms CELT packet, code 0
    ASSERT_EQ(opus_packet_samples(big), 960);
    // Five times as fast as real time: a reading listener keeps up, the stalled one cannot.
    const int frames = 600;
    std::thread reader([&] {
        for (int i = 0; i < frames; ++i)
            if (studio.next_type() != PKT_AUDIO) return;
    });
    std::thread drain([&] { good->read_to_close(60s); });
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(remoto.send(audio_with(r, i, big), 2s)) << "the end was slowed at " << i;
        std::this_thread::sleep_for(4ms);
    }
    reader.join();
    EXPECT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners_dropped == 1; }));
    // The reading listener is still there, and got every page but the one still gathering.
    EXPECT_EQ(relay.stats().listeners, 1u);
    studio.close();
    remoto.close();
    drain.join();
    const OggRead got = read_ogg(good->body());
    EXPECT_EQ(got.holes, 0);
    // Every frame, then the packet that carries the end-of-stream mark.
    EXPECT_EQ(got.packets.size(), 2u + frames + 1u);
    EXPECT_TRUE(got.last_page_eos);
    EXPECT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners_dropped == 1; }));
    EXPECT_EQ(relay.stats().audio_dropped, 0u);
    EXPECT_TRUE(relay.wait_log("listener dropped: too slow"));
}

TEST(RelayHttp, ListenerCapsPerRoomAndInTotal) {
    RelayConfig cfg;
    cfg.max_listeners = 3;
    cfg.max_listeners_per_room = 2;
    RelayByCode relay(cfg);
    TestClient a1(relay.port()), a2(relay.port()), b1(relay.port()), b2(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(a1, a2, room("a")));
    ASSERT_NO_FATAL_FAILURE(pair_up(b1, b2, room("b")));
    auto l1 = listen(relay, "/A/stream", 1);
    auto l2 = listen(relay, "/A/stream?role=studio", 2);
    HttpClient third_in_a(relay.http_port());
    ASSERT_TRUE(third_in_a.get("/A/stream"));
    EXPECT_EQ(third_in_a.read_status(), 503);
    auto l3 = listen(relay, "/B/stream", 3);
    HttpClient fourth(relay.http_port());
    ASSERT_TRUE(fourth.get("/B/stream"));
    EXPECT_EQ(fourth.read_status(), 503);
    // A place frees when a listener leaves.
    l1.reset();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 2; }));
    auto again = listen(relay, "/A/stream", 3);
}

TEST(RelayHttp, MetricsCountTheLinkAndNeverNameARoom) {
    RelayByCode relay;
    const RoomCode r = room("zqxw");
    TestClient studio(relay.port()), remoto(relay.port()), alone(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    ASSERT_TRUE(alone.join(room("kjhg"), ROLE_STUDIO));
    ASSERT_EQ(alone.next_type(), PKT_JOIN_ACK);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(studio.send(audio_packet(r, i, 100)));
        ASSERT_EQ(remoto.next_type(), PKT_AUDIO);
    }
    auto listener = listen(relay, "/ZQXW/stream", 1);
    HttpClient bad(relay.http_port());
    ASSERT_TRUE(bad.get("/ZQXW/../x"));
    EXPECT_EQ(bad.read_status(), 400);

    HttpClient m(relay.http_port());
    ASSERT_TRUE(m.get("/metrics"));
    ASSERT_EQ(m.read_status(), 200);
    ASSERT_TRUE(m.read_to_close(5s));
    EXPECT_NE(m.head().find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const std::string text = m.body();
    for (const char* line :
         {"\nvelmora_relay_connections 3\n", "\nvelmora_relay_rooms 2\n",
          "\nvelmora_relay_rooms_paired 1\n", "\nvelmora_relay_packets_forwarded_total 3\n",
          // 3 AUDIO frames of 4 + 11 + 100 bytes
          "\nvelmora_relay_bytes_forwarded_total 345\n", "\nvelmora_relay_listeners 1\n",
          "\nvelmora_relay_audio_dropped_total 0\n",
          "velmora_relay_drops_total{reason=\"role_taken\"} 0\n",
          "velmora_relay_http_responses_total{code=\"400\"} 1\n",
          "# TYPE velmora_relay_packets_forwarded_total counter\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const char* secret : {"ZQXW", "zqxw", "KJHG"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        for (const auto& l : relay.lines())
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
}

TEST(RelayHttp, PerAddressLimitCountsRelayAndHttpConnectionsTogether) {
    RelayConfig cfg;
    cfg.max_per_ip = 2;
    RelayByCode relay(cfg);
    auto first = std::make_unique<TestClient>(relay.port());
    TestClient second(relay.port());
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 2; }));
    TestClient third(relay.port());
    EXPECT_TRUE(third.closed_by_relay());
    HttpClient http(relay.http_port());
    EXPECT_TRUE(http.read_to_close(5s));
    EXPECT_EQ(http.read_status(100ms), 0) << "an answer to a refused connection";
    EXPECT_TRUE(relay.wait_log("limit of 2 connections per address"));

    first.reset();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 1; }));
    HttpClient metrics(relay.http_port());
    ASSERT_TRUE(metrics.get("/metrics"));
    EXPECT_EQ(metrics.read_status(), 200);
}

TEST(RelayHttp, OnlyListedRoomsCanBeJoinedOrListenedTo) {
    RelayConfig cfg;
    cfg.allowed_rooms = parse_room_list("# rooms of the morning show\nradio1\n  Studio \n");
    RelayByCode relay(cfg);
    TestClient listed(relay.port()), other(relay.port()), seven(relay.port());
    ASSERT_TRUE(listed.join(room("RADIO1"), ROLE_STUDIO));
    EXPECT_EQ(listed.next_type(), PKT_JOIN_ACK);
    ASSERT_TRUE(seven.join(room("studio"), ROLE_STUDIO));
    EXPECT_EQ(seven.next_type(), PKT_JOIN_ACK);
    ASSERT_TRUE(other.join(room("radio2"), ROLE_STUDIO));
    EXPECT_TRUE(other.closed_by_relay());
    EXPECT_TRUE(relay.wait_log("room not in the rooms list"));
    HttpClient l(relay.http_port());
    ASSERT_TRUE(l.get("/RADIO2/stream?role=studio"));
    EXPECT_EQ(l.read_status(), 404);
}

}  // namespace
}  // namespace vn::test

namespace vn::test {
namespace {

// How clients that are not plain players ask, and what they get.
TEST(RelayHttp, ClientsThatAskOddlyGetTheAnswersAPlayerWould) {
    RelayConfig cfg;
    cfg.page_frames = 2;
    cfg.listener_wait_timeout = 400ms;
    cfg.listen_key = "odd clients";
    Relay relay(cfg);
    const RoomCode r = room("odd");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));
    const RoomCode q = room("mute");
    TestClient mute(relay.port());
    ASSERT_TRUE(mute.join(q, ROLE_STUDIO));
    ASSERT_EQ(mute.next_type(), PKT_JOIN_ACK);
    // The studio sends in real time meanwhile.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const auto frames = opus_tone(50);
        for (std::uint32_t i = 0; !stop; ++i) {
            if (!studio.send(audio_with(r, i, frames[i % frames.size()]))) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::thread drain([&] {
        while (!stop) remoto.next_type(200ms);
    });

    const std::string path = stream_path("ODD", true, cfg.listen_key);
    const std::string port = std::to_string(relay.http_port());
    enum Then { Nothing, Junk, HalfClose };
    struct Case {
        const char* name;
        std::string request;
        Then then;
        int status;
        bool audio;  // pages follow the head
    };
    const Case cases[] = {
        {"plain GET", "GET " + path + " HTTP/1.1\r\n\r\n", Nothing, 200, true},
        {"1 MiB after the head", "GET " + path + " HTTP/1.1\r\n\r\n", Junk, 200, true},
        {"GET then half-close", "GET " + path + " HTTP/1.1\r\n\r\n", HalfClose, 200, true},
        {"HEAD", "HEAD " + path + " HTTP/1.1\r\n\r\n", Nothing, 200, false},
        {"absolute form", "GET http://127.0.0.1:" + port + path + " HTTP/1.1\r\n\r\n", Nothing,
         200, true},
        {"leading CRLF", "\r\nGET " + path + " HTTP/1.1\r\n\r\n", Nothing, 200, true},
        {"encoded referrer", "GET " + path + "&ref=https%3A%2F%2Fx%2F HTTP/1.1\r\n\r\n", Nothing,
         200, true},
        {"an end that never sends", "GET " + stream_path("MUTE", true, cfg.listen_key) + " HTTP/1.1\r\n\r\n",
         Nothing, 503, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient h(relay.http_port());
        if (c.then == Junk) h.set_send_buffer(64 * 1024);
        ASSERT_TRUE(h.send(c.request));
        if (c.then == HalfClose) h.shutdown_write();
        std::size_t taken = 0;
        if (c.then == Junk) {
            // The relay stops reading: most of the MiB stays unsent, and nothing breaks.
            const std::string junk(1 << 20, 'x');
            const auto end = std::chrono::steady_clock::now() + 1s;
            while (taken < junk.size() && std::chrono::steady_clock::now() < end) {
                taken += h.send_what_fits(std::string_view(junk).substr(taken));
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_LT(taken, junk.size());
        }
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(h.read_status(5s), c.status);
        const std::string head = h.head();
        for (const char* line : {"\r\nCache-Control: no-store\r\n", "\r\nX-Accel-Buffering: no\r\n",
                                 "\r\nAccess-Control-Allow-Origin: *\r\n"})
            EXPECT_NE(head.find(line), std::string::npos) << line;
        if (c.status == 503) {
            EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
        }
        if (c.audio) {
            EXPECT_NE(head.find("Content-Type: audio/ogg"), std::string::npos);
            // Header pages and then audio pages keep coming: four packets past the headers.
            OggRead got;
            for (int i = 0; i < 100 && got.packets.size() < 6; ++i) {
                h.read_at_least(h.head().size() + h.body().size() + 1, 100ms);
                got = read_ogg(h.body());
            }
            EXPECT_GE(got.packets.size(), 6u);
            EXPECT_FALSE(got.bad);
            EXPECT_FALSE(h.closed());
            if (c.then == Junk) {
                // Still reading nothing: what it sends now stays with it.
                EXPECT_LT(h.send_what_fits(std::string(256 * 1024, 'y')) + taken, 1u << 20);
            }
        } else {
            ASSERT_TRUE(h.read_to_close(5s));
        }
        if (std::string_view(c.name) == "HEAD") {
            // The stream's own head: no length, and no body after it.
            EXPECT_NE(head.find("Content-Type: audio/ogg"), std::string::npos);
            EXPECT_EQ(head.find("Content-Length"), std::string::npos);
            EXPECT_EQ(h.body(), "");
        }
    }
    // HEAD never counted as a listener; the streaming ones leave as their sockets go.
    EXPECT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 0; }));
    stop = true;
    sender.join();
    drain.join();
}

}  // namespace
}  // namespace vn::test
