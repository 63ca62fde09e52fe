// The relay server in-process, driven over real loopback sockets: pairing, forwarding, the
// third-end rule, every limit, and a receiver that stops reading.
#include "relay/server/relay_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_fixture.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"

namespace vn::test {
namespace {

// Proves `from` -> `to` still carries packets, and that nothing else was waiting for `to`.
void expect_link(TestClient& from, TestClient& to, const RoomCode& r, std::uint8_t mark) {
    const Bytes cue = packet(PKT_CUE, r, {mark});
    ASSERT_TRUE(from.send(cue));
    EXPECT_EQ(to.next(), cue);
}

class PairingOrder : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(PairingOrder, JoinAckAtOnceAndPeerReadyToBothOnlyWhenTheSecondEndJoins) {
    Relay relay;
    const RoomCode r = room("radio1");
    const std::uint8_t first_role = GetParam();
    TestClient first(relay.port()), second(relay.port());

    ASSERT_TRUE(first.join(r, first_role));
    const Bytes ack = first.next();
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(ack[0], PKT_JOIN_ACK);
    // Alone in the room: no PEER_READY yet.
    EXPECT_TRUE(first.quiet_for(100ms));

    ASSERT_TRUE(second.join(r, static_cast<std::uint8_t>(1 - first_role)));
    EXPECT_EQ(second.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(second.next_type(), PKT_PEER_READY);
    EXPECT_EQ(first.next_type(), PKT_PEER_READY);

    // The pairing is real: both directions carry packets, and nothing else came.
    expect_link(first, second, r, 1);
    expect_link(second, first, r, 0);
    EXPECT_TRUE(relay.wait_log("paired"));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, PairingOrder, ::testing::Values(ROLE_STUDIO, ROLE_REMOTO),
                         [](const auto& info) {
                             return info.param == ROLE_STUDIO ? "StudioFirst" : "RemotoFirst";
                         });

TEST(RelayServer, ForwardsAudioCueChatAndReportInOrderByteForByteAndNothingElse) {
    Relay relay;
    const RoomCode r = room("ab");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));

    // Room field of a forwarded packet is left as the sender wrote it.
    Bytes odd_room = audio_packet(room("ZZZZZZ"), 7, 20);
    Bytes biggest = audio_packet(r, 0xFFFFFFFFu, MAX_PACKET - HDR_AUDIO, 3);
    Bytes chat = packet(PKT_CHAT, r, {2, 'A', 'B', 0xff, 0xfe, 'h', 'i'});
    Bytes forwarded[] = {
        audio_packet(r, 0, 60),
        audio_packet(r, 1, 0),
        packet(PKT_CUE, r),
        packet(PKT_CUE, r, {5}),
        chat,
        packet(PKT_CHAT, r),
        odd_room,
        biggest,
        audio_packet(r, 2, 1),
        packet(PKT_AUDIO, r, {1, 2}),  // shorter than an audio header: still passed on
        build_report(r, Report{Report::From::FarEnd, Report::kQueue, 1000, 61, 240, 50, 3}),
        // One from a later version, longer, and one too short to read: passed on all the same.
        packet(PKT_REPORT, r, {0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 9, 9, 9}),
        packet(PKT_REPORT, r, {0}),
    };
    Bytes ignored[] = {
        packet(PKT_KEEPALIVE, r),  packet(PKT_COMMAND, r, {1}),
        packet(PKT_LEVEL, r, {1}), packet(PKT_STATUS, r),
        packet(PKT_JOIN_ACK, r),   packet(PKT_PEER_READY, r),
        packet(99, r, {1, 2, 3}),  Bytes{0},
    };

