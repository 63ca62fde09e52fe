// What the far end reports of the audio it receives, for arrival patterns of real paths.
#include "link/report_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vn {
namespace {

constexpr std::size_t kWire = 4 + 11 + 335;  // a 128 kbit/s frame with its header and prefix

struct Sent {
    double t_ms;
    Report r;
};

// Frames numbered from `first`, frame i arriving at arrive(i); the reports made on the way.
std::vector<Sent> run(ReportMaker& m, int frames, const std::function<double(int)>& arrive,
                      std::uint32_t first = 0, const std::function<bool(int)>& skip = {}) {
    std::vector<Sent> out;
    for (int i = 0; i < frames; ++i) {
        if (skip && skip(i)) continue;
        const double t = arrive(i);
        if (auto r = m.on_audio(first + static_cast<std::uint32_t>(i), kWire, t)) out.push_back({t, *r});
    }
    return out;
}

int count_flag(const std::vector<Sent>& v, std::uint8_t flag, double from_ms = 0, double to_ms = 1e18) {
    int n = 0;
    for (const Sent& s : v)
        if (s.t_ms >= from_ms && s.t_ms < to_ms && (s.r.flags & flag)) ++n;
    return n;
}

TEST(ReportMaker, ACalmPathIsReportedOnceASecondWithWhatArrives) {
    ReportMaker m;
    const auto v = run(m, 1500, [](int i) { return 1000.0 + 20.0 * i + 3.0 * (i % 3); });
    ASSERT_GE(v.size(), 28u);
    ASSERT_LE(v.size(), 31u);
    for (const Sent& s : v) {
        EXPECT_EQ(s.r.from, Report::From::FarEnd);
        EXPECT_EQ(s.r.flags, 0);
        EXPECT_LE(s.r.queue_ms, 5);
        EXPECT_EQ(s.r.lost, 0);
        EXPECT_NEAR(s.r.window_ms, 1000, 1);
        EXPECT_NEAR(s.r.packets, 50, 1);
        // 350 bytes 50 times a second.
        EXPECT_NEAR(s.r.arrival_kbps, 140, 3);
    }
}

TEST(ReportMaker, AQueueIsSeenWithinThreeSlotsAndReportedFourTimesASecond) {
    // 128 kbit/s into 64: each frame takes 40 ms to cross, from frame 100 on (t = 2 s).
    ReportMaker m;
    const auto arrive = [](int i) { return i < 100 ? 20.0 * i : 2000.0 + 40.0 * (i - 100); };
    const auto v = run(m, 200, arrive);
    double first_queue = -1;
    for (const Sent& s : v)
        if (s.r.queue() && first_queue < 0) first_queue = s.t_ms;
    ASSERT_GT(first_queue, 0) << "no queue reported";
    EXPECT_LE(first_queue, 2000.0 + 3 * ReportMaker::kSlotMs + 20.0);
    EXPECT_EQ(count_flag(v, Report::kQueue, 0, 2000), 0);
    // From then on every slot: four a second, each with the queue it sees and the rate that
    // arrives (half the calm one).
    EXPECT_GE(count_flag(v, Report::kQueue, first_queue, 6000), 13);
    const Sent& last = v.back();
    EXPECT_TRUE(last.r.queue());
    EXPECT_NEAR(last.r.arrival_kbps, 70, 3);
    EXPECT_GT(last.r.queue_ms, 1500);
}

TEST(ReportMaker, AQueueFillingFastIsReportedWithinAFewFramesWithWhatThePathCarries) {
    // 350-byte frames every 20 ms into a narrow path from t = 2 s on: each takes
    // 350 × 8 / kbps ms to cross it.
    const struct {
        int kbps;
        double within_ms;
    } cases[] = {{64, 250}, {24, 700}, {96, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbit/s");
        const double cross = 350.0 * 8.0 / c.kbps;
        ReportMaker m;
        double free = 0;
        const auto v = run(m, 200, [&](int i) {
            if (i < 100) return (free = 20.0 * i);
            return (free = std::max(free, 20.0 * i) + cross);
        });
        const auto q = std::find_if(v.begin(), v.end(), [](const Sent& s) { return s.r.queue(); });
        ASSERT_NE(q, v.end());
        EXPECT_LE(q->t_ms - 2000.0, c.within_ms);
        EXPECT_NEAR(q->r.arrival_kbps, c.kbps, c.kbps * 0.15) << "what the path carries";
    }
}

TEST(ReportMaker, AStandingQueueStaysAQueueAndADrainingOneSaysSo) {
    ReportMaker m;
    // Builds to 600 ms over 3 s, stands for 3 s, then drains at 100 ms a second.
    const auto late = [](int i) {
        const double t = 20.0 * i;
        if (t < 2000) return 0.0;
        if (t < 5000) return (t - 2000) * 0.2;
        if (t < 8000) return 600.0;
        return std::max(0.0, 600.0 - (t - 8000) * 0.1);
    };
    const auto v = run(m, 800, [&](int i) { return 20.0 * i + late(i); });
    EXPECT_GE(count_flag(v, Report::kQueue, 5300, 8000), 9) << "a standing queue is a queue";
    EXPECT_EQ(count_flag(v, Report::kDraining, 5300, 8000), 0);
    EXPECT_GE(count_flag(v, Report::kDraining, 8600, 13500), 15);
    EXPECT_EQ(count_flag(v, Report::kQueue, 8600, 13500), 0);
    // Once drained: calm again, and the change is reported at once.
    EXPECT_EQ(count_flag(v, Report::kQueue | Report::kDraining, 14500, 16000), 0);
}

TEST(ReportMaker, StallsJitterAndASlowClockAreNoQueue) {
    const struct {
        const char* name;
        std::function<double(int)> arrive;
    } cases[] = {
        // Held for 2 s, then released at once: the backlog arrives in a burst, the newest frames
        // on time.
        {"a 2 s stall", [](int i) { return (i >= 100 && i < 200) ? 4000.0 + 0.1 * i : 20.0 * i; }},
        {"stalls of 300 ms every 2 s",
         [](int i) {
             const int phase = i % 100;
             return phase < 15 ? 20.0 * (i - phase) + 300.0 + 0.1 * phase : 20.0 * i;
         }},
        // Each chunk held 0..100 ms but never released before the one ahead of it: a path's
        // jitter behind TCP's order, whose lateness comes in runs.
        {"jitter of up to 100 ms, in order",
         [](int i) {
             static std::mt19937 rng(11);
             static double last = 0;
             last = std::max(last, 20.0 * i + static_cast<double>(rng() % 101));
             return last;
         }},
        {"jitter of up to 120 ms",
         [](int i) {
             static std::mt19937 rng(7);
             return 20.0 * i + static_cast<double>(rng() % 120);
         }},
        {"a sender whose clock runs 1000 ppm slow", [](int i) { return 20.02 * i; }},
    };
    for (const auto& c : cases) {
        ReportMaker m;
        const auto v = run(m, 30000, c.arrive);
        EXPECT_EQ(count_flag(v, Report::kQueue), 0) << c.name;
    }
}

TEST(ReportMaker, MissingNumbersAreReportedAtOnceAndANewNumberingStartsAfresh) {
    ReportMaker m;
    // Numbers 300..302 and 600..609 never come.
    const auto v = run(m, 1000, [](int i) { return 20.0 * i; }, 4294967000u,
                       [](int i) { return (i >= 300 && i < 303) || (i >= 600 && i < 610); });
    std::uint32_t lost = 0;
    std::vector<double> when;
    for (const Sent& s : v) {
        lost += s.r.lost;
        if (s.r.lost > 0) when.push_back(s.t_ms);
    }
    // At the end of the slot the gap was seen in, not up to a second later.
    ASSERT_EQ(when.size(), 2u);
    EXPECT_LE(when[0], 20.0 * 303 + ReportMaker::kSlotMs + 20.0);
    EXPECT_LE(when[1], 20.0 * 610 + ReportMaker::kSlotMs + 20.0);
    EXPECT_EQ(lost, 13u) << "counted across the wrap of the numbering";

    // The sender starts over at 0 while we were at 1000: no loss, no queue, and the path is
    // judged from its new numbers on.
    const auto w = run(m, 500, [](int i) { return 30000.0 + 20.0 * i; });
    for (const Sent& s : w) {
        EXPECT_EQ(s.r.lost, 0);
        EXPECT_EQ(s.r.flags, 0);
    }
}

}  // namespace
}  // namespace vn
