// The playout target against small deterministic paths: frames in with their arrival times,
// the target out. And the sender's bit rate against what the path carried.
#include "link/path_estimator.h"
#include "link/send_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace vn {
namespace {

// Arrival time (ms) of frame n, sent at 20 n ms.
using Path = std::function<double(std::uint32_t n)>;


// Runs frames 0 .. seconds·50 through the estimator in arrival order (order is kept on
// TCP), ticking every 20 ms, and records the target once a second.
std::vector<float> run(PathEstimator& est, const Path& path, int seconds,
                       float* max_target = nullptr) {
    std::vector<float> per_second;
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds) * 50;
    std::uint32_t n = 0;
    for (int tick = 0; tick < seconds * 50; ++tick) {
        const double now = tick * 20.0;
        while (n < frames && path(n) <= now) est.arrival(n, path(n)), ++n;
        est.tick(now);
        if (max_target) *max_target = std::max(*max_target, est.target_ms());
        if (tick % 50 == 49) per_second.push_back(est.target_ms());
    }
    return per_second;
}

// A small deterministic spread, 0 .. span ms.
double spread(std::uint32_t n, double span) {
    std::uint32_t x = n * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return span * static_cast<double>(x % 1000) / 1000.0;
}

TEST(PathEstimator, TargetCoversWhatThePathDoesAndComesBack) {
    struct Case {
        std::string name;
        Path path;
        int seconds;
        float min_peak, max_peak;  // the highest target seen
        int calm_from_s;           // the path is clean again from here (-1: never bad)
    };
    const auto stall = [](std::uint32_t n) {
        // 150 ms stalls every 2 s for the first 90 s; what was held arrives at the stall's end.
        const double sent = 20.0 * n;
        if (sent >= 90000.0) return sent;
        const double phase = std::fmod(sent, 2000.0);
        return phase >= 1000.0 && phase < 1150.0 ? sent - phase + 1150.0 : sent;
    };
    const auto jitter = [](std::uint32_t n) {
        // Each chunk delayed 0..100 ms, order kept, for the first 60 s.
        double t = 0.0;
        for (std::uint32_t k = n > 10 ? n - 10 : 0; k <= n; ++k)
            t = std::max(t, 20.0 * k + (20.0 * k < 60000.0 ? spread(k, 100.0) : 0.0));
        return t;
    };
    const Case cases[] = {
        {"clean, block phase wobble", [](std::uint32_t n) { return 20.0 * n + spread(n, 5.0); },
         120, 80.0f, 80.0f, -1},
        {"sender 200 ppm slow", [](std::uint32_t n) { return 20.0 * n * (1.0 + 200e-6); }, 600,
         80.0f, 80.0f, -1},
        {"150 ms stalls every 2 s", stall, 160, 165.0f, 200.0f, 90},
        {"jitter 0-100 ms", jitter, 120, 110.0f, 140.0f, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathEstimator est(80.0f);
        float peak = 0.0f;
        const std::vector<float> t = run(est, c.path, c.seconds, &peak);
        EXPECT_GE(peak, c.min_peak);
        EXPECT_LE(peak, c.max_peak);
        if (c.calm_from_s >= 0) {
            // Raised within a few seconds of the trouble starting, and held throughout it.
            for (int s = 5; s < c.calm_from_s; ++s)
                ASSERT_GE(t[static_cast<std::size_t>(s)], c.min_peak - 20.0f) << "second " << s;
            EXPECT_LE(t[static_cast<std::size_t>(c.calm_from_s + 40)], 80.0f + 30.0f)
                << "not back near the floor 40 s after the path calmed";
            EXPECT_EQ(t.back(), 80.0f);
            EXPECT_EQ(est.why(), PathEstimator::Why::Floor);
        }
    }
}

TEST(PathEstimator, ANewNumberingIsNotLateness) {
    PathEstimator est(60.0f);
    for (std::uint32_t n = 0; n < 1000; ++n)
        est.arrival(n, 20.0 * n);
    // The peer joined again: numbers restart at 0, 300 ms of nothing in between.
    for (std::uint32_t n = 0; n < 500; ++n)
        est.arrival(n, 20000.0 + 300.0 + 20.0 * n);
    EXPECT_EQ(est.target_ms(), 60.0f);
    EXPECT_LT(est.worst_late_ms(), 1.0f);
}

TEST(SendRate, StepsDownToWhatThePathCarriesAndBackUp) {
    struct Step {
        double t_s;
        bool behind;
        double kbit_carried;
        int expect_kbps;
    };
    struct Case {
        std::string name;
        int chosen;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a path that keeps up stays at the chosen rate", 128,
         {{1, false, 134, 128}, {30, false, 134, 128}}},
        {"squeezed to 64 kbit/s: one step to what fits, then time to drain", 128,
         {{1, true, 63, 40}, {2, true, 54, 40}, {3, false, 46, 40}}},
        {"never below 32 kbit/s", 128, {{1, true, 10, 32}, {4, true, 10, 32}}},
        {"back up a step after 10 s of keeping up, to the chosen rate at most", 64,
         {{1, true, 40, 32}, {5, false, 38, 32}, {11, false, 38, 48}, {21, false, 54, 64},
          {40, false, 70, 64}}},
        {"a step up that fails waits twice as long for the next", 128,
         {{1, true, 63, 40}, {11, false, 46, 56}, {12, true, 63, 40}, {22, false, 46, 40},
          {32, false, 46, 56}}},
        {"the fallback codec cannot step", 0, {{1, true, 10, 0}, {20, false, 100, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRate r(c.chosen);
        for (const Step& s : c.steps) {
            EXPECT_EQ(r.update(s.t_s, s.behind, s.kbit_carried * 1000.0 / 8.0, 1.0), s.expect_kbps)
                << "at " << s.t_s << " s";
        }
    }
}

}  // namespace
}  // namespace vn
