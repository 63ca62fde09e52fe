// The room's rules without sockets: tables of room states, events and times, and what the
// room decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/core/room_seats.h"

namespace vn {
namespace {

using Clock = RoomSeats::Clock;
using ms = std::chrono::milliseconds;
using Verdict = RoomSeats::JoinDecision::Verdict;

// An hour past the clock's zero, so a default time_point cannot pass for a moment in a test.
const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);
// How long a holder may be quiet before a newcomer takes the seat: the cases below show 3 s for
// one that is paired and 10 s for one alone.
const RoomSeats::Rules kRules{ms(3000), ms(10000)};

// Builds a room by replaying joins: {role, id, at ms}.
struct Step {
    std::uint8_t role;
    std::uint64_t id;
    int at_ms;
};

// Takes the same two steps for each join as the tests do, decide and then apply at the same
// moment. A setup join that is not admitted fails the test and names the end, so a wrong table row
// does not go on unnoticed.
RoomSeats replay(std::initializer_list<Step> steps) {
    RoomSeats room;
    for (const auto& s : steps) {
        const auto now = T0 + ms(s.at_ms);
        const auto d = room.decide_join(s.role, s.id, now, kRules);
        EXPECT_EQ(d.verdict, Verdict::Admit) << "setting up #" << s.id;
        room.apply_join(s.role, s.id, now, d);
    }
    return room;
}

// Each row builds a room, notes when the holder was last heard, and asks for a decision without
// applying it. Rows come in pairs around a bound: at 9999 ms of quiet the holder alone stays, at
// 10000 it is replaced.
TEST(RelayRoom, JoinDecisions) {
    struct Case {
        const char* what;
        std::initializer_list<Step> before;
        int holder_heard_ms;  // when the holder of the joining role was last heard; -1 = leave
        std::uint8_t role;
        int now_ms;
        Verdict verdict;
        bool replaces;
        // The end found in the wanted seat, whether it is refused for or replaced; 0 when the seat
        // was free.
        std::uint64_t holder;
        long quiet_ms;
        // The peer the newcomer will be paired with. It stays 0 on a refusal, even when the other
        // seat is taken.
        std::uint64_t pair_with;
    };
    // Quiet is counted from the latest sign of life, and the pairing is one: a holder last heard
    // at 0 but paired at 20000 has been quiet for 2000 ms at 22000, not 22000. A moment heard at
    // 5000 and judged at 4000 gives 0, not -1000.
    const Case cases[] = {
        {"first end into an empty room", {}, -1, 0, 0, Verdict::Admit, false, 0, 0, 0},
        {"the other role pairs", {{0, 1, 0}}, -1, 1, 500, Verdict::Admit, false, 0, 0, 1},
        {"alone holder heard 9.999 s ago is live", {{0, 1, 0}}, 0, 0, 9999, Verdict::RefuseLive,
         false, 1, 9999, 0},
        {"alone holder quiet for exactly 10 s is replaced", {{0, 1, 0}}, 0, 0, 10000,
         Verdict::Admit, true, 1, 10000, 0},
        {"alone holder heard recently despite an old join", {{0, 1, 0}}, 8000, 0, 12000,
         Verdict::RefuseLive, false, 1, 4000, 0},
        {"paired holder heard 2.999 s ago is live", {{0, 1, 0}, {1, 2, 0}}, 0, 0, 2999,
         Verdict::RefuseLive, false, 1, 2999, 0},
        {"paired holder quiet 3 s is replaced and the newcomer pairs with the peer",
         {{0, 1, 0}, {1, 2, 0}}, 0, 0, 3000, Verdict::Admit, true, 1, 3000, 2},
        {"a fresh pairing counts as heard although the holder was silent before",
         {{0, 1, 0}, {1, 2, 20000}}, 0, 0, 22000, Verdict::RefuseLive, false, 1, 2000, 0},
        {"REMOTO holder judged by the same rules", {{1, 7, 0}}, 0, 1, 10000, Verdict::Admit, true,
         7, 10000, 0},
        {"a clock that went backwards counts as no silence", {{0, 1, 5000}}, 5000, 0, 4000,
         Verdict::RefuseLive, false, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoomSeats room = replay(c.before);
        // The joining role is also the holder's role. With -1 the room keeps the times it got from
        // the replay.
        if (c.holder_heard_ms >= 0) room.heard(c.role, T0 + ms(c.holder_heard_ms));
        // No row seats an end with id 99, so the newcomer cannot be mistaken for the holder or the
        // peer.
        const auto d = room.decide_join(c.role, 99, T0 + ms(c.now_ms), kRules);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.replaces, c.replaces);
        EXPECT_EQ(d.holder, c.holder);
        EXPECT_EQ(d.quiet.count(), c.quiet_ms);
        EXPECT_EQ(d.pair_with, c.pair_with);
    }
}

// One room taken through a refusal, a pairing, a replacement and another refusal. Each join builds
// on the seats and times the previous one left, so the order of the steps matters.
TEST(RelayRoom, AppliedJoinsKeepTheSeatsAndPairingTimes) {
    RoomSeats room = replay({{0, 1, 0}});
    EXPECT_FALSE(room.paired());
    // Refused: nothing changes.
    auto d = room.decide_join(0, 2, T0 + ms(100), kRules);
    // Applying a refused decision must be harmless: end 1 keeps the seat.
    room.apply_join(0, 2, T0 + ms(100), d);
    EXPECT_EQ(room.seat(0).id, 1u);

    d = room.decide_join(1, 3, T0 + ms(200), kRules);
    room.apply_join(1, 3, T0 + ms(200), d);
    EXPECT_TRUE(room.paired());
    // Both seats get the moment the pair was formed, although the STUDIO had been there since 0.
    EXPECT_EQ(room.seat(0).paired_at, T0 + ms(200));
    EXPECT_EQ(room.seat(1).paired_at, T0 + ms(200));

    // The quiet STUDIO is replaced; the REMOTO stays and is paired again now.
    d = room.decide_join(0, 4, T0 + ms(3200), kRules);
    // Nothing was heard since the pairing at 200 ms, so at 3200 the quiet is exactly 3000, the
    // paired bound, and that is enough to be replaced. If this failed, the checks after it would
    // mean nothing, hence ASSERT.
    ASSERT_TRUE(d.replaces);
    room.apply_join(0, 4, T0 + ms(3200), d);
    EXPECT_EQ(room.seat(0).id, 4u);
    EXPECT_EQ(room.seat(1).id, 3u);
    EXPECT_EQ(room.seat(1).paired_at, T0 + ms(3200));
    // And that new pairing protects the new STUDIO from a third comer right away.
    EXPECT_EQ(room.decide_join(0, 5, T0 + ms(3300), kRules).verdict, Verdict::RefuseLive);
}

// Leaving is decided by role and id together, because an end that was replaced may go after its
// successor has taken the seat.
TEST(RelayRoom, LeaveDecisions) {
    struct Case {
        const char* what;
        std::initializer_list<Step> before;
        std::uint8_t role;
        std::uint64_t id;
        bool held, room_empty;
        // Id of the peer left alone and to be told apart from a pair, 0 when there is none.
        std::uint64_t unpair;
    };
    const Case cases[] = {
        {"the only end leaves: the room closes", {{0, 1, 0}}, 0, 1, true, true, 0},
        {"one of a pair leaves: the peer is alone", {{0, 1, 0}, {1, 2, 0}}, 1, 2, true, false, 1},
        {"a replaced end leaving later takes nothing", {{0, 1, 0}, {1, 2, 0}}, 0, 9, false, false,
         0},
        {"an end that never held a seat", {}, 0, 1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoomSeats room = replay(c.before);
        const auto d = room.decide_leave(c.role, c.id);
        EXPECT_EQ(d.held, c.held);
        EXPECT_EQ(d.room_empty, c.room_empty);
        EXPECT_EQ(d.unpair, c.unpair);
        room.apply_leave(c.role, d);
        // room_empty tells that this leave emptied the room. The last row never had anyone in it,
        // so its decision says false while the room is empty all the same.
        EXPECT_EQ(room.empty(), c.room_empty || (c.before.size() == 0));
        // The late leaver with id 9 must not clear the seat that end 1 still holds.
        if (!c.held && c.before.size() > 0) {
            EXPECT_NE(room.seat(c.role).id, 0u);
        }
    }
}

TEST(RelayRoom, OpeningARoom) {
    using V = RoomOpening::Verdict;
    struct Case {
        bool listed;
        std::size_t open, max, by_addr, max_by_addr;
        V verdict;
    };
    // Reaching a bound is already too much: 10 open of 10 is refused and 9 of 10 is not, and
    // likewise 2 of 2 for one address. An unlisted room is turned away as such even with both
    // bounds reached.
    const Case cases[] = {
        {true, 0, 10, 0, 2, V::Open},
        {false, 0, 10, 0, 2, V::NotListed},
        {false, 10, 10, 5, 2, V::NotListed},  // the list speaks first
        {true, 10, 10, 0, 2, V::RoomLimit},
        {true, 9, 10, 2, 2, V::AddressLimit},
        {true, 9, 10, 1, 2, V::Open},
        {true, 9, 10, 500, 0, V::Open},  // 0 = no limit per address
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoomOpening::decide(c.listed, c.open, c.max, c.by_addr, c.max_by_addr), c.verdict)
            << c.listed << " " << c.open << "/" << c.max << " " << c.by_addr << "/"
            << c.max_by_addr;
}

// Codes people type share their first letters and differ in the last: they still spread evenly,
// and the same code always lands on the same loop.
TEST(RelayRoom, CodesSpreadEvenlyOverLoops) {
    // Includes 3, so the spread is also tested for a count that is not a power of two.
    for (std::size_t loops : {2u, 3u, 4u, 8u}) {
        std::vector<std::size_t> count(loops);
        constexpr int kCodes = 4000;
        for (int i = 0; i < kCodes; ++i) {
            // Codes ST1000 to ST4999, alike in length and in their first two letters.
            const std::uint64_t key = pack_room(encode_room("ST" + std::to_string(1000 + i)));
            const std::size_t at = room_loop(key, loops);
            // Has to stop the test, since `at` indexes the counters below.
            ASSERT_LT(at, loops);
            ASSERT_EQ(room_loop(key, loops), at);
            ++count[at];
        }
        // With 8 loops the fair share is 500 codes, and each loop must get more than 425 and fewer
        // than 575.
        const double fair = static_cast<double>(kCodes) / static_cast<double>(loops);
        for (std::size_t l = 0; l < loops; ++l) {
            EXPECT_GT(static_cast<double>(count[l]), 0.85 * fair) << l << " of " << loops;
            EXPECT_LT(static_cast<double>(count[l]), 1.15 * fair) << l << " of " << loops;
        }
    }
    // With a single loop, index 0 is the only valid answer.
    EXPECT_EQ(room_loop(12345, 1), 0u);
}

}  // namespace
}  // namespace vn
