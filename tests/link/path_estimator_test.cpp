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

// A path narrower than what is sent queues: every frame comes later, steadily. That is
// delay, played later, not jitter: the target must not be held up by it for the whole window,
// while a stall or jitter on top of the queue is still covered.
TEST(PathEstimator, AQueueIsDelayNotJitter) {
    struct Point {
        double s, delay_ms;
    };
    struct Case {
        std::string name;
        std::vector<Point> queue;  // the path's added delay by when a frame is sent
        double jitter_ms;          // on top of the queue until it drains
        float max_target_in_queue;
    };
    // Within a second a ramp spreads the frames as far as it climbs, and a second is judged
    // once it is over: the target may cover that much while the queue builds.
    const Case cases[] = {
        {"built up over 12 s", {{10, 0}, {22, 480}, {32, 480}, {34, 0}}, 0.0, 150.0f},
        {"built up over 12 s, with 0-100 ms of jitter", {{10, 0}, {22, 480}, {32, 480}, {34, 0}},
         100.0, 250.0f},
        {"built up in a second, then the sender dropped most of it",
         {{10, 0}, {11, 520}, {11.5, 150}, {32, 150}, {34, 0}}, 0.0, 150.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Point>& q = c.queue;
        const auto queue = [&q](double sent) {
            const double s = sent / 1000.0;
            for (std::size_t i = 1; i < q.size(); ++i) {
                if (s < q[i].s) {
                    if (s < q[i - 1].s) return 0.0;
                    const double f = (s - q[i - 1].s) / (q[i].s - q[i - 1].s);
                    return q[i - 1].delay_ms + f * (q[i].delay_ms - q[i - 1].delay_ms);
                }
            }
            return 0.0;
        };
        const double jit = c.jitter_ms;
        const double drained_s = q.back().s;
        const Path path = [&](std::uint32_t n) {
            double t = 0.0;
            for (std::uint32_t k = n > 10 ? n - 10 : 0; k <= n; ++k) {
                const double sent = 20.0 * k;
                t = std::max(t, sent + queue(sent) +
                                    (sent < drained_s * 1000.0 ? spread(k, jit) : 0.0));
            }
            return t;
        };
        PathEstimator est(80.0f);
        const std::vector<float> t = run(est, path, 120);
        // While the delay holds, from 4 s after it began to.
        float peak_in_queue = 0.0f;
        for (std::size_t i = 1; i < q.size(); ++i) {
            if (q[i].delay_ms != q[i - 1].delay_ms) continue;
            for (int s = static_cast<int>(q[i - 1].s) + 4; s < static_cast<int>(q[i].s); ++s)
                peak_in_queue = std::max(peak_in_queue, t[static_cast<std::size_t>(s)]);
            break;
        }
        EXPECT_LE(peak_in_queue, c.max_target_in_queue) << "the queue was taken for jitter";
        EXPECT_GE(est.queued_ms(), 140.0) << "the queue was not seen";
        if (jit > 0.0) {
            EXPECT_GE(t[30], jit + 10.0f) << "the jitter on top is not covered";
        } else {
            EXPECT_LE(t[static_cast<std::size_t>(drained_s) + 15], 80.0f + 30.0f)
                << "not back near the floor 15 s after it drained";
        }
        EXPECT_EQ(t.back(), 80.0f);
    }
}

// A sender's probe of a higher rate fills a narrow path's queue in a couple of seconds; the
// sender steps down and the queue drains. The queue keeps growing after its first whole second
// was judged, and that lateness, above the moved baseline, must not hold the target up for the
// window once the queue has drained; a stall or jitter that goes on is still covered.
TEST(PathEstimator, AProbesQueueThatDrainsIsForgotten) {
    struct Point {
        double s, delay_ms;
    };
    struct Case {
        std::string name;
        std::vector<Point> queue;  // the path's added delay by send time, linear in between
        double burst_ms;     // while it fills: held, then released at once, every 2 × this
        double jitter_to_s;  // 0-100 ms of jitter from the drain until then (0: none)
        double stall_to_s;   // 150 ms stalls every 2 s from the drain until then (0: none)
        float min_peak = 300.0f;  // the target must have covered at least this
    };
    const Case cases[] = {
        {"filled over 2 s, drained over 3 s", {{15, 0}, {17, 750}, {20, 0}}, 0, 0, 0},
        {"filled over 3 s, drained over 2 s", {{15, 0}, {18, 600}, {20, 0}}, 0, 0, 0},
        {"filled to 900 ms in 1.5 s, drained over 3 s", {{15.5, 0}, {17, 900}, {20, 0}}, 0, 0, 0},
        {"filled in bursts (the socket's window opening and closing)",
         {{15, 0}, {17, 750}, {20, 0}}, 150, 0, 0},
        {"a probe late in a long squeeze", {{2, 0}, {3, 300}, {15, 300}, {17, 1000}, {20, 0}}, 0,
         0, 0},
        {"drained, with jitter going on after it", {{15, 0}, {17, 750}, {20, 0}}, 0, 60, 0},
        {"drained, with stalls going on after it", {{15, 0}, {17, 750}, {20, 0}}, 0, 0, 60},
        // Too short to leave a whole second late: known by its rise, frame after frame.
        {"filled in 0.6 s, drained in 0.6 s", {{15.3, 0}, {15.9, 200}, {16.5, 0}}, 0, 0, 0, 180},
        {"filled in 0.5 s, drained in 1 s, across a second's edge",
         {{15.7, 0}, {16.2, 250}, {17.2, 0}}, 0, 0, 0, 230},
        {"a short probe late in a long squeeze", {{2, 0}, {3, 300}, {15, 300}, {15.6, 500}, {16.2, 0}},
         0, 0, 0, 180},
        {"a short one, with jitter going on after it", {{15.3, 0}, {15.9, 200}, {16.5, 0}}, 0, 60,
         0, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Point>& q = c.queue;
        const double drained_s = q.back().s;
        const auto raw = [&c, &q, drained_s](std::uint32_t k) {
            const double sent = 20.0 * k;
            const double s = sent / 1000.0;
            double t = sent;
            for (std::size_t i = 1; i < q.size(); ++i) {
                if (s >= q[i - 1].s && s < q[i].s) {
                    const double f = (s - q[i - 1].s) / (q[i].s - q[i - 1].s);
                    t += q[i - 1].delay_ms + f * (q[i].delay_ms - q[i - 1].delay_ms);
                    const double phase = std::fmod(sent, 2.0 * c.burst_ms);
                    if (q[i].delay_ms > q[i - 1].delay_ms && c.burst_ms > 0.0 && phase < c.burst_ms)
                        t += c.burst_ms - phase;
                }
            }
            if (s >= drained_s && s < c.jitter_to_s) t += spread(k, 100.0);
            if (s >= drained_s && s < c.stall_to_s) {
                const double phase = std::fmod(sent, 2000.0);
                if (phase >= 1000.0 && phase < 1150.0) t += 1150.0 - phase;
            }
            return t;
        };
        const Path path = [&raw](std::uint32_t n) {
            double t = 0.0;
            for (std::uint32_t k = n > 10 ? n - 10 : 0; k <= n; ++k) t = std::max(t, raw(k));
            return t;
        };
        PathEstimator est(80.0f);
        float peak = 0.0f;
        const std::vector<float> t = run(est, path, 90, &peak);
        EXPECT_GE(peak, c.min_peak) << "the queue building up was not covered";
        const auto drained = static_cast<std::size_t>(drained_s);
        if (c.jitter_to_s > 0.0) {
            for (std::size_t s = drained + 3; s < static_cast<std::size_t>(c.jitter_to_s); ++s)
                ASSERT_GE(t[s], 110.0f) << "the jitter after the queue is not covered, second " << s;
            EXPECT_LE(t[drained + 3], 140.0f) << "the queue is still held for jitter";
        } else if (c.stall_to_s > 0.0) {
            for (std::size_t s = drained + 3; s < static_cast<std::size_t>(c.stall_to_s); ++s)
                ASSERT_GE(t[s], 150.0f) << "the stalls after the queue are not covered, second " << s;
            EXPECT_LE(t[drained + 3], 200.0f) << "the queue is still held for stalls";
        } else {
            EXPECT_LE(t[drained + 2], 80.0f + 20.0f) << "held up 2 s after the queue drained";
        }
        EXPECT_EQ(t.back(), 80.0f);
    }
}

// A sender's slow clock makes every frame a little later than the one before, like a queue,
// but far more slowly: it must not be taken for one, or a late frame's cover would be
// forgotten as if a queue had drained.
TEST(PathEstimator, ASlowSenderClockIsNoQueue) {
    PathEstimator est(80.0f);
    const Path path = [](std::uint32_t n) {
        const double t = 20.0 * n * (1.0 + 200e-6);
        // Clean for 250 s (the offsets 50 ms up by then), then one frame 70 ms late every 5 s.
        return n >= 12500 && n % 250 == 0 ? t + 70.0 : t;
    };
    PathEstimator clean(80.0f);
    run(clean, path, 250);
    EXPECT_FALSE(clean.rising()) << "a clock 200 ppm slow taken for a queue";
    const std::vector<float> t = run(est, path, 420);
    float lowest = 1e9f;
    for (std::size_t s = 260; s < t.size(); ++s) lowest = std::min(lowest, t[s]);
    EXPECT_GE(lowest, 85.0f) << "the late frames' cover was dropped";
}

// As run(), with the buffer the target sets standing in for the playout: in the worst block
// phase a gap between arrivals longer than the target less 10 ms runs it dry (a frame late by
// the target less 30 ms), and the estimator is told before the frame that ends the gap.
// Returns the number of times it ran dry from `count_from_s` on.
int run_dry(PathEstimator& est, const Path& path, int seconds, std::vector<float>& per_second,
            int count_from_s = 0) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds) * 50;
    std::uint32_t n = 0;
    int dry = 0;
    double last = -1.0;
    for (int tick = 0; tick < seconds * 50; ++tick) {
        const double now = tick * 20.0;
        while (n < frames && path(n) <= now) {
            const double t = path(n);
            if (last >= 0.0 && t - last > est.target_ms() - 10.0) {
                est.ran_dry();
                if (t >= count_from_s * 1000.0) ++dry;
            }
            est.arrival(n, t);
            last = t;
            ++n;
        }
        est.tick(now);
        if (tick % 50 == 49) per_second.push_back(est.target_ms());
    }
    return dry;
}

