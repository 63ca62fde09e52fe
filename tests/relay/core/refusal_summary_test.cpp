// Refusals told in the log: the first of each kind, then one line a minute with the count of
// the rest, and a line of its own for a flood that stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/core/refusal_summary.h"

namespace vn {
namespace {

using Clock = RefusalSummary::Clock;
using K = RefusalSummary::Kind;
using ms = std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

TEST(RefusalSummary, TheFirstGoesThroughAndTheRestAreSummedOnceAMinute) {
    struct Step {
        K kind;
        int at_ms;
        const char* logged;  // "" = summed
    };
    const std::string p = "refused connection from 192.0.2.1:5: no PROXY v2 signature";
    const Step steps[] = {
        {K::BadProxyHeader, 0,
         "refused connection from 192.0.2.1:5: no PROXY v2 signature; more such refusals are "
         "summed up once a minute"},
        {K::BadProxyHeader, 1, ""},
        {K::BadProxyHeader, 30000, ""},
        // Another kind has its own first line and its own minute.
        {K::HandshakeRate, 30001,
         "refused connection from 192.0.2.1:5: no PROXY v2 signature; more such refusals are "
         "summed up once a minute"},
        {K::BadProxyHeader, 59999, ""},
        {K::BadProxyHeader, 60000,
         "refused connection from 192.0.2.1:5: no PROXY v2 signature; 3 more such refusals since "
         "the last line"},
        {K::HandshakeRate, 60000, ""},
        {K::BadProxyHeader, 119999, ""},
        {K::ConnectionLimit, 130000,
         "refused connection from 192.0.2.1:5: no PROXY v2 signature; more such refusals are "
         "summed up once a minute"},
        // A quiet minute after the last line: the next goes through bare.
        {K::ConnectionLimit, 200000, "refused connection from 192.0.2.1:5: no PROXY v2 signature"},
    };
    RefusalSummary summary;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at_ms);
        EXPECT_EQ(summary.refused(s.kind, p, T0 + ms(s.at_ms)), s.logged);
    }
    EXPECT_EQ(summary.pending(K::BadProxyHeader), 1u);
    EXPECT_EQ(summary.pending(K::HandshakeRate), 1u);
    EXPECT_EQ(summary.pending(K::ConnectionLimit), 0u);
}

TEST(RefusalSummary, AFloodThatStopsIsToldByFlush) {
    RefusalSummary summary(seconds(60));
    for (int i = 0; i < 19200; ++i) {
        const auto line = summary.refused(K::Guessing, "refused 203.0.113.9", T0 + ms(i / 64));
        ASSERT_EQ(line.empty(), i != 0);
    }
    summary.refused(K::Evicted, "closed #4", T0 + seconds(10));
    summary.refused(K::Evicted, "closed #5", T0 + seconds(11));
    // Not before each kind's minute is up.
    EXPECT_TRUE(summary.flush(T0 + seconds(59)).empty());
    const std::vector<std::string> want = {
        "19199 more refusals (addresses refused for guessing) since the last line"};
    EXPECT_EQ(summary.flush(T0 + seconds(60)), want);
    EXPECT_EQ(summary.flush(T0 + seconds(70)),
              std::vector<std::string>{
                  "1 more refusal (unjoined connections closed to make room) since the last line"});
    EXPECT_TRUE(summary.flush(T0 + seconds(500)).empty()) << "told once";
    // The flushed line counts as the last one: the next refusal within its minute is summed.
    EXPECT_EQ(summary.refused(K::Guessing, "refused 203.0.113.9", T0 + seconds(61)), "");
    EXPECT_EQ(summary.refused(K::Guessing, "refused 203.0.113.9", T0 + seconds(120)),
              "refused 203.0.113.9; 1 more such refusal since the last line");
    // Every kind has words of its own for the flushed line.
    std::vector<std::string> names;
    for (int k = 0; k < static_cast<int>(K::Count); ++k)
        names.emplace_back(RefusalSummary::name(static_cast<K>(k)));
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(names[i], names[j]);
}

}  // namespace
}  // namespace vn
