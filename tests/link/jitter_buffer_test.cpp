// Jitter buffer: ordering, filling, gaps, the wrap of the numbering, and the rules that
// keep it bounded and let it follow a sender that starts numbering anew.
#include "link/jitter_buffer.h"
#include "link/packet_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts heap traffic on this thread while armed, to show that pop and push
// stay off the heap.
thread_local bool g_count_heap = false;
thread_local int g_heap_calls = 0;

}  // namespace

// Kept out of line so the compiler pairs malloc/free only inside them.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_count_heap) ++g_heap_calls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (g_count_heap && p) ++g_heap_calls;
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace vn {
namespace {

constexpr std::uint32_t MAXSEQ = 0xFFFFFFFFu;

// A frame that carries its own number, so what pop gives can be told apart; rev marks
// which of two pushes under one number it came from.
Frame tagged(std::uint32_t seq, std::int16_t rev = 0) {
    Frame f{};
    f[0] = static_cast<std::int16_t>(seq & 0xffff);
    f[1] = static_cast<std::int16_t>(seq >> 16);
    f[2] = rev;
    f.back() = static_cast<std::int16_t>(~seq);
    return f;
}

std::uint32_t tag_of(const Frame& f) {
    return static_cast<std::uint16_t>(f[0]) |
           (std::uint32_t{static_cast<std::uint16_t>(f[1])} << 16);
}

std::optional<std::uint32_t> pop_tag(JitterBuffer& jb) {
    auto f = jb.pop();
    if (!f) return std::nullopt;
    return tag_of(*f);
}

// A scripted run: pushes, pops with the number they must give (or nothing), level checks.
struct Step {
    enum Kind { Push, Pop, Level, Reset } kind;
    std::uint32_t seq = 0;  // Push: first number; Pop: expected number
    std::uint32_t n = 1;    // Push: how many in a row; Pop: how many in a row; Level: count
    bool none = false;      // Pop: expect nothing
};
Step push(std::uint32_t seq, std::uint32_t n = 1) {
    return {Step::Push, seq, n};
}
Step pop(std::uint32_t seq, std::uint32_t n = 1) {
    return {Step::Pop, seq, n};
}
Step pop_none(std::uint32_t n = 1) {
    return {Step::Pop, 0, n, true};
}
Step level(std::uint32_t n) {
    return {Step::Level, 0, n};
}
Step reset() {
    return {Step::Reset};
}

struct Script {
    std::string name;
    int target_ms;
    std::vector<Step> steps;
};

void run(const Script& sc) {
    SCOPED_TRACE(sc.name);
    JitterBuffer jb(sc.target_ms);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (st.kind) {
            case Step::Push:
                for (std::uint32_t k = 0; k < st.n; ++k)
                    jb.push(st.seq + k, tagged(st.seq + k));
                break;
            case Step::Pop:
                for (std::uint32_t k = 0; k < st.n; ++k) {
                    const auto got = pop_tag(jb);
                    if (st.none) {
                        ASSERT_FALSE(got.has_value()) << "pop " << k << " gave " << *got;
                    } else {
                        ASSERT_TRUE(got.has_value()) << "pop " << k << " gave nothing";
                        ASSERT_EQ(*got, st.seq + k) << "pop " << k;
                    }
                }
                break;
            case Step::Level:
                ASSERT_EQ(jb.level(), st.n);
                ASSERT_EQ(jb.latency_ms(), static_cast<int>(st.n) * 20);
                break;
            case Step::Reset:
                jb.reset();
                break;
        }
    }
}

TEST(JitterBuffer, TargetIsDepthInWholeFrames) {
    const struct {
        int ms;
        int frames;
    } cases[] = {{40, 2}, {60, 3}, {80, 4}, {100, 5}, {120, 6}, {160, 8},
                 {10, 0}, {0, 0},  {19, 0}, {39, 1},  {-40, 0}, {1'000'000, JITTER_MAX_TARGET}};
    for (const auto& c : cases) {
        JitterBuffer jb(c.ms);
        EXPECT_EQ(jb.target(), c.frames) << c.ms << " ms";
        EXPECT_GE(jb.capacity(), static_cast<std::size_t>(c.frames) + 1) << c.ms << " ms";
    }
    EXPECT_EQ(JitterBuffer().target(), 4);
}

TEST(JitterBuffer, PlaysInOrderOnceFilled) {
    const Script scripts[] = {
        {"target 4 waits for the fourth frame",
         80,
         {push(100, 3), pop_none(), level(3), push(103), pop(100, 4), level(0), pop_none(),
          push(104), pop_none()}},
        {"a missing number plays as silence once",
         40,
         {push(0, 2), push(3, 2), pop(0, 2), pop_none(), pop(3, 2), pop_none()}},
        {"frames pushed out of order play in order",
         80,
         {push(0), push(2), push(3), push(1), pop(0, 4)}},
        {"numbering runs on across the wrap",
         40,
         {push(MAXSEQ - 1, 2), push(0, 2), level(4), pop(MAXSEQ - 1, 2), pop(0, 2)}},
        {"a gap across the wrap", 40, {push(MAXSEQ), push(1), pop(MAXSEQ), pop_none(), pop(1)}},
        {"a gap of JITTER_SKIP_GAP numbers or more is one missing frame",
         40,
         {push(0, 2), push(2 + JITTER_SKIP_GAP, 2), pop(0, 2), pop_none(),
          pop(2 + JITTER_SKIP_GAP, 2), pop_none()}},
        {"a shorter gap plays one missing frame per number",
         40,
         {push(0, 2), push(JITTER_SKIP_GAP + 1, 2), pop(0, 2), pop_none(JITTER_SKIP_GAP - 1),
          pop(JITTER_SKIP_GAP + 1, 2)}},
        {"after running dry, playback resumes at the next frame held, not in the gap",
         40,
         {push(0, 2), pop(0, 2), pop_none(), push(3, 2), pop(3, 2)}},
        {"reset makes the next push the start",
         40,
         {push(0, 4), pop(0, 2), reset(), level(0), pop_none(), push(7), pop_none(), push(8),
          pop(7, 2)}},
        {"reset lets a lower number start",
         40,
         {push(500, 2), pop(500), reset(), push(3, 2), pop(3, 2)}},
        {"target 0 plays the first frame at once",
         10,
         {pop_none(), push(5), pop(5), pop_none(), push(6), pop(6)}},
        {"the last frame taken and the next in before its turn: it plays on, no refill",
         80,
         {push(0, 4), pop(0, 4), level(0), push(4), pop(4), level(0), pop_none(), push(5, 3),
          pop_none(), push(8), pop(5, 4)}},
        {"running empty refills to target before playing on",
         60,
         {push(0, 3), pop(0, 3), pop_none(), push(3, 2), pop_none(), push(5), pop(3, 3)}},
        {"level counts frames held", 80, {push(10, 5), level(5), pop(10), level(4)}},
    };
    for (const auto& sc : scripts)
        run(sc);
}

TEST(JitterBuffer, SameNumberTwiceKeepsTheLaterFrame) {
    JitterBuffer jb(40);
    jb.push(0, tagged(0, 1));
    jb.push(0, tagged(0, 2));
    EXPECT_EQ(jb.level(), 1u);
    jb.push(1, tagged(1));
    auto f = jb.pop();
    ASSERT_TRUE(f);
    EXPECT_EQ(tag_of(*f), 0u);
    EXPECT_EQ((*f)[2], 2);
}

TEST(JitterBuffer, LateFramesAreDroppedNotStored) {
    const Script scripts[] = {
        // Kept, the resent frame 0 would count as held for good: no refill after the
        // stall, and 2 and 3 would arrive behind a _next that kept running.
        {"a frame whose turn has passed never blocks the refill",
         40,
         {push(0, 2), pop(0), push(0), level(1), pop(1), level(0), pop_none(3), push(2, 2),
          pop(2, 2)}},
        {"reordering within a second is not a restart",
         80,
         {push(10, 4), push(5), push(10 - JITTER_RESYNC), level(4), pop(10, 4)}},
        {"a late frame across the wrap",
         40,
         {push(MAXSEQ - 1, 4), pop(MAXSEQ - 1, 3), push(MAXSEQ), level(1), pop(1), pop_none()}},
    };
    for (const auto& sc : scripts)
        run(sc);
}

TEST(JitterBuffer, StaysBoundedWhenNothingIsTaken) {
    // Reception switched off: frames keep arriving and nobody pops.
    JitterBuffer jb(80);
    const std::size_t cap = jb.capacity();
    EXPECT_EQ(cap, 4 + JITTER_SLACK);
    for (std::uint32_t s = 0; s < 1000; ++s) {
        jb.push(s, tagged(s));
        ASSERT_LE(jb.level(), cap) << "after push " << s;
    }
    EXPECT_EQ(jb.level(), cap);
    // Switched on again: playback takes up with the newest frames, in order.
    const auto first = static_cast<std::uint32_t>(1000 - cap);
    for (std::uint32_t k = 0; k < cap; ++k)
        ASSERT_EQ(pop_tag(jb), first + k);
    EXPECT_EQ(pop_tag(jb), std::nullopt);
    // And the stream goes on from where it is.
    jb.push(1000, tagged(1000));
    jb.push(1003, tagged(1003));
    EXPECT_EQ(jb.level(), 2u);
}

TEST(JitterBuffer, StaysBoundedAcrossTheWrap) {
    JitterBuffer jb(40);
    const std::uint32_t start = MAXSEQ - 20;
    for (std::uint32_t k = 0; k < 300; ++k) {
        jb.push(start + k, tagged(start + k));
        ASSERT_LE(jb.level(), jb.capacity());
    }
    const auto first = static_cast<std::uint32_t>(start + 300 - jb.capacity());
    for (std::uint32_t k = 0; k < jb.capacity(); ++k)
        ASSERT_EQ(pop_tag(jb), first + k);
}

TEST(JitterBuffer, FollowsANewNumbering) {
    const std::uint32_t far = JITTER_RESYNC + 1;
    const Script scripts[] = {
        // The peer left after 53 frames and joined again, counting from 0.
        {"peer joins again at 0",
         80,
         {push(0, 4), pop(0, 4), push(4, 49), pop(4, 49), pop_none(), push(0, 3), pop_none(),
          push(3), pop(0, 4)}},
        {"peer joins again at 0 while frames are held",
         80,
         {push(1000, 6), pop(1000), push(0, 4), level(4), pop(0, 4)}},
        {"a jump ahead of more than a second starts over",
         40,
         {push(100, 4), pop(100), push(103 + far), level(1), pop_none(), push(103 + far + 1),
          pop(103 + far, 2)}},
        {"a jump ahead of up to a second is a gap, skipped rather than played out",
         40,
         {push(0, 2), push(1 + JITTER_RESYNC), pop(0, 2), pop_none(), pop(1 + JITTER_RESYNC),
          pop_none()}},
        {"far behind, counted across the wrap",
         40,
         {push(10, 2), pop(10), push(MAXSEQ - 100, 2), pop(MAXSEQ - 100, 2)}},
        {"numbering anew from near the wrap",
         40,
         {push(MAXSEQ - 1000, 2), pop(MAXSEQ - 1000), push(0, 2), pop(0, 2)}},
        {"far ahead, counted across the wrap",
         40,
         {push(3'000'000'000u, 2), pop(3'000'000'000u), push(0, 2), pop(0, 2)}},
        {"half the number space away", 40, {push(0x80000000u, 2), push(0, 2), pop(0, 2)}},
    };
    for (const auto& sc : scripts)
        run(sc);
}

TEST(JitterBuffer, PushAndPopStayOffTheHeap) {
    JitterBuffer jb(80);
    for (std::uint32_t s = 0; s < 4; ++s)
        jb.push(s, tagged(s));
    const Frame f = tagged(0);
    g_heap_calls = 0;
    g_count_heap = true;
    std::size_t played = 0;
    for (std::uint32_t s = 4; s < 400; ++s) {
        jb.push(s, f);
        if (jb.pop()) ++played;
    }
    g_count_heap = false;
    EXPECT_EQ(g_heap_calls, 0);
    EXPECT_EQ(played, 396u);
}

// The receive thread hands packets to the output side through the ring; the output side
// alone touches the buffer.
TEST(JitterBuffer, ReceiveThreadHandsOverThroughTheRing) {
    JitterBuffer jb(20);  // one frame: playing whenever anything is held
    PacketRing ring(64);
    constexpr std::uint32_t N = 20000;
    std::atomic<bool> done{false};
    std::thread rx([&] {
        for (std::uint32_t s = 0; s < N; ++s) {
            const Frame f = tagged(MAXSEQ - 100 + s);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(f.data());
            while (!ring.push(MAXSEQ - 100 + s, std::span(bytes, FRAME_BYTES), 0.0))
                std::this_thread::yield();  // full: this test loses nothing on the way
        }
        done = true;
    });
    // Frames come out whole and in order, possibly with gaps where the buffer was full.
    std::optional<std::uint32_t> last;
    std::size_t got = 0;
    auto take = [&] {
        while (const PacketRing::Packet* p = ring.front()) {
            jb.push(p->seq, std::span<const std::uint8_t>(p->bytes.data(), p->len));
            ring.pop();
        }
        auto f = jb.pop();
        if (!f) return false;
        const std::uint32_t t = tag_of(*f);
        EXPECT_EQ(static_cast<std::uint16_t>(f->back()), static_cast<std::uint16_t>(~t));
        if (last) {
            EXPECT_GT(static_cast<std::int32_t>(t - *last), 0) << t << " after " << *last;
        }
        last = t;
        ++got;
        return true;
    };
    while (!done)
        take();
    rx.join();
    while (take() || ring.size() > 0 || jb.level() > 0) {
    }
    EXPECT_EQ(got + jb.overflow_frames(), N);
    EXPECT_EQ(last, MAXSEQ - 100 + N - 1);
}

}  // namespace
}  // namespace vn
