// The pacer between an end's AUDIO and its listeners, stepped through time: what may go at once,
// what follows at real time, and what a backlog loses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "relay/core/listen_pacer.h"

namespace vn {
namespace {

using Clock = ListenPacer::Clock;
using ms = std::chrono::milliseconds;
using us = std::chrono::microseconds;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);
constexpr int kFrame = 960;  // 20 ms at 48 kHz

ListenPacer::Packet packet(std::uint32_t seq, int samples = kFrame, std::size_t bytes = 10,
                           std::int64_t restart = -1) {
    return {seq, samples, restart, std::vector<std::uint8_t>(bytes, 0x55)};
}

int pop_all(ListenPacer& p, Clock::time_point now, std::vector<std::uint32_t>* seqs = nullptr) {
    int n = 0;
    ListenPacer::Packet out;
    while (p.pop(now, out)) {
        ++n;
        if (seqs) seqs->push_back(out.seq);
    }
    return n;
}

TEST(ListenPacer, ABacklogGoesAsOneBurstThenAtRealTime) {
    // 500 ms of burst is 25 frames; after that a frame per 20 ms, one allowed to overdraw.
    ListenPacer p(ms(500), ms(10000), 1 << 20);
    for (std::uint32_t i = 0; i < 200; ++i)
        p.push(packet(i), T0);
    struct Step {
        int until_ms;  // asked every millisecond up to here
        int popped;    // in all, by then
    };
    const Step steps[] = {
        {0, 25},
        {1, 26},   // a millisecond's worth lets the next frame go, overdrawn
        {20, 26},  // and the frame's time pays the overdraft back first
        {21, 27},
        {1021, 77},  // a second later: 50 more frames, real time
        {1040, 77},
    };
    int popped = 0, at = 0;
    std::vector<std::uint32_t> seqs;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.until_ms);
        for (; at <= s.until_ms; ++at)
            popped += pop_all(p, T0 + ms(at), &seqs);
        EXPECT_EQ(popped, s.popped);
    }
    for (std::size_t i = 0; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], i) << "in order";
    EXPECT_EQ(p.dropped(), 0u);
}

TEST(ListenPacer, SilenceEarnsNoMoreThanTheBurst) {
    struct Case {
        int burst_ms;
        int idle_ms;
        int at_once;
    };
    const Case cases[] = {
        {500, 10000, 25},  // a long silence still earns only the burst
        {500, 200, 10},    // a short one earns what it lasted
        {100, 60000, 5},
        {0, 60000, 1},  // no burst at all still lets one frame through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.burst_ms);
        SCOPED_TRACE(c.idle_ms);
        ListenPacer p(ms(c.burst_ms), ms(60000), 1 << 20);
        // Drained at T0, then silence, then a backlog.
        p.push(packet(0, 48 * c.burst_ms + 1), T0);
        ASSERT_EQ(pop_all(p, T0), 1);
        const auto later = T0 + ms(c.idle_ms);
        for (std::uint32_t i = 1; i <= 100; ++i)
            p.push(packet(i), later);
        EXPECT_EQ(pop_all(p, later), c.at_once);
    }
}

// The server's timer waits for it: a pop then must succeed, and it must not be needlessly late.
TEST(ListenPacer, NextDueIsWhenAPopSucceedsAndNoLaterThanASampleAfter) {
    ListenPacer p(ms(100), ms(10000), 1 << 20);
    EXPECT_EQ(p.next_due(T0), Clock::time_point::max()) << "nothing queued";
    for (std::uint32_t i = 0; i < 30; ++i)
        p.push(packet(i), T0);
    EXPECT_EQ(p.next_due(T0), T0) << "tokens left";
    auto now = T0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        pop_all(p, now);
        const auto due = p.next_due(now);
        ASSERT_GT(due, now);
        ASSERT_LE(due, now + ms(20) + us(1)) << "a frame's time at most";
        ListenPacer::Packet out;
        // A sample lasts 20.8 us.
        EXPECT_FALSE(p.pop(due - us(22), out));
        EXPECT_TRUE(p.pop(due, out));
        now = due;
    }
}

TEST(ListenPacer, ABacklogPastItsBoundLosesItsOldestAndMarksTheBreak) {
    struct Case {
        const char* what;
        int queue_ms;
        std::size_t max_bytes;
        int packets, samples;
        std::size_t bytes;
        std::size_t kept;
    };
    const Case cases[] = {
        {"a second of frames is kept whole", 1000, 1 << 20, 50, kFrame, 10, 50},
        {"past a second the oldest go", 1000, 1 << 20, 80, kFrame, 10, 50},
        {"the byte bound holds before the time bound", 1000, 1000, 80, kFrame, 100, 10},
        {"one byte over drops one", 1000, 1000, 11, kFrame, 100, 10},
        {"a packet longer than the whole bound is still kept alone", 10, 1 << 20, 3, kFrame, 10,
         1},
        {"no queue at all keeps the newest", 0, 1 << 20, 5, kFrame, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No burst to spend: what is kept waits in the queue.
        ListenPacer p(ms(0), ms(c.queue_ms), c.max_bytes);
        ListenPacer::Packet first;
        p.push(packet(999, 48), T0);
        ASSERT_TRUE(p.pop(T0, first));
        for (int i = 0; i < c.packets; ++i)
            p.push(packet(static_cast<std::uint32_t>(i), c.samples, c.bytes), T0);
        const std::size_t dropped = static_cast<std::size_t>(c.packets) - c.kept;
        EXPECT_EQ(p.dropped(), dropped);
        const auto all = p.take_all();
        ASSERT_EQ(all.size(), c.kept);
        EXPECT_EQ(all.front().seq, dropped) << "the newest are kept, in order";
        EXPECT_EQ(all.back().seq, static_cast<std::uint32_t>(c.packets - 1));
        // After a loss the next packet starts over; the others are not touched.
        EXPECT_EQ(all.front().restart, dropped > 0 ? 0 : -1);
        for (std::size_t i = 1; i < all.size(); ++i)
            EXPECT_EQ(all[i].restart, -1);
        EXPECT_TRUE(p.empty());
        EXPECT_EQ(p.next_due(T0), Clock::time_point::max());
    }
}

TEST(ListenPacer, ARestartSurvivesTheDropsAndTheBreakReachesTheNextPop) {
    struct Case {
        const char* what;
        std::int64_t dropped_restart, kept_restart;
        std::int64_t popped_restart;
    };
    const Case cases[] = {
        {"a plain gap becomes a break", -1, -1, 0},
        {"another end's restart, dropped, still restarts the next", 4800, -1, 0},
        {"the kept packet's own restart stands", -1, 9600, 9600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListenPacer p(ms(500), ms(20), 1 << 20);  // room for one frame
        p.push(packet(1, kFrame, 10, c.dropped_restart), T0);
        p.push(packet(2, kFrame, 10, c.kept_restart), T0);
        ASSERT_EQ(p.dropped(), 1u);
        ListenPacer::Packet out;
        ASSERT_TRUE(p.pop(T0, out));
        EXPECT_EQ(out.seq, 2u);
        EXPECT_EQ(out.restart, c.popped_restart);
        // The break is told once.
        p.push(packet(3), T0);
        ASSERT_TRUE(p.pop(T0, out));
        EXPECT_EQ(out.restart, -1);
    }
}

}  // namespace
}  // namespace vn
