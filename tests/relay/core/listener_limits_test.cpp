// The limits on HTTP connections and listeners that every loop shares, without a socket.
#include <gtest/gtest.h>

#include <string>

#include "relay/core/listener_limits.h"

namespace vn {
namespace {

using Listen = ListenerLimits::Listen;

TEST(ListenerLimits, ListenersAreCheckedInOrderAndCountedOnlyWhenTheyListen) {
    struct Case {
        const char* what;
        int from_a, from_b;  // listening already
        // Handed to listen() by the caller, not counted by the limits: the listeners set up below
        // all pass 0, so a room is full only when the row says so.
        std::size_t in_room;
        // Rows that meet several conditions at once pin the order. The HEAD row has 1 + 2 = 3
        // listeners, a room of 3 and an unstreamable end, yet the verdict is HeadOnly.
        bool head_only, unstreamable;
        Listen verdict;
    };
    // Two per address, three on the relay, three in a room.
    const Case cases[] = {
        {"the first", 0, 0, 0, false, false, Listen::Ok},
        {"its address at its limit", 2, 0, 0, false, false, Listen::AddressLimit},
        {"the address's limit comes before a HEAD", 2, 0, 0, true, false, Listen::AddressLimit},
        {"a HEAD within it", 1, 2, 3, true, true, Listen::HeadOnly},
        {"the relay full", 1, 2, 0, false, false, Listen::RelayLimit},
        {"the room full", 1, 1, 3, false, false, Listen::RoomLimit},
        {"the limits come before the codec", 1, 1, 3, false, true, Listen::RoomLimit},
        {"an end that cannot be streamed", 1, 1, 2, false, true, Listen::Unstreamable},
    };
    for (const auto& c : cases) {
        ListenerLimits limits({3, 3, 2});
        // Rows must keep from_a within 2 and from_a + from_b within 3, or this setup is itself
        // refused and the ASSERT ends the test.
        for (int i = 0; i < c.from_a; ++i)
            ASSERT_EQ(limits.listen("a", 0, false, false), Listen::Ok) << c.what;
        for (int i = 0; i < c.from_b; ++i)
            ASSERT_EQ(limits.listen("b", 0, false, false), Listen::Ok) << c.what;
        const std::size_t before = limits.listeners();
        EXPECT_EQ(limits.listen("a", c.in_room, c.head_only, c.unstreamable), c.verdict) << c.what;
        // HeadOnly leaves the count alone just as a refusal does.
        EXPECT_EQ(limits.listeners(), before + (c.verdict == Listen::Ok ? 1 : 0)) << c.what;
    }
}

TEST(ListenerLimits, AListenerLeavingMakesRoomForItsAddress) {
    // Ten elsewhere, so only the address's limit of one can refuse here.
    ListenerLimits limits({10, 10, 1});
    ASSERT_EQ(limits.listen("a", 0, false, false), Listen::Ok);
    EXPECT_EQ(limits.listen("a", 0, false, false), Listen::AddressLimit);
    limits.stop_listening("a");
    // Zero after a single stop also shows that the refused attempt was not counted.
    EXPECT_EQ(limits.listeners(), 0u);
    EXPECT_EQ(limits.listen("a", 0, false, false), Listen::Ok);
}

}  // namespace
}  // namespace vn
