// The sender's steps on the far end's and the relay's reports, beside its own socket's signal.
#include "link/send_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn {
namespace {

Report far(std::uint8_t flags, int arrival_kbps, int queue_ms) {
    Report r;
    r.from = Report::From::FarEnd;
    r.flags = flags;
    r.window_ms = 250;
    r.arrival_kbps = static_cast<std::uint16_t>(arrival_kbps);
    r.queue_ms = static_cast<std::uint16_t>(queue_ms);
    return r;
}

Report relay(int written_kbps, int dropped) {
    Report r;
    r.from = Report::From::Relay;
    r.window_ms = 250;
    r.arrival_kbps = static_cast<std::uint16_t>(written_kbps);
    r.lost = static_cast<std::uint16_t>(dropped);
    return r;
}

constexpr std::uint8_t Q = Report::kQueue;
constexpr std::uint8_t D = Report::kDraining;

struct Step {
    double t_s;
    enum { Report_, Calm } what;
    Report report;
    int expect_kbps;
    RateWhy expect_why;
};

Step on(double t, Report r, int kbps, RateWhy why) {
    return {t, Step::Report_, r, kbps, why};
}
// The transmit thread's half-second judgement of its own socket: keeping up.
Step calm(double t, int kbps, RateWhy why) {
    return {t, Step::Calm, {}, kbps, why};
}

TEST(SendRateReports, StepsDownAtOnceHoldsWhileTheQueueDrainsAndClimbsBack) {
    using W = RateWhy;
    const struct {
        std::string name;
        int chosen;
        std::vector<Step> steps;
    } cases[] = {
        {"a queue the far end sees: at once below what arrives, and again a second later if it "
         "is still there",
         128,
         {on(1.0, far(Q, 64, 120), 40, W::FarQueue), on(1.25, far(Q, 64, 200), 40, W::FarQueue),
          on(2.1, far(Q, 44, 260), 24, W::FarQueue), on(3.2, far(Q, 30, 300), 16, W::FarQueue),
          on(4.3, far(Q, 10, 300), 16, W::FarQueue)}},
        {"draining or still queued holds the climb; calm reports let it climb to what fitted",
         128,
         {on(1.0, far(Q, 64, 300), 40, W::FarQueue), on(2.0, far(D, 46, 200), 40, W::FarQueue),
          calm(4.5, 40, W::FarQueue), on(5.0, far(0, 46, 45), 40, W::FarQueue),
          calm(7.0, 40, W::FarQueue), on(7.5, far(0, 46, 5), 40, W::FarQueue),
          // 3 s after the change and the hold gone: up to what fitted (64 × 0.9 − 6 → 48)
          calm(7.6, 48, W::Climbing), calm(9.6, 48, W::Climbing),
          // past it only after a longer calm
          calm(17.0, 48, W::Climbing), calm(17.7, 72, W::Climbing)}},
        {"a probe the far end sees queueing fails at once and the next one waits twice as long",
         128,
         {on(1.0, far(Q, 64, 300), 40, W::FarQueue), on(2.0, far(0, 46, 5), 40, W::FarQueue),
          calm(4.0, 48, W::Climbing), calm(14.0, 72, W::Climbing),
          on(14.6, far(Q, 64, 60), 40, W::FarQueue), on(15.0, far(0, 46, 10), 40, W::FarQueue),
          calm(17.6, 48, W::Climbing), calm(28.0, 48, W::Climbing),
          calm(37.7, 72, W::Climbing)}},
        {"the relay dropping for the far end steps down like a queue, below what it could write",
         128,
         {on(1.0, relay(90, 12), 64, W::RelayDropped), on(1.5, relay(90, 5), 64, W::RelayDropped),
          on(2.1, relay(60, 8), 40, W::RelayDropped),
          // a report from the relay without a drop says nothing
          on(3.0, relay(60, 0), 40, W::RelayDropped)}},
        {"a report of a calm path changes nothing at the chosen rate", 128,
         {on(1.0, far(0, 140, 0), 128, W::Chosen), calm(5.0, 128, W::Chosen)}},
        {"a far end that stops reporting holds nothing for long", 128,
         {on(1.0, far(Q, 64, 300), 40, W::FarQueue), on(1.5, far(D, 46, 250), 40, W::FarQueue),
          calm(4.4, 40, W::FarQueue), calm(4.6, 48, W::Climbing)}},
        {"the fallback codec cannot step", 0, {on(1.0, far(Q, 10, 500), 0, W::Chosen)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendRate r(c.chosen);
        for (const Step& s : c.steps) {
            const int kbps = s.what == Step::Report_ ? r.on_report(s.t_s, s.report)
                                                     : r.update(s.t_s, false, 0.0, 0.5);
            EXPECT_EQ(kbps, s.expect_kbps) << "at " << s.t_s << " s";
            EXPECT_EQ(rate_why_name(r.why()), std::string(rate_why_name(s.expect_why)))
                << "at " << s.t_s << " s";
        }
    }
}

TEST(SendRateReports, AQueueWhileEverythingArrivesIsTheFarEndsSlowClock) {
    // A far end whose sound card runs 8 % slow sees our frames later and later, but all of
    // them arrive, at the rate we send: no narrow path to step down for.
    SendRate r(128);
    EXPECT_EQ(r.on_report(1.0, far(Q, 124, 300), 134.0), 128);
    EXPECT_EQ(r.why(), RateWhy::Chosen);
    // Behind a narrow path much less arrives than is sent.
    EXPECT_EQ(r.on_report(2.0, far(Q, 64, 300), 134.0), 40);
    // The relay's drops are drops, whatever arrives.
    SendRate q(128);
    EXPECT_EQ(q.on_report(1.0, relay(130, 4), 134.0), 96);
}

TEST(SendRateReports, AtTheLeastRateAQueueThatStaysIsThinnedOut) {
    SendRate r(128);
    EXPECT_EQ(r.on_report(1.0, far(Q, 24, 900)), 16);
    EXPECT_TRUE(r.thin(1.1)) << "16 kbit/s into 24 drains 900 ms of queue in 11 s";
    EXPECT_TRUE(r.thin(2.4));
    EXPECT_FALSE(r.thin(2.6)) << "no report since: the queue is not known to be there";
    EXPECT_EQ(r.on_report(3.0, far(D, 20, 500)), 16);
    EXPECT_TRUE(r.thin(3.1)) << "draining, but still far behind";
    EXPECT_EQ(r.on_report(4.0, far(D, 20, 250)), 16);
    EXPECT_FALSE(r.thin(4.1)) << "near enough: the whole programme again";
    // Above the least rate a step down is what drains it.
    SendRate q(128);
    EXPECT_EQ(q.on_report(1.0, far(Q, 64, 900)), 40);
    EXPECT_FALSE(q.thin(1.1));
}

TEST(SendRateReports, TheOwnSocketStillStepsAndSaysSo) {
    SendRate r(128);
    EXPECT_EQ(r.update(1.0, true, 63 * 1000.0 / 8.0, 1.0), 40);
    EXPECT_EQ(r.why(), RateWhy::OwnSocket);
    // A far-end queue afterwards goes lower than the socket's own floor.
    EXPECT_EQ(r.on_report(3.5, far(Q, 30, 400)), 16);
    EXPECT_EQ(r.why(), RateWhy::FarQueue);
}

}  // namespace
}  // namespace vn
