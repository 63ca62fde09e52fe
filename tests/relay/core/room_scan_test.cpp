// Room codes scanned by JOIN, against what stations do: a table of station days that are never
// charged, and of scans that are charged, slowed and refused, stepped through time with the
// relay's default budget.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/core/guess_budget.h"
#include "relay/core/room_scan.h"

namespace vn {
namespace {

using Clock = RoomScan::Clock;
using ms = std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using V = GuessBudget::Verdict;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

// The scan and the guessing budget as the relay holds them, and what one address got.
struct Relay {
    RoomScan scan{RoomScan::Settings{}};
    GuessBudget budget{GuessBudget::Settings{}};
    int opened = 0;        // openings asked for
    int learned = 0;       // openings not refused: the scanner hears whether the room was empty
    int first_charged = 0, first_slowed = 0, first_refused = 0;  // 1-based opening, 0 = never
    Clock::time_point refused_at{};

    // The scan gets the budget passed in and decides itself whether this opening is charged to it.
    // The counters are updated from its outcome, so the caller needs the verdict only to choose
    // when to come back.
    V open(const std::string& address, std::uint64_t room, Clock::time_point now) {
        std::string report;
        const auto o = scan.opened(address, room, now, budget, report);
        ++opened;
        if (o.charged && first_charged == 0) first_charged = opened;
        if (o.verdict == V::Delay && first_slowed == 0) first_slowed = opened;
        if (o.verdict == V::Refuse && first_refused == 0) {
            first_refused = opened;
            refused_at = now;
        }
        // A slowed opening counts as learned as well: its answer comes late, but it comes.
        if (o.verdict != V::Refuse) ++learned;
        // An opening that was not charged must be answered at once; slowing and refusing happen
        // only together with a charge.
        EXPECT_TRUE(o.charged || o.verdict == V::Answer);
        return o.verdict;
    }
};

const std::string kStation = "198.51.100.1";

// Each case plays a station's day on a fresh Relay, whose settings are the defaults. The first
// charge in the scans further down comes at the 33rd room, so these days have to stay within 32
// rooms that count at one time.
TEST(RoomScan, WhatStationsDoIsNeverCharged) {
    struct Case {
        const char* what;
        std::function<void(Relay&)> day;
    };
    const Case cases[] = {
        {"a dozen studios waiting alone, reconnecting every 10 s for an hour",
         [](Relay& r) {
             // 360 rounds of 12 make 4320 openings, but of the same 12 rooms: opening a room again
             // does not count it twice.
             for (auto t = T0; t < T0 + minutes(60); t += seconds(10))
                 for (std::uint64_t room = 1; room <= 12; ++room)
                     r.open(kStation, room, t + ms(room));
         }},
        {"thirty rooms waiting alone, reopened every minute for an hour",
         [](Relay& r) {
             // 30 different rooms, just under the 32 that go free, opened 1800 times in the hour.
             for (auto t = T0; t < T0 + minutes(60); t += minutes(1))
                 for (std::uint64_t room = 1; room <= 30; ++room)
                     r.open(kStation, room, t);
         }},
        {"a dozen rooms paired all day, their remotes dropping every 30 s, the studios "
         "reconnecting every hour",
         [](Relay& r) {
             for (auto hour = T0; hour < T0 + std::chrono::hours(24); hour += minutes(60)) {
                 // These reconnects, 12 an hour, are the only openings of the day. A remote that
                 // drops and returns shows up as paired and unpaired alone.
                 for (std::uint64_t room = 1; room <= 12; ++room)
                     r.open(kStation, room, hour);
                 for (auto t = hour + seconds(1); t < hour + minutes(60); t += seconds(30))
                     for (std::uint64_t room = 1; room <= 12; ++room) {
                         r.scan.paired(kStation, room, t);
                         r.scan.unpaired(kStation, room, t + seconds(29));
                     }
             }
         }},
        {"a day of shows, a new room every ten minutes, each paired for its show",
         [](Relay& r) {
             // 144 different rooms in the day, far more than go free, but each is paired for 8 min
             // 55 s. A room that had a long enough pairing gives its place back.
             std::uint64_t room = 100;
             for (auto t = T0; t < T0 + std::chrono::hours(24); t += minutes(10), ++room) {
                 r.open(kStation, room, t);
                 r.scan.paired(kStation, room, t + seconds(5));
                 r.scan.unpaired(kStation, room, t + minutes(9));
             }
         }},
        {"trying the link in house: 25 rooms, each paired for a few seconds, in a minute",
         [](Relay& r) {
             for (std::uint64_t room = 1; room <= 25; ++room) {
                 // Rooms open 2 s apart, from 2 s to 50 s. The pairings are short, so it is the
                 // number of rooms, 25, that keeps this within bounds.
                 const auto t = T0 + seconds(2 * room);
                 r.open(kStation, room, t);
                 r.scan.paired(kStation, room, t + ms(300));
                 r.scan.unpaired(kStation, room, t + seconds(2));
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Relay r;
        c.day(r);
        // Keeps a case that opened nothing from passing.
        EXPECT_GT(r.opened, 0);
        EXPECT_EQ(r.first_charged, 0);
        // Nothing was refused either: each opening got its answer.
        EXPECT_EQ(r.learned, r.opened);
    }
}

// Each scan runs for ten minutes against a fresh Relay. The opening that is charged first is known
// exactly, while slowing and refusing have upper bounds, as they depend on how the budget fills
// over time.
TEST(RoomScan, ScansAreChargedThenSlowedThenRefused) {
    struct Case {
        const char* what;
        // Runs the scan for ten minutes; returns nothing, the relay counts.
        std::function<void(Relay&)> scan;
        int first_charged;
        int slowed_by;   // the first slowed opening comes no later than this
        int refused_by;  // nor the first refused one
    };
    const std::string scanner = "203.0.113.9";
    const auto end = T0 + minutes(10);
    const Case cases[] = {
        {"96 JOINs a second one after another, each room closed at once, each slowed answer "
         "waited for",
         [&](Relay& r) {
             std::uint64_t room = 1;
             for (auto t = T0; t < end; ++room) {
                 const V v = r.open(scanner, room, t);
                 // The verdict sets the pace: 2 s after a slowed answer, 100 ms after a refusal.
                 // Otherwise the division is done in whole milliseconds, and 1000 / 96 gives 10
                 // ms.
                 t += v == V::Delay ? ms(2000) : v == V::Refuse ? ms(100) : ms(1000) / 96;
             }
         },
         33, 53, 120},
        {"64 at a time, 21,000 a second",
         [&](Relay& r) {
             // A step of 48 microseconds is about 20,800 openings a second. Unlike the scan
             // before, this one does not wait for a slowed answer, as other connections carry on
             // meanwhile, so it must be refused within fewer openings.
             std::uint64_t room = 1;
             // Refused, it knocks again ten times a second: it is refused before any JOIN.
             for (auto t = T0; t < end; ++room)
                 t += r.open(scanner, room, t) == V::Refuse ? ms(100)
                                                            : std::chrono::microseconds(48);
         },
         33, 53, 72},
        {"a second connection pairs each room for 100 ms",
         [&](Relay& r) {
             std::uint64_t room = 1;
             // Each room is paired from 10 ms to 110 ms after it opens. So short a pairing does
             // not free its place, and charging starts at the 33rd room just as without pairings.
             for (auto t = T0; t < end; t += ms(200), ++room) {
                 r.open(scanner, room, t);
                 r.scan.paired(scanner, room, t + ms(10));
                 r.scan.unpaired(scanner, room, t + ms(110));
             }
         },
         33, 60, 120},
        {"64 rooms at a time held open alone for 5 s",
         [&](Relay& r) {
             std::uint64_t room = 1;
             // A round of 64 opens at a single moment, so the first round alone passes both the
             // 33rd opening and the 53rd, by which slowing must have begun.
             for (auto t = T0; t < end; t += seconds(5))
                 for (int i = 0; i < 64; ++i, ++room)
                     r.open(scanner, room, t);
         },
         33, 53, 120},
        {"64 rooms at a time, each paired for 59 s",
         [&](Relay& r) {
             std::uint64_t room = 1;
             // While a pairing lasts its room does not count, so the whole first round is free. At
             // 59 s those pairings end just too early to be forgotten, all 64 rooms count again,
             // and the first opening of the next round, the 65th, is charged.
             for (auto t = T0; t < end; t += seconds(59)) {
                 for (int i = 0; i < 64; ++i, ++room) {
                     r.open(scanner, room, t);
                     r.scan.paired(scanner, room, t + ms(1));
                 }
                 // `room` has already moved past this round, so the round's own rooms are the 64
                 // before it.
                 for (std::uint64_t back = room - 64; back < room; ++back)
                     r.scan.unpaired(scanner, back, t + seconds(59));
             }
         },
         65, 85, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Relay r;
        c.scan(r);
        EXPECT_EQ(r.first_charged, c.first_charged);
        // Slowing must come after the first charge and refusing after the first slowing. A stage
        // that was not reached is 0 and fails here too.
        EXPECT_GT(r.first_slowed, c.first_charged);
        EXPECT_LE(r.first_slowed, c.slowed_by);
        EXPECT_GT(r.first_refused, r.first_slowed);
        EXPECT_LE(r.first_refused, c.refused_by);
        EXPECT_LT(r.refused_at, T0 + minutes(4));
        // Ten minutes of it tell the scanner a few hundred codes at most.
        EXPECT_LT(r.learned, 400) << "of " << r.opened;
        // The refusal still stands 59 s after it began.
        EXPECT_TRUE(r.budget.refused(scanner, r.refused_at + seconds(59)));
        // And nobody else is charged for it.
        std::string report;
        // Room 1 was among those the scanner opened, yet the station is not charged: rooms are
        // counted per address.
        EXPECT_FALSE(r.scan.opened(kStation, 1, r.refused_at, r.budget, report).charged);
    }
}

TEST(RoomScan, RoomsAreForgottenAfterTheirTimeOrAWholePairing) {
    // Two free rooms make the count easy to follow: rooms 1 and 2 take the places and room 3 is
    // charged, twice, without taking one. Times only move forward until the final checks.
    RoomScan scan(RoomScan::Settings{.free_rooms = 2, .memory = minutes(10),
                                     .paired_enough = seconds(60), .max_tracked = 64});
    GuessBudget budget(GuessBudget::Settings{});
    std::string report;
    auto charged = [&](std::uint64_t room, Clock::time_point t) {
        return scan.opened("A", room, t, budget, report).charged;
    };
    EXPECT_FALSE(charged(1, T0));
    EXPECT_FALSE(charged(2, T0 + seconds(1)));
    EXPECT_TRUE(charged(3, T0 + seconds(2)));
    EXPECT_TRUE(charged(3, T0 + seconds(3))) << "a charged room is not remembered as free";
    EXPECT_FALSE(charged(1, T0 + seconds(4))) << "a free room opened again";
    EXPECT_EQ(scan.lonely("A", T0 + seconds(4)), 2u);
    // Room 2 is paired long enough: forgotten, its place free again.
    scan.paired("A", 2, T0 + seconds(5));
    // Room 2 stops counting as soon as it is paired, here after 1 s, well before the 60 s are
    // reached.
    EXPECT_EQ(scan.lonely("A", T0 + seconds(6)), 1u) << "a pairing counts while it lasts";
    // Paired from 5 s to 65 s, exactly the 60 s that are enough, so the room stays uncounted after
    // the pairing and room 4 finds a free place.
    scan.unpaired("A", 2, T0 + seconds(65));
    EXPECT_EQ(scan.lonely("A", T0 + seconds(65)), 1u);
    EXPECT_FALSE(charged(4, T0 + seconds(66)));
    // Ten minutes after room 1 was last opened, and room 4 first, both are forgotten.
    EXPECT_EQ(scan.lonely("A", T0 + seconds(4) + minutes(10) - ms(1)), 2u);
    // Room 1 was opened again at 4 s, which restarted its ten minutes. Room 4 dates from 66 s, and
    // at 666 s its time is exactly up, which already counts as over.
    EXPECT_EQ(scan.lonely("A", T0 + seconds(66) + minutes(10)), 0u);
    // A pairing that never ends is forgotten too, once it has lasted.
    EXPECT_FALSE(charged(5, T0 + minutes(20)));
    scan.paired("A", 5, T0 + minutes(20));
    EXPECT_EQ(scan.lonely("A", T0 + minutes(21)), 0u);
    // The end of a pairing reported after its room was forgotten must not bring the room back.
    scan.unpaired("A", 5, T0 + minutes(21));
    EXPECT_EQ(scan.lonely("A", T0 + minutes(21)), 0u);

    // 0 free rooms switches the counting off instead of charging from the first room on: a
    // thousand rooms at one moment cost nothing.
    RoomScan off(RoomScan::Settings{.free_rooms = 0});
    for (std::uint64_t room = 0; room < 1000; ++room)
        EXPECT_FALSE(off.opened("A", room, T0, budget, report).charged);
}

// A thousand addresses open one room each where 8 may be tracked, while X is in the middle of a
// pairing. Something has to be dropped to stay within 8, and it must not be X.
TEST(RoomScan, MemoryIsBoundedAndKeepsThePairingsInProgress) {
    RoomScan scan(RoomScan::Settings{.free_rooms = 4, .memory = minutes(10),
                                     .paired_enough = seconds(60), .max_tracked = 8});
    GuessBudget budget(GuessBudget::Settings{});
    std::string report;
    scan.opened("X", 7, T0, budget, report);
    // The pairing has to begin before the flood, as it is what keeps X from being dropped.
    scan.paired("X", 7, T0);
    for (int i = 0; i < 1000; ++i) {
        scan.opened("203.0.113." + std::to_string(i), 1, T0 + ms(i), budget, report);
        ASSERT_LE(scan.tracked(), 8u);
    }
    // X was kept in mind: a pairing cut short still counts its room.
    scan.unpaired("X", 7, T0 + seconds(2));
    // Two seconds are far below the 60 that would free the room, so it counts again. Had the flood
    // pushed X out, its opening would be lost and the room with it.
    EXPECT_EQ(scan.lonely("X", T0 + seconds(2)), 1u);
}

}  // namespace
}  // namespace vn