    for (TestClient* from : {&studio, &remoto}) {
        TestClient& to = from == &studio ? remoto : studio;
        // Interleave packets that must be dropped between the ones that must arrive.
        Bytes stream;
        for (std::size_t i = 0; i < std::size(forwarded); ++i) {
            const Bytes f = frame_packet(forwarded[i]);
            stream.insert(stream.end(), f.begin(), f.end());
            const Bytes g = frame_packet(ignored[i % std::size(ignored)]);
            stream.insert(stream.end(), g.begin(), g.end());
        }
        ASSERT_TRUE(from->send_raw(stream));
        for (std::size_t i = 0; i < std::size(forwarded); ++i) {
            Bytes got;
            ASSERT_EQ(to.read(got), TestClient::Got::Frame) << "packet " << i;
            EXPECT_EQ(got, forwarded[i]) << "packet " << i;
        }
        ASSERT_NO_FATAL_FAILURE(expect_link(*from, to, r, 9));
    }
}

TEST(RelayServer, NeitherChatTextNorRoomCodesReachTheLog) {
    Relay relay;
    RoomCode r = room("qz");
    r[2] = '\n';
    r[3] = 0x1b;
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));
    Bytes chat = packet(PKT_CHAT, r, {4, 'n', 'i', 'c', 'k'});
    const std::string secret = "on-air-secret-1234";
    chat.insert(chat.end(), secret.begin(), secret.end());
    ASSERT_TRUE(studio.send(chat));
    ASSERT_EQ(remoto.next(), chat);
    ASSERT_TRUE(studio.send(build_bye(r)));
    ASSERT_TRUE(relay.wait_log("BYE"));
    for (const auto& line : relay.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The room code is the only secret a room has: rooms are named by number.
        EXPECT_EQ(line.find("QZ"), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_TRUE(relay.wait_log("joined room 1 as STUDIO"));
    EXPECT_TRUE(relay.wait_log("room 1 paired"));
}

TEST(RelayServer, KeepaliveIsASignOfLifeWithNoAnswer) {
    RelayConfig cfg;
    cfg.idle_timeout = 600ms;
    Relay relay(cfg);
    const RoomCode r = room("keep");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));

    // Well past the idle time-out, with nothing but KEEPALIVE.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(studio.send(build_keepalive(r)));
        ASSERT_TRUE(remoto.send(build_keepalive(r)));
        std::this_thread::sleep_for(100ms);
    }
    // Still connected, and the next thing each end reads is its peer's packet, not an answer.
    ASSERT_NO_FATAL_FAILURE(expect_link(studio, remoto, r, 1));
    ASSERT_NO_FATAL_FAILURE(expect_link(remoto, studio, r, 0));
}

enum class Leave { Bye, Close, Reset };

class LeaveAndRejoin : public ::testing::TestWithParam<Leave> {};

TEST_P(LeaveAndRejoin, TheRoomPairsAgainWithANewEnd) {
    Relay relay;
    const RoomCode r = room("radio1");
    TestClient remoto(relay.port());
    {
        TestClient studio(relay.port());
        ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));
        switch (GetParam()) {
            case Leave::Bye:
                ASSERT_TRUE(studio.send(build_bye(r)));
                // The relay closes the end that said BYE.
                EXPECT_TRUE(studio.closed_by_relay());
                break;
            case Leave::Close:
                studio.close();
                break;
            case Leave::Reset:
                studio.reset();
                break;
        }
    }
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 1; }));

    // Alone again: what the remaining end sends goes nowhere and costs it nothing. (Taken in
    // before the new end comes: the room's loop may read a socket after a JOIN handed over.)
    const auto before = relay.stats().packets_received;
    ASSERT_TRUE(remoto.send(audio_packet(r, 5, 40)));
    ASSERT_TRUE(remoto.send(packet(PKT_CHAT, r, {0, 'x'})));
    ASSERT_TRUE(relay.wait_stats(
        [before](const auto& s) { return s.packets_received >= before + 2; }));

    TestClient studio2(relay.port());
    ASSERT_TRUE(studio2.join(r, ROLE_STUDIO));
    EXPECT_EQ(studio2.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(studio2.next_type(), PKT_PEER_READY);
    EXPECT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_NO_FATAL_FAILURE(expect_link(remoto, studio2, r, 1));
    ASSERT_NO_FATAL_FAILURE(expect_link(studio2, remoto, r, 0));
    EXPECT_EQ(relay.stats().rooms_open, 1u);
}

