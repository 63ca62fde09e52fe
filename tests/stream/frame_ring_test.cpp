// The encoder's frame queue: bounded, first in first out across wrap-around, and a
// consumer that sleeps until a push or an interrupt wakes it.
#include "stream/frame_ring.h"

#include <gtest/gtest.h>

#include <thread>

#include "loopback_client.h"

namespace vn {
namespace {

using vn::test::test_frame;

TEST(FrameRing, FullRingDropsTheNewFrameAndKeepsOrderAcrossWrapAround) {
    FrameRing ring(4);
    Frame out;
    int next_in = 0, next_out = 0;
    // Several laps, so slots are reused.
    for (int lap = 0; lap < 5; ++lap) {
        while (ring.push(test_frame(next_in)))
            ++next_in;
        EXPECT_EQ(next_in - next_out, 4) << "lap " << lap;
        EXPECT_FALSE(ring.push(test_frame(-1)));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, test_frame(next_out++));
        }
    }
    ring.clear();
    EXPECT_FALSE(ring.pop(out));
    ASSERT_TRUE(ring.push(test_frame(99)));
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, test_frame(99));
}

TEST(FrameRing, ConsumerWakesForEveryPushAndForInterrupt) {
    FrameRing ring(8);
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::vector<Frame> got;
    std::thread consumer([&] {
        Frame f;
        for (;;) {
            const std::uint32_t seen = ring.events();
            if (stop) return;
            if (ring.pop(f)) {
                got.push_back(f);
                ++received;
                continue;
            }
            ring.wait_event(seen);
        }
    });
    const int frames = 5000;
    int sent = 0;
    while (sent < frames) {
        if (ring.push(test_frame(sent)))
            ++sent;
        else
            std::this_thread::yield();
    }
    // A lost wake-up would leave the consumer asleep with frames still queued.
    const bool drained = vn::test::eventually([&] { return received.load() == frames; });
    stop = true;
    ring.interrupt();
    consumer.join();
    ASSERT_TRUE(drained) << "consumer stuck after " << received.load() << " frames";
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(got[i], test_frame(i)) << i;
}

}  // namespace
}  // namespace vn
