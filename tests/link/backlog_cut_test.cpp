// A backlog far over the held delay, as a stalled relay releases it: cut down to the target
// in one crossfaded skip, at a pause when one comes in time, while a smaller excess is
// compressed as before; keeping every frame turns the cut off; the recording keeps what the
// cut skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "link/playout.h"

namespace vn {
namespace {

constexpr double kAmp = 10000.0;

Frame tone_at(std::uint32_t k, double hz) {
    Frame f{};
    for (int i = 0; i < FRAME_SAMP; ++i) {
        const double t = (static_cast<double>(k) * FRAME_SAMP + i) / SR;
        const auto v = static_cast<std::int16_t>(std::lround(kAmp * std::sin(2 * std::numbers::pi * hz * t)));
        f[static_cast<std::size_t>(i) * 2] = v;
        f[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    return f;
}

Frame tone(std::uint32_t k) { return tone_at(k, 440.0); }

// Talk with pauses: 600 ms of a tone, then 200 ms of silence.
Frame talk(std::uint32_t k) {
    return k % 40 < 30 ? tone(k) : Frame{};
}

Frame noise(std::uint32_t k) {
    Frame f{};
    std::uint32_t x = k * 2654435761u + 1u;
    for (auto& v : f) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) / 4 - 8192);
    }
    return f;
}

struct Recording final : ReceivedSink {
    std::vector<std::int16_t> samples;  // interleaved
    void received(const std::int16_t* frames, std::size_t n) noexcept override {
        samples.insert(samples.end(), frames, frames + n * CH);
    }
};

// A sender one frame a block, straight into the buffer; while `hold`, its frames wait and
// then arrive all at once (a stalled relay), or `extra` frames more than lateness explains
// arrive at once.
struct Link {
    explicit Link(Frame (*m)(std::uint32_t), bool keep = false) : make(m) {
        playout.set_keep_every_frame(keep);
    }
    Frame (*make)(std::uint32_t);
    JitterBuffer jb{80};
    Playout playout;
    Recording rec;
    std::vector<Frame> out;
    std::vector<std::uint64_t> cuts_after;  // cuts made by the end of each block
    std::vector<float> delay;               // smoothed delay after each block
    std::uint32_t seq = 0, sent = 0;
    bool timed = false;  // arrivals told to playout, so that its target follows the path