INSTANTIATE_TEST_SUITE_P(ByeCloseOrReset, LeaveAndRejoin,
                         ::testing::Values(Leave::Bye, Leave::Close, Leave::Reset),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Leave::Bye:
                                     return "Bye";
                                 case Leave::Close:
                                     return "Close";
                                 default:
                                     return "Reset";
                             }
                         });

// Keeps `c` alive for `span`: AUDIO every 50 ms when paired, KEEPALIVE at a third of the
// alone bound otherwise, as the program does.
void stay_alive(TestClient& c, const RoomCode& r, bool paired, std::chrono::milliseconds span,
                std::chrono::milliseconds alone_bound) {
    const auto end = std::chrono::steady_clock::now() + span;
    std::uint32_t seq = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(c.send(paired ? audio_packet(r, seq++, 40) : build_keepalive(r)));
        std::this_thread::sleep_for(paired ? 50ms : alone_bound / 3);
    }
}

class LiveHolder : public ::testing::TestWithParam<bool> {};

// A second end under a taken role (a mistyped room, a second studio) never cuts a live one,
// however long the live one has been there, as long as it keeps being heard.
TEST_P(LiveHolder, AJoinForItsRoleIsRefusedAndItsLinkCarriesOn) {
    const bool paired = GetParam();
    RelayConfig cfg;
    cfg.holder_quiet_paired = 300ms;
    cfg.holder_quiet_alone = 600ms;
    Relay relay(cfg);
    const RoomCode r = room("radio1");
    TestClient holder(relay.port()), remoto(relay.port());
    if (paired) {
        ASSERT_NO_FATAL_FAILURE(pair_up(holder, ROLE_STUDIO, remoto, r));
    } else {
        ASSERT_TRUE(holder.join(r, ROLE_STUDIO));
        ASSERT_EQ(holder.next_type(), PKT_JOIN_ACK);
    }
    // Well past both bounds since it joined.
    ASSERT_NO_FATAL_FAILURE(stay_alive(holder, r, paired, 1500ms, cfg.holder_quiet_alone));

    TestClient newcomer(relay.port());
    ASSERT_TRUE(newcomer.join(r, ROLE_STUDIO));
    Bytes got;
    EXPECT_EQ(newcomer.read(got), TestClient::Got::Closed) << "the newcomer got a reply";
    EXPECT_TRUE(relay.wait_log("JOIN refused: room 1 already has a live STUDIO"));

    if (paired) {
        // The holder's packets still reach the peer in order: drain what stay_alive sent.
        while (remoto.next_type(200ms) == PKT_AUDIO) {
        }
        ASSERT_NO_FATAL_FAILURE(expect_link(holder, remoto, r, 1));
        ASSERT_NO_FATAL_FAILURE(expect_link(remoto, holder, r, 0));
    }
    // The holder and the other client (paired or not yet joined); the newcomer is gone.
    EXPECT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 2u; }));
}

