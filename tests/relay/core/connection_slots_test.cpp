// Who gets a connection slot: tables of slots held and what a newcomer is told, and floods
// stepped through time against a station's ends and browsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "relay/core/connection_slots.h"

namespace vn {
namespace {

using Clock = ConnectionSlots::Clock;
using ms = std::chrono::milliseconds;
using V = ConnectionSlots::Verdict;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

// What the relay holds before the newcomer: {id, address, opened at ms, joined}.
struct Held {
    std::uint64_t id;
    const char* address;
    int at_ms;
    bool joined;
};

TEST(ConnectionSlots, WhoGetsASlot) {
    const ConnectionSlots::Settings small{.max_connections = 6,
                                          .max_per_ip = 4,
                                          .max_unjoined_per_ip = 3,
                                          .evict_after = ms(2000)};
    struct Case {
        const char* what;
        std::vector<Held> held;
        const char* from;
        int at_ms;
        V verdict;
        std::uint64_t evicted;
    };
    const Case cases[] = {
        {"room left", {{1, "A", 0, false}, {2, "B", 0, true}}, "A", 10, V::Admit, 0},
        {"an address at its cap of unjoined",
         {{1, "A", 0, false}, {2, "A", 0, false}, {3, "A", 0, false}}, "A", 10, V::RefuseUnjoined,
         0},
        {"joined connections leave the unjoined cap",
         {{1, "A", 0, true}, {2, "A", 0, true}, {3, "A", 0, false}}, "A", 10, V::Admit, 0},
        {"the cap is per address",
         {{1, "A", 0, false}, {2, "A", 0, false}, {3, "A", 0, false}}, "B", 10, V::Admit, 0},
        {"an address at its total, all joined",
         {{1, "A", 0, true}, {2, "A", 0, true}, {3, "A", 0, true}, {4, "A", 0, true}}, "A", 10,
         V::RefusePerAddress, 0},
        {"full of joined connections: nothing to evict",
         {{1, "A", 0, true}, {2, "A", 0, true}, {3, "A", 0, true}, {4, "B", 0, true},
          {5, "B", 0, true}, {6, "B", 0, true}},
         "C", 60000, V::RefuseFull, 0},
        {"full: the oldest unjoined goes, not an older joined one",
         {{1, "B", 0, true}, {2, "A", 100, false}, {3, "A", 200, false}, {4, "B", 50, true},
          {5, "B", 60, true}, {6, "C", 150, false}},
         "D", 5000, V::AdmitEvicting, 2},
        {"full: the oldest unjoined one 1 ms short of its time to join",
         {{1, "A", 0, false}, {2, "B", 500, false}, {3, "B", 0, true}, {4, "C", 0, true},
          {5, "C", 0, true}, {6, "C", 0, true}},
         "D", 1999, V::RefuseFull, 0},
        {"full: the oldest unjoined one at its time to join exactly",
         {{1, "A", 0, false}, {2, "B", 500, false}, {3, "B", 0, true}, {4, "C", 0, true},
          {5, "C", 0, true}, {6, "C", 0, true}},
         "D", 2000, V::AdmitEvicting, 1},
        {"full: an address at its own cap takes nobody's slot",
         {{1, "B", 0, false}, {2, "A", 0, false}, {3, "A", 0, false}, {4, "A", 0, false},
          {5, "C", 0, true}, {6, "C", 0, true}},
         "A", 9000, V::RefuseUnjoined, 0},
        {"full: an address may evict its own oldest",
         {{1, "A", 0, false}, {2, "B", 0, true}, {3, "B", 0, true}, {4, "C", 0, true},
          {5, "C", 0, true}, {6, "C", 0, true}},
         "A", 9000, V::AdmitEvicting, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionSlots slots(small);
        for (const auto& h : c.held) {
            ASSERT_TRUE(slots.open(h.id, h.address, T0 + ms(h.at_ms)).admitted()) << h.id;
            if (h.joined) slots.joined(h.id);
        }
        const std::size_t before = slots.total();
        const std::string evicted_from = [&] {
            for (const auto& h : c.held)
                if (h.id == c.evicted) return std::string(h.address);
            return std::string();
        }();
        const std::size_t victim_held = evicted_from.empty() ? 0 : slots.held_by(evicted_from);
        const auto d = slots.open(100, c.from, T0 + ms(c.at_ms));
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.evicted, c.evicted);
        EXPECT_FALSE(slots.describe(d).empty());
        if (d.admitted()) {
            EXPECT_EQ(slots.total(), d.verdict == V::AdmitEvicting ? before : before + 1);
            EXPECT_GE(slots.unjoined_by(c.from), 1u);
        } else {
            EXPECT_EQ(slots.total(), before) << "a refusal holds nothing";
        }
        if (d.verdict == V::AdmitEvicting) {
            EXPECT_EQ(d.evicted_address, evicted_from);
            EXPECT_GE(d.evicted_age, ms(2000));
            // The victim's slot is gone at once; its close, when it comes, changes nothing.
            const std::size_t after = slots.total();
            EXPECT_EQ(slots.held_by(evicted_from),
                      victim_held - (evicted_from == c.from ? 0 : 1));
            EXPECT_FALSE(slots.joined(d.evicted)) << "its JOIN, when it comes, is refused";
            slots.closed(d.evicted);
            EXPECT_EQ(slots.total(), after);
        }
    }
}

TEST(ConnectionSlots, JoiningClosingAndRenamingKeepTheCountsRight) {
    ConnectionSlots slots({.max_connections = 3, .max_per_ip = 0, .max_unjoined_per_ip = 2,
                           .evict_after = ms(0)});
    ASSERT_EQ(slots.open(1, "A", T0).verdict, V::Admit);
    ASSERT_EQ(slots.open(2, "A", T0 + ms(1)).verdict, V::Admit);
    EXPECT_EQ(slots.open(3, "A", T0 + ms(2)).verdict, V::RefuseUnjoined);
    EXPECT_TRUE(slots.joined(1));
    EXPECT_TRUE(slots.joined(1));  // told twice: counted once
    EXPECT_EQ(slots.unjoined_by("A"), 1u);
    EXPECT_EQ(slots.held_by("A"), 2u);
    // An HTTP connection (2) goes on as a guest's end (20): the same slot, still unjoined.
    slots.rename(2, 20);
    slots.closed(2);
    EXPECT_EQ(slots.total(), 2u);
    ASSERT_EQ(slots.open(4, "B", T0 + ms(3)).verdict, V::Admit);
    // Full: the renamed one is the oldest unjoined.
    const auto d = slots.open(5, "C", T0 + ms(4));
    EXPECT_EQ(d.verdict, V::AdmitEvicting);
    EXPECT_EQ(d.evicted, 20u);
    slots.closed(1);
    slots.closed(4);
    slots.closed(5);
    EXPECT_EQ(slots.total(), 0u);
    EXPECT_EQ(slots.unjoined(), 0u);
    EXPECT_EQ(slots.held_by("A") + slots.held_by("B") + slots.held_by("C"), 0u);
}

TEST(ConnectionSlots, AStationBehindOneNatGetsAllItOpensAtOnce) {
    ConnectionSlots slots(ConnectionSlots::Settings{});
    std::uint64_t id = 1;
    // Its ends reconnecting together, and a dozen browsers opening the guest page over six
    // connections each, all before any has joined or sent its head.
    for (int i = 0; i < 16 + 12 * 6; ++i)
        ASSERT_EQ(slots.open(id++, "198.51.100.1", T0).verdict, V::Admit) << i;
    for (std::uint64_t i = 1; i < id; ++i)
        slots.joined(i);
    // Then players and consoles up to the per-address limit, joined as they come.
    while (slots.held_by("198.51.100.1") < 256) {
        ASSERT_EQ(slots.open(id, "198.51.100.1", T0 + ms(10)).verdict, V::Admit);
        slots.joined(id++);
    }
}

// Half-open connections from many addresses, reconnecting as the relay's join timeout closes
// them, against a station whose ends connect now and then and take a while to join.
TEST(ConnectionSlots, AFloodOfUnjoinedConnectionsNeitherFillsTheRelayNorHoldsItFull) {
    struct Case {
        const char* what;
        int addresses;
        int per_second;  // new flood connections a second, all addresses together
        std::size_t most_held;
        bool station_gets_in;
    };
    const Case cases[] = {
        {"16 addresses, as fast as they can be refused", 16, 20000, 16 * 96, true},
        {"100 addresses at 1,500 a second", 100, 1500, 4096, true},
        {"1,000 addresses at 1,900 a second", 1000, 1900, 4096, true},
        // Faster than the slots turn over: nobody waiting is thrown out mid-handshake, which
        // would help no one; newcomers, the station's too, are refused until it slows.
        {"1,000 addresses at 10,000 a second", 1000, 10000, 4096, false},
    };
    const ms join_timeout(10000), station_join_time(800);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionSlots slots(ConnectionSlots::Settings{});
        struct Open {
            std::uint64_t id;
            Clock::time_point closes;
        };
        std::deque<Open> flood;
        std::vector<std::pair<std::uint64_t, Clock::time_point>> station_waiting;
        std::set<std::uint64_t> station;
        std::uint64_t next_id = 1;
        int station_in = 0, station_refused = 0, station_evicted = 0, evictions = 0;
        std::size_t most_held = 0;
        const auto step = std::chrono::microseconds(1000000 / c.per_second);
        int turn = 0;
        auto next_station = T0 + ms(3000);
        for (auto now = T0; now < T0 + std::chrono::seconds(30); now += step, ++turn) {
            while (!flood.empty() && flood.front().closes <= now) {
                slots.closed(flood.front().id);
                flood.pop_front();
            }
            const std::string from = "203.0.113." + std::to_string(turn % c.addresses);
            const std::uint64_t id = next_id++;
            const auto d = slots.open(id, from, now);
            if (d.admitted()) flood.push_back({id, now + join_timeout});
            if (d.verdict == V::AdmitEvicting) {
                ++evictions;
                if (station.contains(d.evicted)) ++station_evicted;
            }
            // The station's ends join once their handshake and JOIN are through.
            std::erase_if(station_waiting, [&](const auto& w) {
                if (now - w.second < station_join_time) return false;
                slots.joined(w.first);
                return true;
            });
            if (now >= next_station) {
                next_station += ms(1000);
                const std::uint64_t sid = next_id++;
                station.insert(sid);
                if (slots.open(sid, "198.51.100.1", now).admitted()) {
                    ++station_in;
                    station_waiting.emplace_back(sid, now);
                } else {
                    ++station_refused;
                }
            }
            most_held = std::max(most_held, slots.total() - slots.held_by("198.51.100.1"));
        }
        // The flood's own share: all the cap lets it hold, or what the station leaves it.
        if (c.most_held < 4096) {
            EXPECT_EQ(most_held, c.most_held);
            EXPECT_EQ(evictions, 0);
        } else {
            EXPECT_GT(most_held, 4096u - 40);
            EXPECT_GT(evictions, 0);
        }
        EXPECT_EQ(station_evicted, 0);
        if (c.station_gets_in) {
            EXPECT_EQ(station_refused, 0);
            EXPECT_GT(station_in, 20);
        } else {
            EXPECT_GT(station_refused, 20);
        }
        // No address holds more than its cap of unjoined connections.
        for (int a = 0; a < c.addresses; ++a)
            ASSERT_LE(slots.unjoined_by("203.0.113." + std::to_string(a)), 96u);
    }
}

}  // namespace
}  // namespace vn
