// When the relay tells a sender of AUDIO it dropped for a slow receiver, and the figures it
// gives: a receiver's queue totals fed in as a sender at 20 ms a packet would make them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "link/protocol.h"
#include "relay/core/drop_report.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = DropReport::Clock;
using Figures = DropReport::Figures;

// One AUDIO packet every 20 ms from t = 0 to `until`: each one `bytes` long, forwarded unless
// `dropping(t)` says it is dropped; the oldest waiting is `queue`. The REPORTs due, with the
// time each came at.
struct Fed {
    std::vector<std::pair<int, Figures>> reports;
};
template <class Dropping>
Fed feed(DropReport& r, int until_ms, std::uint64_t bytes, Dropping dropping,
         std::chrono::milliseconds queue = 300ms, int step_ms = 20) {
    Fed out;
    OutboundQueue::Totals t;
    const auto t0 = Clock::time_point{} + 1h;
    for (int ms = 0; ms <= until_ms; ms += step_ms) {
        if (dropping(ms)) {
            ++t.dropped;
        } else {
            ++t.packets;
            t.bytes += bytes;
        }
        if (auto f = r.update(t0 + std::chrono::milliseconds(ms), t, queue))
            out.reports.emplace_back(ms, *f);
    }
    return out;
}

TEST(DropReport, NoneWhileNothingIsDropped) {
    DropReport r;
    EXPECT_TRUE(feed(r, 5000, 400, [](int) { return false; }).reports.empty());
}

TEST(DropReport, TheFirstOfASpellComesAtOnceAndCoversTheLastQuarterToHalfSecond) {
    // Forwarded until 600 ms, then every other packet dropped.
    DropReport r;
    const Fed fed = feed(r, 640, 400, [](int ms) { return ms > 600 && ms % 40 == 0; });
    ASSERT_EQ(fed.reports.size(), 1u);
    const auto& [at, f] = fed.reports[0];
    EXPECT_EQ(at, 640) << "at the first drop";
    // The window started at the mark of 260 ms (marks every 260 ms of 20 ms steps).
    EXPECT_EQ(f.window_ms, 380);
    EXPECT_EQ(f.packets, 18);  // 280 .. 620
    EXPECT_EQ(f.lost, 1);
    EXPECT_EQ(f.arrival_kbps, 18 * 400 * 8 / 380);
    EXPECT_EQ(f.queue_ms, 300);
}

TEST(DropReport, AtMostFourASecondWhileDroppingAndNoneOnceItStops) {
    struct Case {
        const char* what;
        int step_ms;  // how often AUDIO comes
    };
    for (const Case c : {Case{"20 ms packets", 20}, Case{"10 ms packets", 10},
                         Case{"60 ms packets", 60}, Case{"a burst, 1 ms apart", 1}}) {
        DropReport r;
        // Dropping one packet in two from 1 s to 3 s, then none.
        const Fed fed = feed(
            r, 5000, 400, [](int ms) { return ms >= 1000 && ms < 3000 && ms % 2 == 0; }, 300ms,
            c.step_ms);
        ASSERT_GE(fed.reports.size(), 6u) << c.what;
        // 2 s of drops and the last window after them, at 4 a second.
        EXPECT_LE(fed.reports.size(), 9u) << c.what;
        int last = -1000;
        std::uint32_t window_sum = 0;
        for (const auto& [at, f] : fed.reports) {
            EXPECT_GE(at - last, 250) << c.what;
            EXPECT_GE(f.window_ms, 250) << c.what;
            EXPECT_GE(at, 1000) << c.what;
            EXPECT_LT(at, 3000 + 250) << c.what << ": only while dropping";
            EXPECT_GT(f.lost, 0) << c.what;
            if (last >= 1000) {
                EXPECT_EQ(f.window_ms, at - last) << c.what << ": since the last one";
                window_sum += f.window_ms;
            }
            last = at;
        }
        EXPECT_GT(window_sum, 1500u) << c.what << ": the windows follow each other";
    }
}

TEST(DropReport, FiguresSaturateAndAQuietSpellStartsAfresh) {
    DropReport r;
    const auto t0 = Clock::time_point{} + 1h;
    OutboundQueue::Totals t;
    EXPECT_FALSE(r.update(t0, t, 0ms));
    // 100,000 packets dropped and 10 MB written in 300 ms; a queue of 70 s.
    t = {1000, 10'000'000, 100'000, 100'000};
    auto f = r.update(t0 + 300ms, t, 70s);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (Figures{300, 65535, 65535, 1000, 65535}));

    // Nothing at all for 5 s (the sender went quiet): the next drop does not report a 5 s
    // window, it waits for a window of its own.
    t.dropped += 1;
    EXPECT_FALSE(r.update(t0 + 5300ms, t, 0ms));
    t.dropped += 1;
    EXPECT_FALSE(r.update(t0 + 5400ms, t, 0ms));
    t.dropped += 1;
    f = r.update(t0 + 5600ms, t, 0ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->window_ms, 300);
    EXPECT_EQ(f->lost, 2);
}

TEST(DropReport, TheFrameIsAReportFromTheRelayAsTheProgramReadsIt) {
    const RoomCode room = encode_room("radio1");
    const Figures f{312, 61, 480, 14, 9};
    const auto frame = DropReport::frame(room.data(), f);
    ASSERT_EQ(frame.size(), HDR_LEN + 19);
    EXPECT_EQ(parse_length(std::span<const std::uint8_t, HDR_LEN>(frame.data(), HDR_LEN)), 19u);
    const std::span<const std::uint8_t> packet(frame.data() + HDR_LEN, 19);
    EXPECT_TRUE(std::equal(room.begin(), room.end(), packet.begin() + 1));
    const Received got = parse_packet(packet);
    ASSERT_EQ(got.kind, Received::Kind::Report);
    Report want;
    want.from = Report::From::Relay;
    want.flags = Report::kQueue;
    want.window_ms = 312;
    want.arrival_kbps = 61;
    want.queue_ms = 480;
    want.packets = 14;
    want.lost = 9;
    EXPECT_EQ(got.report, want);
}

}  // namespace
}  // namespace vn
