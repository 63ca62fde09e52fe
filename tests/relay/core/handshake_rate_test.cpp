// TLS handshakes per address: what a station starts gets through, a flood from one address is
// held to the rate, and the memory of addresses stays bounded.
#include <gtest/gtest.h>

#include <string>

#include "relay/core/handshake_rate.h"

namespace vn {
namespace {

using Clock = HandshakeRate::Clock;
using ms = std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

// Handshakes allowed of `tries` asked for every `every` from T0.
int allowed(HandshakeRate& rate, const std::string& address, int tries, ms every,
            Clock::time_point from = T0) {
    int n = 0;
    for (int i = 0; i < tries; ++i)
        if (rate.allow(address, from + every * i)) ++n;
    return n;
}

TEST(HandshakeRate, AStationNeverMeetsTheDefaults) {
    struct Case {
        const char* what;
        int tries;
        ms every;
    };
    const Case cases[] = {
        {"ends and a dozen browsers on the guest page at once", 16 + 12 * 6, ms(0)},
        {"then players reconnecting five times a second for an hour", 5 * 3600, ms(200)},
        {"a burst of 128 at once", 128, ms(0)},
        {"ten a second for ten minutes", 6000, ms(100)},
    };
    HandshakeRate rate(HandshakeRate::Settings{});
    auto t = T0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allowed(rate, "198.51.100.1", c.tries, c.every, t), c.tries);
        // Time to get its burst back before the next.
        t += c.every * c.tries + seconds(13);
    }
}

TEST(HandshakeRate, AFloodFromOneAddressIsHeldToTheRate) {
    struct Case {
        const char* what;
        std::size_t burst;
        ms refill;
        int tries;
        ms every;
        int allowed;
    };
    const Case cases[] = {
        {"a thousand at once: the burst", 128, ms(100), 1000, ms(0), 128},
        {"a thousand a second for 14 s: the burst, then ten a second", 128, ms(100), 14000, ms(1),
         128 + 140},
        {"a small bucket", 4, ms(1000), 20, ms(250), 4 + 4},
        {"no limit", 0, ms(100), 5000, ms(0), 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandshakeRate rate({.burst = c.burst, .refill = c.refill});
        const int got = allowed(rate, "203.0.113.5", c.tries, c.every);
        EXPECT_NEAR(got, c.allowed, 1);
        // Another address is not held back by it.
        if (c.burst != 0) {
            EXPECT_TRUE(rate.allow("203.0.113.6", T0 + c.every * c.tries));
        }
    }
}

TEST(HandshakeRate, MemoryIsBoundedAndForgetsOnlyWhatItCan) {
    HandshakeRate rate({.burst = 3, .refill = ms(1000), .max_tracked = 8});
    // One address held back.
    EXPECT_EQ(allowed(rate, "203.0.113.1", 10, ms(0)), 3);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(rate.allow("192.0.2." + std::to_string(i), T0 + ms(i)));
        ASSERT_LE(rate.tracked(), 8u);
    }
    // Through all that it stayed held back: it had earned back less than one.
    EXPECT_FALSE(rate.allow("203.0.113.1", T0 + ms(999)));
    // Addresses with their whole burst back are forgotten when room is needed.
    HandshakeRate idle({.burst = 3, .refill = ms(1000), .max_tracked = 4});
    for (int i = 0; i < 4; ++i)
        idle.allow("192.0.2." + std::to_string(i), T0);
    EXPECT_EQ(idle.tracked(), 4u);
    EXPECT_TRUE(idle.allow("192.0.2.200", T0 + seconds(3)));
    EXPECT_EQ(idle.tracked(), 1u);
}

}  // namespace
}  // namespace vn