    void run(int blocks, bool hold = false) {
        for (int b = 0; b < blocks; ++b) {
            ++seq;
            const double now = seq * 20.0;
            if (!hold) {
                for (; sent < seq; ++sent) {
                    if (timed) playout.note_arrival(sent, now);
                    jb.push(sent, make(sent));
                }
            }
            if (timed) playout.tick(now);
            Frame o{};
            playout.next(&jb, o, 10.0f, nullptr, &rec);
            out.push_back(o);
            cuts_after.push_back(playout.cuts());
            delay.push_back(playout.delay_ms());
        }
    }
    void burst(int extra) {
        for (int i = 0; i < extra; ++i, ++seq, ++sent) jb.push(sent, make(sent));
    }
    // The block in which the first cut was made, or -1.
    int cut_block() const {
        const auto it = std::find_if(cuts_after.begin(), cuts_after.end(), [](std::uint64_t c) { return c > 0; });
        return it == cuts_after.end() ? -1 : static_cast<int>(it - cuts_after.begin());
    }
};

constexpr int kWarm = 5 * 50;
constexpr int kStall = 2 * 50;

// What a 2 s stall or a burst leaves, cut or compressed.
TEST(BacklogCut, AFarBacklogIsCutOnceToTheTargetAndASmallerOneCompressed) {
    struct Case {
        const char* name;
        Frame (*make)(std::uint32_t);
        int stall_blocks;  // 0: a burst of `extra` frames instead
        int extra;
        bool keep;
        bool cut;    // one cut expected
        bool pause;  // ... found at a pause, before the bound
    };
    const Case cases[] = {
        {"2 s stall, a steady tone: at the bound", tone, kStall, 0, false, true, false},
        {"2 s stall, talk with pauses: at a pause", talk, kStall, 0, false, true, true},
        {"2 s stall, noise: at the bound", noise, kStall, 0, false, true, false},
        {"400 ms burst, a tone", tone, 0, 20, false, true, false},
        {"240 ms burst, a tone: compressed", tone, 0, 12, false, false, false},
        {"2 s stall, keeping every frame", tone, kStall, 0, true, false, false},
        {"2 s stall, talk, keeping every frame", talk, kStall, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(c.make, c.keep);
        link.run(kWarm);
        if (c.stall_blocks > 0) {
            link.run(c.stall_blocks, true);
        } else {
            link.burst(c.extra);
        }
        // The backlog as it came, one block on (that block played a frame of it).
        const int from = static_cast<int>(link.out.size());
        link.run(1);
        const float excess = static_cast<float>(link.jb.level() + 1) * FRAME_MS - 80.0f;
        const std::uint64_t compressed0 = link.playout.compressed_samples();
        link.run(30 * 50);

        if (!c.cut) {
            EXPECT_EQ(link.playout.cuts(), 0u);
            EXPECT_EQ(link.playout.cut_samples(), 0u);
            EXPECT_GT(link.playout.compressed_samples(), compressed0) << "the excess was not compressed";
            continue;
        }
        EXPECT_EQ(link.playout.cuts(), 1u);
        EXPECT_EQ(link.playout.underruns(), c.stall_blocks > 0 ? 1u : 0u) << "the cut ran the buffer dry";
        const int at = link.cut_block() - from;
        ASSERT_GE(at, 0);
        // Within the bound after the backlog passed the threshold (the first block after it
        // came), and not before the rest of a burst had time to arrive.
        EXPECT_LE(at, BacklogCut::kBoundBlocks + 1);
        EXPECT_GE(at, BacklogCut::kSettleBlocks - 1);
        EXPECT_EQ(link.playout.backlog_cut().last_at_pause(), c.pause);
        if (c.pause) {
            EXPECT_LT(at, BacklogCut::kBoundBlocks - 1) << "a pause came and was not used";
        }
        // Down to the target in that one skip: what it skipped is the excess there was, less
        // what compression won back while it waited, and the delay is at the target at once.
        const float skipped = static_cast<float>(link.playout.cut_samples()) * 1000.0f / SR;
        EXPECT_LE(skipped, excess + 20.0f);
        EXPECT_GE(skipped, excess - 40.0f - 0.04f * static_cast<float>(at * FRAME_MS));
        EXPECT_NEAR(link.playout.backlog_cut().last_ms(), skipped, 0.5f);
        EXPECT_FLOAT_EQ(link.playout.backlog_cut().last_target_ms(), 80.0f);
        const std::size_t after = static_cast<std::size_t>(from + at + 1);
        for (std::size_t b = after; b < link.delay.size(); ++b)
            ASSERT_NEAR(link.delay[b], 80.0f, b < after + 50 ? 10.0f : 20.0f) << "block " << b - after << " after the cut";
    }
}

// A 2 s hole is an outage no target covers: its release raises nothing, and the cut takes
// the backlog down to the floor instead of the target holding the cap for the estimator's
// window and then falling for another 20 s.
TEST(BacklogCut, AfterAHoleNoTargetCoversTheCutGoesToTheFloor) {
    Link link(tone);
    link.timed = true;
    link.run(kWarm);
    link.run(kStall, true);
    const int from = static_cast<int>(link.out.size());
    link.run(1);
    EXPECT_LT(link.playout.target_ms(), PathEstimator::kMaxMs) << "the outage's release raised the target";
    link.run(30 * 50);
    ASSERT_EQ(link.playout.cuts(), 1u);
    EXPECT_FLOAT_EQ(link.playout.backlog_cut().last_target_ms(), 80.0f);
    const int at = link.cut_block() - from;
    EXPECT_LE(at, BacklogCut::kBoundBlocks + 1);
    for (std::size_t b = static_cast<std::size_t>(link.cut_block() + 1); b < link.delay.size(); ++b)
        ASSERT_NEAR(link.delay[b], 80.0f, 8.0f) << "block " << b << ", " << b - static_cast<std::size_t>(from) << " after the stall";
    EXPECT_FLOAT_EQ(link.playout.held_delay_ms(), 80.0f);
    EXPECT_EQ(link.playout.underruns(), 1u);
}

// A tone across the cut (the worst case: it never pauses, so the cut comes at the bound with
// the tone at full level) shows no step larger than its own slope.
TEST(BacklogCut, TheCrossfadeLeavesNoStep) {
    for (const double hz : {440.0, 1000.0, 97.0}) {
        SCOPED_TRACE(testing::Message() << hz << " Hz");
        static double s_hz;
        s_hz = hz;
        Link link([](std::uint32_t k) { return tone_at(k, s_hz); });
        link.run(kWarm);
        link.run(kStall, true);
        link.run(5 * 50);
        const int at = link.cut_block();
        ASSERT_GE(at, 0) << "no cut";
        const double slope = kAmp * 2 * std::numbers::pi * hz / SR;
        double worst = 0;
        int prev = link.out[static_cast<std::size_t>(at - 5)][static_cast<std::size_t>(FRAME_SAMPLES - 2)];
        for (int b = at - 4; b <= at + 5; ++b) {
            const Frame& f = link.out[static_cast<std::size_t>(b)];
            for (std::size_t i = 0; i < FRAME_SAMPLES; i += 2) {
                worst = std::max(worst, std::abs(static_cast<double>(f[i] - prev)));
                prev = f[i];
            }
        }
        EXPECT_LE(worst, slope * 1.02 + 2) << "a step across the cut (the tone's own slope " << slope << ")";
    }
}

// Where frame k of noise (unique, and never compressed) begins in the recording, or -1.
// Its head may fade in (the first frame after concealment): it is looked for further on.
constexpr long kPastFade = 400;
long find_frame(const std::vector<std::int16_t>& rec, std::uint32_t k) {
    const Frame f = noise(k);
    const auto it = std::search(rec.begin(), rec.end(), f.begin() + kPastFade, f.begin() + kPastFade + 64);
    return it == rec.end() ? -1 : static_cast<long>(it - rec.begin()) - kPastFade;
}

// The recording holds every frame received, in order, the ones the cut skipped included:
// with the cut and when every frame is kept alike.
TEST(BacklogCut, TheRecordingKeepsWhatTheCutSkipped) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping every frame" : "cutting");
        Link link(noise, keep);
        link.run(kWarm);
        const std::uint32_t first_held = link.sent;
        link.run(kStall, true);
        link.run(10 * 50);
        EXPECT_EQ(link.playout.cuts(), keep ? 0u : 1u);
        const long at = find_frame(link.rec.samples, first_held);
        ASSERT_GE(at, 0) << "the stall's first frame is not in the recording";
        // From there, frame after frame, up to the end of what played.
        std::size_t pos = static_cast<std::size_t>(at);
        std::uint32_t k = first_held;
        int whole = 0;
        for (; pos + FRAME_SAMPLES <= link.rec.samples.size(); pos += FRAME_SAMPLES, ++k, ++whole) {
            const Frame f = noise(k);
            const long skip = whole == 0 ? kPastFade : 0;
            ASSERT_TRUE(std::equal(f.begin() + skip, f.end(), link.rec.samples.begin() + static_cast<long>(pos) + skip))
                << "frame " << k << " (" << whole << " after the stall's first) is not whole in the recording";
        }
        // All that played after the stall, and what was cut on top.
        const double played_s = 10.0;
        const double cut_s = static_cast<double>(link.playout.cut_samples()) / SR;
        EXPECT_GE(whole * FRAME_MS / 1000.0, played_s + cut_s - 0.2);
        if (!keep) {
            EXPECT_GT(cut_s, 1.5);
        }
    }
}

}  // namespace
}  // namespace vn