INSTANTIATE_TEST_SUITE_P(PairedOrAlone, LiveHolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paired" : "Alone"; });

class QuietHolder : public ::testing::TestWithParam<bool> {};

// An end that crashed or changed network leaves a silent connection behind; its restart gets
// the place back once the old one has been quiet past the bound, not after the idle time-out.
TEST_P(QuietHolder, IsReplacedByTheNewcomerWhoPairsWithThePeer) {
    const bool paired = GetParam();
    RelayConfig cfg;
    cfg.holder_quiet_paired = 300ms;
    cfg.holder_quiet_alone = 600ms;
    Relay relay(cfg);
    const RoomCode r = room("radio1");
    TestClient stale(relay.port()), remoto(relay.port());
    if (paired) {
        ASSERT_NO_FATAL_FAILURE(pair_up(stale, ROLE_STUDIO, remoto, r));
    } else {
        ASSERT_TRUE(stale.join(r, ROLE_STUDIO));
        ASSERT_EQ(stale.next_type(), PKT_JOIN_ACK);
    }
    // Silence longer than the bound that applies: a lower bound, so a sleep is exact here.
    std::this_thread::sleep_for(paired ? 450ms : 750ms);

    TestClient fresh(relay.port());
    ASSERT_TRUE(fresh.join(r, ROLE_STUDIO));
    EXPECT_EQ(fresh.next_type(), PKT_JOIN_ACK);
    EXPECT_TRUE(stale.closed_by_relay());
    EXPECT_TRUE(relay.wait_log("replaced in room 1 as STUDIO"));
    if (paired) {
        EXPECT_EQ(fresh.next_type(), PKT_PEER_READY);
        EXPECT_EQ(remoto.next_type(), PKT_PEER_READY);
        ASSERT_NO_FATAL_FAILURE(expect_link(remoto, fresh, r, 1));
        ASSERT_NO_FATAL_FAILURE(expect_link(fresh, remoto, r, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(PairedOrAlone, QuietHolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paired" : "Alone"; });

// A connection that breaks a rule is closed; a paired room next to it carries on.
struct OffenceCase {
    const char* name;
    bool join_first;           // joins (and pairs with the partner) before the offence
    std::vector<Bytes> sends;  // raw bytes, each sent as is
};

Bytes raw_frame(std::uint32_t len, Bytes body = {}) {
    Bytes out(4 + body.size());
    out[0] = static_cast<std::uint8_t>(len >> 24);
    out[1] = static_cast<std::uint8_t>(len >> 16);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

const RoomCode kBad = encode_room("bad");

class Offence : public ::testing::TestWithParam<OffenceCase> {};

TEST_P(Offence, ClosesTheOffenderAloneWhileOtherRoomsCarryOn) {
    const auto& c = GetParam();
    Relay relay;
    const RoomCode good = room("good");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, good));
    // The offender's partner in its own room stays too.
    TestClient partner(relay.port());
    ASSERT_TRUE(partner.join(kBad, ROLE_REMOTO));
    ASSERT_EQ(partner.next_type(), PKT_JOIN_ACK);

    TestClient offender(relay.port());
    if (c.join_first) {
        ASSERT_TRUE(offender.join(kBad, ROLE_STUDIO));
        ASSERT_EQ(offender.next_type(), PKT_JOIN_ACK);
        ASSERT_EQ(offender.next_type(), PKT_PEER_READY);
        ASSERT_EQ(partner.next_type(), PKT_PEER_READY);
    }
    for (const auto& bytes : c.sends)
        ASSERT_TRUE(offender.send_raw(bytes));
    EXPECT_TRUE(offender.closed_by_relay()) << c.name;
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 3; }));

    ASSERT_NO_FATAL_FAILURE(expect_link(studio, remoto, good, 1));
    ASSERT_NO_FATAL_FAILURE(expect_link(remoto, studio, good, 0));
    // The partner is still connected: a new end pairs with it.
    TestClient studio2(relay.port());
    ASSERT_TRUE(studio2.join(kBad, ROLE_STUDIO));
    EXPECT_EQ(studio2.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(studio2.next_type(), PKT_PEER_READY);
    EXPECT_EQ(partner.next_type(), PKT_PEER_READY);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Offence,
    ::testing::Values(
        OffenceCase{"LengthZeroBeforeJoin", false, {raw_frame(0)}},
        OffenceCase{"LengthZeroAfterJoin", true, {raw_frame(0)}},
        OffenceCase{"Length65537", true, {raw_frame(65537, {3, 1, 2})}},
        OffenceCase{"LengthAllOnes", false, {raw_frame(0xFFFFFFFFu)}},
        OffenceCase{"UnknownRole", false, {frame_packet(build_join(kBad, 2))}},
        OffenceCase{"RoleByteMissing", false, {frame_packet(packet(PKT_JOIN, kBad))}},
        OffenceCase{"SecondJoin", true, {frame_packet(build_join(kBad, ROLE_STUDIO))}},
        OffenceCase{"SecondJoinOtherRoom", true, {frame_packet(build_join(room("x"), 1))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayServer, ConnectionsThatDoNotJoinInTimeAreClosed) {
    RelayConfig cfg;
    cfg.join_timeout = 300ms;
    Relay relay(cfg);
    const RoomCode r = room("slow");
    const auto started = std::chrono::steady_clock::now();

    TestClient silent(relay.port());
    TestClient chatty(relay.port());  // talks, but never a JOIN
    TestClient joined(relay.port());
    ASSERT_TRUE(joined.join(r, ROLE_STUDIO));
    ASSERT_EQ(joined.next_type(), PKT_JOIN_ACK);

    // KEEPALIVE and other packets every 50 ms do not count as joining.
    bool chatty_closed = false;
    for (int i = 0; i < 200 && !chatty_closed; ++i) {
        chatty_closed =
            !chatty.send(i % 2 ? build_keepalive(r) : packet(PKT_CHAT, r, {0, 'x'}), 1s) ||
            chatty.closed_by_relay(50ms);
    }
    EXPECT_TRUE(chatty_closed);
    EXPECT_TRUE(silent.closed_by_relay());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(relay.wait_log("no JOIN within 300 ms"));

    // The end that joined in time is still there.
    TestClient remoto(relay.port());
    ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
    EXPECT_EQ(remoto.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(remoto.next_type(), PKT_PEER_READY);
    EXPECT_EQ(joined.next_type(), PKT_PEER_READY);
}

TEST(RelayServer, AnEndThatFallsSilentIsClosedAndItsPeerStays) {
    RelayConfig cfg;
    cfg.idle_timeout = 300ms;
    Relay relay(cfg);
    const RoomCode r = room("quiet");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));

    // The studio keeps sending; the remote end falls silent.
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!closed && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(studio.send(build_keepalive(r)));
        closed = remoto.closed_by_relay(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(relay.wait_log("silent for 300 ms"));
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 1; }));

    TestClient remoto2(relay.port());
    ASSERT_TRUE(remoto2.join(r, ROLE_REMOTO));
    EXPECT_EQ(remoto2.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(remoto2.next_type(), PKT_PEER_READY);
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
}

TEST(RelayServer, ConnectionsBeyondTheCapAreRefusedUntilOneCloses) {
    RelayConfig cfg;
    cfg.max_connections = 3;
    Relay relay(cfg);
    const RoomCode r = room("cap");
    auto a = std::make_unique<TestClient>(relay.port());
    TestClient b(relay.port()), c(relay.port());
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 3; }));

    TestClient extra(relay.port());
    EXPECT_TRUE(extra.closed_by_relay());
    EXPECT_EQ(relay.stats().connections_refused, 1u);

    ASSERT_NO_FATAL_FAILURE(pair_up(b, ROLE_STUDIO, c, r));
    a.reset();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 2; }));
    TestClient later(relay.port());
    ASSERT_TRUE(later.join(room("other"), ROLE_STUDIO));
    EXPECT_EQ(later.next_type(), PKT_JOIN_ACK);
}