// Lost segments on a real path: each one resent 60-100 ms late (about a round trip and a frame
// or two), with what follows held until it is in, about one every 2 s while `to_s` lasts.
double lossy(std::uint32_t n, double to_s, double late_from = 60.0, double late_span = 40.0) {
    double t = 20.0 * n + spread(n * 7u + 1u, 3.0);
    for (std::uint32_t k = n > 6 ? n - 6 : 0; k <= n; ++k) {
        const double sent = 20.0 * k;
        if (sent < 10000.0 || sent >= to_s * 1000.0) continue;
        if (spread(k * 31u + 5u, 1000.0) < 10.0)
            t = std::max(t, sent + late_from + spread(k, late_span));
    }
    return t;
}

// A path that loses segments keeps showing how late a resent one comes: the target keeps
// covering that, with room for where our blocks fall, for as long as the losses go on, rather
// than sinking between the worst ones until the next gets past it. Stalls, jitter, an outage
// and a queue recover as before: the cover is let go once such holes stop, an outage at the cap
// and a queue are not kept at all, and a clean path is left at its floor.
TEST(PathEstimator, HolesThatRanTheBufferDryStayCoveredWhileTheyGoOn) {
    struct Case {
        std::string name;
        Path path;
        int seconds;
        int trouble_to_s;  // the path is clean from here
        int max_dry;       // times the buffer may run dry from 20 s on
        float min_target;  // held from 20 s to the end of the trouble
        float max_target;  // never above, at any time
        int floor_by_s;    // back at the floor by then
    };
    const auto stall = [](std::uint32_t n) {
        const double sent = 20.0 * n;
        if (sent >= 90000.0) return sent;
        const double phase = std::fmod(sent, 2000.0);
        return phase >= 1000.0 && phase < 1150.0 ? sent - phase + 1150.0 : sent;
    };
    const auto jitter = [](std::uint32_t n) {
        double t = 0.0;
        for (std::uint32_t k = n > 10 ? n - 10 : 0; k <= n; ++k)
            t = std::max(t, 20.0 * k + (20.0 * k < 60000.0 ? spread(k, 100.0) : 0.0));
        return t;
    };
    const Case cases[] = {
        {"1 % loss, resent 60-100 ms late", [](std::uint32_t n) { return lossy(n, 130.0); }, 200,
         130, 0, 110.0f, 160.0f, 130 + 10 + 20 + 8},
        {"1 % loss, resent 150-250 ms late (a longer round trip)",
         [](std::uint32_t n) { return lossy(n, 130.0, 150.0, 100.0); }, 200, 130, 1, 230.0f,
         300.0f, 130 + 10 + 20 + 16},
        // As their own tests: within 30 ms of the floor 30 s after the last stall.
        {"150 ms stalls every 2 s", stall, 160, 90, 0, 170.0f, 200.0f, 90 + 30},
        {"jitter 0-100 ms", jitter, 120, 60, 2, 110.0f, 150.0f, 60 + 30},
        // Outages are not kept: a second one is as far off as the first.
        {"a 2 s outage every 20 s",
         [](std::uint32_t n) {
             const double sent = 20.0 * n;
             const double phase = std::fmod(sent, 20000.0);
             return sent < 100000.0 && phase >= 10000.0 && phase < 12000.0 ? sent - phase + 12000.0
                                                                           : sent;
         },
         160, 100, 5, 80.0f, PathEstimator::kMaxMs, 100 + 40},
        {"clean, block phase wobble", [](std::uint32_t n) { return 20.0 * n + spread(n, 5.0); }, 60,
         0, 0, 80.0f, 80.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathEstimator est(80.0f);
        std::vector<float> t;
        const int dry = run_dry(est, c.path, c.seconds, t, 20);
        EXPECT_LE(dry, c.max_dry) << "holes got past the target";
        for (int s = 20; s < c.trouble_to_s; ++s)
            ASSERT_GE(t[static_cast<std::size_t>(s)], c.min_target)
                << "the cover sank, second " << s;
        EXPECT_LE(*std::max_element(t.begin(), t.end()), c.max_target);
        for (std::size_t s = static_cast<std::size_t>(c.floor_by_s); s < t.size(); ++s)
            ASSERT_LE(t[s], 80.0f + 30.0f) << "not let go once the path calmed, second " << s;
        EXPECT_EQ(t.back(), 80.0f);
        EXPECT_EQ(est.hole_ms(), 0.0f);
    }
}

// A path that queues runs the buffer dry as it builds up and drains; that is delay, and the
// holes it leaves are not kept.
TEST(PathEstimator, AQueuesDryHolesAreNotKept) {
    const Path path = [](std::uint32_t n) {
        // Builds up 480 ms over 12 s from 10 s, held to 32 s, drained by 34 s; each frame's
        // arrival at most the one before it plus what the queue adds, order kept.
        const double sent = 20.0 * n, s = sent / 1000.0;
        double q = 0.0;
        if (s >= 10 && s < 22) q = 40.0 * (s - 10);
        else if (s >= 22 && s < 32) q = 480.0;
        else if (s >= 32 && s < 34) q = 480.0 * (34 - s) / 2;
        return sent + q;
    };
    PathEstimator est(80.0f);
    std::vector<float> t;
    run_dry(est, path, 80, t);
    EXPECT_EQ(est.hole_ms(), 0.0f);
    EXPECT_LE(t[34 + 15], 80.0f + 30.0f) << "not back near the floor 15 s after the queue drained";
    EXPECT_EQ(t.back(), 80.0f);
}

// The playout makes its estimator once and sets the floor of the buffer it is given: a buffer
// shallower than the default starts at its own floor, not above it, falling.
TEST(PathEstimator, AShallowBufferStartsAtItsFloor) {
    PathEstimator est;
    est.reset();
    est.set_floor(40.0f);
    EXPECT_EQ(est.target_ms(), 40.0f);
    std::vector<float> t;
    // A loopback: a few ms of wobble, now and then 15 ms (a busy machine), which a 40 ms buffer
    // does not always cover; that is no hole in the path, and it gets no margin.
    const Path path = [](std::uint32_t n) {
        return 20.0 * n + spread(n, 5.0) + (n % 97 == 0 ? 15.0 : 0.0);
    };
    EXPECT_GT(run_dry(est, path, 30, t), 0) << "the fixture never ran the buffer dry";
    for (const float v : t) ASSERT_EQ(v, 40.0f);
    // A deeper one set later is a floor the target rises to at once.
    est.set_floor(120.0f);
    EXPECT_EQ(est.target_ms(), 120.0f);
}

// A hole of seconds (the relay stopped) is a loss, not jitter: the target stops at its cap
// and falls back from there, not from the length of the hole.
TEST(PathEstimator, ALongHoleIsCappedAndAnOutageIsNotCovered) {
    // A hole from 10 s on, what it held arriving at its end at once.
    const struct {
        const char* name;
        double hole_ms;
        float peak;
    } cases[] = {
        {"a 600 ms hole: covered up to the cap", 600.0, PathEstimator::kMaxMs},
        // The relay stalled: no target covers it, and its backlog is playout's to cut.
        {"a 2 s outage: its release raises nothing", 2000.0, 80.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathEstimator est(80.0f);
        const Path path = [&](std::uint32_t n) {
            const double sent = 20.0 * n;
            return sent >= 10000.0 && sent < 10000.0 + c.hole_ms ? 10000.0 + c.hole_ms : sent;
        };
        float peak = 0.0f;
        const std::vector<float> t = run(est, path, 90, &peak);
        EXPECT_EQ(peak, c.peak);
        EXPECT_LE(t[12 + 40], 80.0f + 30.0f) << "not back near the floor 40 s after the hole";
        EXPECT_EQ(t.back(), 80.0f);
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
        {"squeezed to 64 kbit/s: below what fits, so that the queue drains; then time to drain",
         128, {{1, true, 63, 40}, {2, true, 54, 40}, {3, false, 46, 40}}},
        {"never below 32 kbit/s", 128, {{1, true, 10, 32}, {4, true, 10, 32}}},
        {"up to what fitted after 3 s, past it after 10 s more; once two steps past it held 6 s "
         "each (a narrow path's queue takes seconds to fill) the path has room and the steps "
         "double, to the chosen rate at most",
         128,
         {{1, true, 63, 40}, {3.5, false, 46, 40}, {4, false, 46, 48}, {13.5, false, 54, 48},
          {14, false, 54, 72}, {16, false, 78, 72}, {19.5, false, 78, 72}, {20, false, 78, 104},
          {25.5, false, 110, 104}, {26, false, 110, 128}, {40, false, 134, 128}}},
        {"a probe that fails waits twice as long for the next, each time", 128,
         {{1, true, 63, 40}, {4, false, 46, 48}, {14, false, 54, 72}, {15, true, 63, 40},
          {18, false, 46, 48}, {37.5, false, 54, 48}, {38, false, 54, 72}, {39, true, 63, 40},
          {42, false, 46, 48}, {81.5, false, 54, 48}, {82, false, 54, 72},
          // it held, and the step after it: the path is wide again
          {84, false, 78, 72}, {88, false, 78, 104}, {94, false, 110, 128}}},
        {"a probe that fills the path's queue and falls behind 5 s later failed all the same",
         128,
         {{1, true, 63, 40}, {4, false, 46, 48}, {14, false, 54, 72}, {19, true, 63, 40},
          {22, false, 46, 48}, {41.5, false, 54, 48}, {42, false, 54, 72}}},
        {"an outage carries nothing and teaches no ceiling: the chosen rate again 8 s later", 128,
         {{1, true, 0, 32}, {2, true, 0, 32}, {4.5, false, 40, 32}, {5, false, 40, 48},
          {7, false, 54, 96}, {9, false, 100, 128}}},
        {"a squeezed path's moment of carrying next to nothing keeps what was learnt, and the "
         "narrowest reading stands",
         128,
         {{1, true, 63, 40}, {3.5, true, 10, 32}, {6.5, false, 40, 48}, {8.5, false, 46, 48},
          // a wider reading (the socket's buffers taking a burst) does not raise it
          {9, true, 90, 32}, {12, false, 46, 48}, {31.5, false, 54, 48}, {32, false, 54, 72}}},
        {"probes wait at most 40 s on a path that stays narrow, and forget once the chosen "
         "rate held 30 s",
         128,
         {{1, true, 63, 40},    {4, false, 46, 48},     {14, false, 54, 72},    {15, true, 63, 40},
          {18, false, 46, 48},  {38, false, 54, 72},    {39, true, 63, 40},     {42, false, 46, 48},
          {82, false, 54, 72},  {83, true, 63, 40},     {86, false, 46, 48},    {125.5, false, 54, 48},
          {126, false, 54, 72}, {128, false, 78, 72},   {132, false, 78, 104},  {138, false, 110, 128},
          {169, false, 134, 128}, {170, true, 63, 40},  {173, false, 46, 48},   {183, false, 54, 72}}},
        {"the ceiling is what the path carried, to the nearest step: a probe past it fails on "
         "the same path rather than holding and doubling into it",
         128, {{1, true, 59.8, 40}, {4, false, 46, 48}, {13.5, false, 54, 48}, {14, false, 54, 72}}},
        {"a probe that held only found the room the measurement left: the next step holds as "
         "long before the steps double, and falling behind there counts as a failed probe",
         128,
         {{1, true, 45, 32}, {4, false, 38, 32}, {11, false, 38, 48}, {17, false, 54, 72},
          {19, true, 63, 40}, {22, false, 46, 48}, {41.5, false, 54, 48}, {42, false, 54, 72}}},
        {"a narrow path read low at its start is no outage: it teaches the least rate as its "
         "ceiling, and the climb past it is probed, not doubled",
         128, {{1, true, 30, 32}, {4, false, 38, 32}, {6, false, 38, 32}, {11, false, 38, 48},
               {13, false, 54, 48}, {17, false, 54, 72}}},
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