TEST(RelayServer, AJoinThatWouldOpenARoomBeyondTheCapIsRefused) {
    RelayConfig cfg;
    cfg.max_rooms = 1;
    Relay relay(cfg);
    const RoomCode r = room("one");
    TestClient studio(relay.port()), refused(relay.port()), remoto(relay.port());
    ASSERT_TRUE(studio.join(r, ROLE_STUDIO));
    ASSERT_EQ(studio.next_type(), PKT_JOIN_ACK);
    ASSERT_TRUE(refused.join(room("two"), ROLE_STUDIO));
    EXPECT_TRUE(refused.closed_by_relay());
    ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
    EXPECT_EQ(remoto.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(remoto.next_type(), PKT_PEER_READY);
}

TEST(RelayServer, AReceiverThatStopsReadingCostsItsSenderNothingAndOnlyLosesAudio) {
    RelayConfig cfg;
    cfg.send_buffer = 4096;  // keep the backlog in the relay's queue, not in the kernel
    // A deep queue, so that what the cue overtakes stands out from what the kernel holds.
    cfg.queue_audio_packets = 1000;
    cfg.queue_audio_bytes = 1000 * 404;
    Relay relay(cfg);
    const RoomCode r = room("slow");
    TestClient sender(relay.port());
    TestClient receiver(relay.port(), 4096);
    ASSERT_NO_FATAL_FAILURE(pair_up(sender, ROLE_STUDIO, receiver, r));
    const auto before = relay.stats();

    // 60 s of audio while the receiver reads nothing. Every packet must be taken off the
    // sender's connection: the relay keeps reading it whatever the receiver does.
    constexpr std::uint32_t kPackets = 3000;
    Bytes burst;
    for (std::uint32_t seq = 0; seq < kPackets; ++seq) {
        const Bytes f = frame_packet(audio_packet(r, seq, 400 - HDR_AUDIO));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(sender.send_raw(burst, 10s));
    ASSERT_TRUE(relay.wait_stats([&](const auto& s) {
        return s.packets_received - before.packets_received == kPackets;
    })) << "relay stopped reading the sender";

    const auto mid = relay.stats();
    EXPECT_GT(mid.audio_dropped, 0u);
    // Bounded: never more than the queue's audio limit (plus the two handshake packets).
    EXPECT_LE(mid.queue_high_water, cfg.queue_audio_packets * 404 + (4 + 21) + (4 + 7));
    EXPECT_TRUE(relay.wait_log("dropping AUDIO"));

    // Cue and chat overtake the queued audio.
    const Bytes cue = packet(PKT_CUE, r, {1});
    const Bytes chat = packet(PKT_CHAT, r, {1, 'S', 'h', 'i'});
    ASSERT_TRUE(sender.send(cue));
    ASSERT_TRUE(sender.send(chat));
    ASSERT_TRUE(relay.wait_stats([&](const auto& s) {
        return s.packets_received - before.packets_received == kPackets + 2;
    }));
    EXPECT_EQ(relay.stats().audio_dropped, mid.audio_dropped);

    // Now the receiver reads: the cue and the chat come behind no more than what was already
    // on its way (one write's batch and the kernel's buffers), well before the queued audio.
    std::uint32_t received_audio = 0, audio_before_cue = 0;
    std::int64_t last_seq = -1;
    Bytes got;
    for (;;) {
        ASSERT_EQ(receiver.read(got), TestClient::Got::Frame);
        if (got[0] != PKT_AUDIO) break;
        const std::int64_t seq = audio_seq(got);
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        ++received_audio;
    }
    audio_before_cue = received_audio;
    EXPECT_EQ(got, cue);
    EXPECT_EQ(receiver.next(), chat);
    EXPECT_LT(audio_before_cue, 200u);
    for (;;) {
        const auto result = receiver.read(got, 300ms);
        if (result == TestClient::Got::Timeout) break;
        ASSERT_EQ(result, TestClient::Got::Frame);
        ASSERT_EQ(got[0], PKT_AUDIO);
        const std::int64_t seq = audio_seq(got);
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        ++received_audio;
    }
    EXPECT_GT(received_audio, audio_before_cue) << "no audio was queued behind the cue";
    EXPECT_LT(received_audio, kPackets);
    EXPECT_EQ(received_audio + relay.stats().audio_dropped - before.audio_dropped, kPackets);

    // Caught up, the receiver gets every packet again, and the sender is still connected.
    for (std::uint32_t seq = kPackets; seq < kPackets + 10; ++seq) {
        const Bytes a = audio_packet(r, seq, 100);
        ASSERT_TRUE(sender.send(a));
        EXPECT_EQ(receiver.next(), a);
    }
    // The sender heard from the relay while its AUDIO was dropped, then the link as before.
    const Bytes back = packet(PKT_CUE, r, {0});
    ASSERT_TRUE(receiver.send(back));
    std::uint32_t lost = 0, reports = 0;
    for (;;) {
        const Bytes p = sender.next();
        ASSERT_FALSE(p.empty());
        if (p[0] != PKT_REPORT) {
            EXPECT_EQ(p, back);
            break;
        }
        const Received rep = parse_packet(p);
        ASSERT_EQ(rep.kind, Received::Kind::Report);
        EXPECT_EQ(rep.report.from, Report::From::Relay);
        lost += rep.report.lost;
        ++reports;
    }
    EXPECT_GE(reports, 1u);
    EXPECT_GT(lost, 0u);
    EXPECT_LE(lost, relay.stats().audio_dropped - before.audio_dropped);
    EXPECT_EQ(relay.stats().reports_sent, reports);
    EXPECT_TRUE(relay.wait_log("queue drained"));
}

TEST(RelayServer, AReceiverThatNeverReadsIsClosedOnceItsControlQueueIsFull) {
    RelayConfig cfg;
    cfg.send_buffer = 4096;
    cfg.queue_control_bytes = 8192;
    Relay relay(cfg);
    const RoomCode r = room("dead");
    TestClient sender(relay.port());
    auto dead = std::make_unique<TestClient>(relay.port(), 4096);
    ASSERT_NO_FATAL_FAILURE(pair_up(sender, ROLE_STUDIO, *dead, r));

    Bytes chat = packet(PKT_CHAT, r, {0});
    chat.resize(1000, 'x');
    bool closed = false;
    for (int i = 0; i < 1000 && !closed; ++i) {
        ASSERT_TRUE(sender.send(chat));
        closed = relay.stats().connections_open == 1;
    }
    ASSERT_TRUE(relay.wait_log("not reading"));
    EXPECT_LE(relay.stats().queue_high_water, cfg.queue_control_bytes + 2 * 11);
    EXPECT_TRUE(dead->closed_by_relay(10s));
    dead.reset();

    // The sender was not punished: a new end pairs with it.
    TestClient fresh(relay.port());
    ASSERT_TRUE(fresh.join(r, ROLE_REMOTO));
    EXPECT_EQ(fresh.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(fresh.next_type(), PKT_PEER_READY);
    EXPECT_EQ(sender.next_type(), PKT_PEER_READY);
}

TEST(RelayServer, WritingToAVanishedReceiverNeitherKillsNorStallsTheRelay) {
    RelayConfig cfg;
    cfg.send_buffer = 4096;
    Relay relay(cfg);
    const RoomCode r = room("gone");
    TestClient sender(relay.port());
    {
        TestClient receiver(relay.port(), 4096);
        ASSERT_NO_FATAL_FAILURE(pair_up(sender, ROLE_STUDIO, receiver, r));
        // A backlog first, so that a write to the receiver is pending when it resets.
        for (std::uint32_t seq = 0; seq < 300; ++seq)
            ASSERT_TRUE(sender.send(audio_packet(r, seq, 389)));
        ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.packets_received >= 300; }));
        receiver.reset();
    }
    // This process has no SIGPIPE handler: a write that raised the signal would end the run.
    for (std::uint32_t seq = 300; seq < 800; ++seq)
        ASSERT_TRUE(sender.send(audio_packet(r, seq, 389)));
    // Two JOINs and 800 AUDIO packets, all taken in before the next end arrives.
    ASSERT_TRUE(relay.wait_stats(
        [](const auto& s) { return s.connections_open == 1 && s.packets_received == 802; }));

    TestClient fresh(relay.port());
    ASSERT_TRUE(fresh.join(r, ROLE_REMOTO));
    EXPECT_EQ(fresh.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(fresh.next_type(), PKT_PEER_READY);
    EXPECT_EQ(sender.next_type(), PKT_PEER_READY);
    ASSERT_NO_FATAL_FAILURE(expect_link(sender, fresh, r, 1));
}

TEST(RelayServer, StopClosesEveryConnectionAndReturns) {
    RelayConfig cfg;
    cfg.send_buffer = 4096;
    auto relay = std::make_unique<Relay>(cfg);
    const RoomCode r = room("stop");
    TestClient studio(relay->port()), remoto(relay->port(), 4096), idle(relay->port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, ROLE_STUDIO, remoto, r));
    // Leave a backlog queued for the remote end so that a write is in flight at stop.
    for (std::uint32_t seq = 0; seq < 300; ++seq)
        ASSERT_TRUE(studio.send(audio_packet(r, seq, 389)));
    ASSERT_TRUE(relay->wait_stats([](const auto& s) { return s.packets_received >= 300; }));

    relay.reset();
    EXPECT_TRUE(studio.closed_by_relay());
    EXPECT_TRUE(remoto.closed_by_relay());
    EXPECT_TRUE(idle.closed_by_relay());
}

}  // namespace
}  // namespace vn::test
