// The playout path against a simulated sender whose clock runs apart from the output's:
// the delay held at the buffer's target, and the excess after a stall won back without
// changing the pitch.
#include "link/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>

namespace vn {
namespace {

constexpr double kToneHz = 440.0;

Frame tone_block(std::uint32_t k) {
    Frame f{};
    for (int i = 0; i < FRAME_SAMP; ++i) {
        const double t = (static_cast<double>(k) * FRAME_SAMP + i) / SR;
        const auto v = static_cast<std::int16_t>(
            std::lround(10000.0 * std::sin(2 * std::numbers::pi * kToneHz * t)));
        f[static_cast<std::size_t>(i) * 2] = v;
        f[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    return f;
}

// Upward zero crossings of the left channel, as a frequency over the given blocks.
double frequency(const std::vector<Frame>& blocks) {
    int crossings = 0;
    std::int16_t prev = 0;
    for (const Frame& f : blocks) {
        for (std::size_t i = 0; i < FRAME_SAMPLES; i += 2) {
            if (prev < 0 && f[i] >= 0) ++crossings;
            prev = f[i];
        }
    }
    return crossings / (static_cast<double>(blocks.size()) * FRAME_MS / 1000.0);
}

// A sender `skew_ppm` fast (negative: slow) against the output, pushing straight into the
// buffer. `hold(block)` true: the sender's frames are held back (a stalled network) and
// arrive all at once when it turns false.
struct Sim {
    JitterBuffer jb{80};
    Playout playout;
    double credit = 0.0;
    std::uint32_t seq = 0;
    std::uint32_t held_from = 0;
    bool holding = false;

    void block(double skew_ppm, bool hold, Frame& out) {
        credit += 1.0 + skew_ppm * 1e-6;
        while (credit >= 1.0) {
            credit -= 1.0;
            ++seq;
        }
        if (hold && !holding) {
            holding = true;
            held_from = sent;
        }
        if (!hold) {
            holding = false;
            for (; sent < seq; ++sent)
                jb.push(sent, tone_block(sent));
        }
        // The last frame was made `credit` of a block ago.
        playout.next(&jb, out, hold ? 0.0f : static_cast<float>(credit) * FRAME_MS);
    }
    std::uint32_t sent = 0;
};

// The delay being held: the target.
float held(const Sim& sim) {
    const float h = sim.playout.held_delay_ms();
    EXPECT_FLOAT_EQ(h, 80.0f);
    return h;
}

TEST(Playout, DriftControlHoldsTheDelayUnderClockSkew) {
    struct Case {
        double skew_ppm;
        bool drift;
        bool holds;
    };
    // Ten minutes each; without drift control the same skew moves the delay out of bounds.
    const Case cases[] = {{200, true, true}, {-200, true, true}, {200, false, false}};
    constexpr int kBlocks = 10 * 60 * 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skew_ppm << " ppm, drift control " << c.drift);
        Sim sim;
        sim.playout.set_drift_control(c.drift);
        Frame out{};
        float worst = 0.0f;
        for (int b = 0; b < kBlocks; ++b) {
            sim.block(c.skew_ppm, false, out);
            if (b >= 50) {
                const float ref = c.drift ? held(sim) : 80.0f;
                worst = std::max(worst, std::abs(sim.playout.delay_ms() - ref));
            }
        }
        if (c.holds) {
            EXPECT_LE(worst, 10.0f);
            EXPECT_EQ(sim.playout.underruns(), 0u);
            EXPECT_EQ(sim.jb.late_frames() + sim.jb.overflow_frames(), 0u);
            EXPECT_EQ(sim.playout.compressed_samples(), 0u) << "no sound was cut";
            EXPECT_NEAR(sim.playout.correction_ppm(), c.skew_ppm, 60.0)
                << "the rate does not follow the sender's clock";
        } else {
            EXPECT_GT(worst, 10.0f) << "the fixture shows no drift";
        }
    }
}

TEST(Playout, ExcessAfterAStallDrainsWithoutChangingThePitch) {
    Sim sim;
    sim.playout.set_keep_every_frame(true);  // compression alone, every frame played
    Frame out{};
    for (int b = 0; b < 10 * 50; ++b)
        sim.block(0, false, out);
    for (int b = 0; b < 2 * 50; ++b)  // two seconds stalled, then everything at once
        sim.block(0, true, out);
    EXPECT_EQ(sim.playout.underruns(), 1u);
    EXPECT_GT(sim.playout.concealed(), 90u);

    std::vector<Frame> during;
    int last_out = -1;  // the last block whose delay was more than 20 ms off
    for (int b = 0; b < 90 * 50; ++b) {
        sim.block(0, false, out);
        if (std::abs(sim.playout.delay_ms() - held(sim)) > 20.0f) last_out = b;
        if (b >= 5 && during.size() < 50) during.push_back(out);
    }
    ASSERT_GT(last_out, 0) << "the fixture made no excess";
    EXPECT_LT(last_out, 60 * 50) << "back within 20 ms only after " << last_out / 50 << " s";
    EXPECT_GT(sim.playout.compressed_samples(), 0u);
    EXPECT_EQ(sim.playout.underruns(), 1u) << "draining ran the buffer dry";
    ASSERT_FALSE(during.empty());
    EXPECT_NEAR(frequency(during), kToneHz, kToneHz * 0.03) << "time compression moved the pitch";
}

// A lossy path: each lost segment resent 60-100 ms late with what follows held until it is in,
// about one every 2 s, for two minutes; then a minute clean. The holes that ran the buffer dry
// at first stay covered, and their refills are not taken for the clocks' difference: learnt,
// they wound the integral up to its limit, and the delay sat under the target once the losses
// stopped. Over each block phase, since where our blocks fall decides what a hole costs.
TEST(Playout, ALossyPathsHolesStayCoveredAndTeachTheDriftControlNothing) {
    const auto pseudo = [](std::uint32_t n, double span) {
        std::uint32_t x = n * 2654435761u + 12345u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        return span * static_cast<double>(x % 1000) / 1000.0;
    };
    const auto arrival = [&pseudo](std::uint32_t n) {
        double t = 20.0 * n + 3.0;
        for (std::uint32_t k = n > 6 ? n - 6 : 0; k <= n; ++k) {
            const double sent = 20.0 * k;
            if (sent >= 5000.0 && sent < 125000.0 && pseudo(k * 31u + 5u, 1000.0) < 10.0)
                t = std::max(t, sent + 3.0 + 60.0 + pseudo(k, 40.0));
        }
        return t;
    };
    for (const double phase : {1.0, 10.0, 19.0}) {
        SCOPED_TRACE(testing::Message() << "our blocks " << phase << " ms after the sender's");
        JitterBuffer jb(80);
        Playout p;
        Frame out{};
        std::uint32_t sent = 0;
        double last = 0.0;
        std::uint64_t dry_at_30s = 0, dry_at_end_of_loss = 0;
        float worst_after = 0.0f;
        int worst_ppm_after = 0;
        for (int b = 0; b < 185 * 50; ++b) {
            const double now = b * 20.0 + phase;
            while (arrival(sent) <= now) {
                last = arrival(sent);
                p.note_arrival(sent, last);
                jb.push(sent, tone_block(sent));
                ++sent;
            }
            p.tick(now);
            p.next(&jb, out, static_cast<float>(now - last));
            if (b == 30 * 50) dry_at_30s = p.underruns();
            if (b == 125 * 50) dry_at_end_of_loss = p.underruns();
            if (b >= 165 * 50) {
                worst_after = std::max(worst_after, std::abs(p.delay_ms() - p.held_delay_ms()));
                worst_ppm_after = std::max(worst_ppm_after, std::abs(p.correction_ppm()));
            }
        }
        EXPECT_GT(p.underruns(), 0u) << "the fixture's holes never ran the buffer dry";
        EXPECT_LE(dry_at_30s, 2u) << "the first holes: more got past than the first ones";
        EXPECT_EQ(dry_at_end_of_loss, dry_at_30s)
            << "holes got past the target while the losses went on";
        EXPECT_EQ(p.underruns(), dry_at_end_of_loss);
        EXPECT_LE(worst_after, 3.0f) << "the delay is off the target once the losses stopped";
        EXPECT_LE(worst_ppm_after, 100) << "the correction learnt the refills, not the clocks";
        EXPECT_FLOAT_EQ(p.held_delay_ms(), 80.0f)
            << "the cover was not let go once the path calmed";
    }
}

// Wherever the sender's block falls within ours when playout begins, the link holds the
// target itself, not the target plus that phase, from the first seconds on; the start gives
// up nothing but what plays before the first audio.
TEST(Playout, PlayoutBeginsAtTheTargetWhateverTheSendersPhase) {
    for (const float phase_ms : {0.0f, 7.0f, 13.0f, 19.5f}) {
        SCOPED_TRACE(testing::Message() << "sender's phase " << phase_ms << " ms");
        JitterBuffer jb(80);
        Playout p;
        Frame out{};
        float worst = 0.0f;
        std::vector<Frame> heard;
        for (std::uint32_t b = 0; b < 10 * 50; ++b) {
            jb.push(b, tone_block(b));
            p.next(&jb, out, phase_ms);
            if (b >= 2 * 50) worst = std::max(worst, std::abs(p.delay_ms() - 80.0f));
            if (b >= 50 && heard.size() < 100) heard.push_back(out);
        }
        EXPECT_FLOAT_EQ(p.held_delay_ms(), 80.0f);
        EXPECT_LE(worst, 3.0f) << "the delay held is not the target";
        EXPECT_NEAR(frequency(heard), kToneHz, 2.0);
        EXPECT_EQ(p.concealed(), 0u);
    }
}

// The packets' phase in our blocks wobbles from block to block (here ±4 ms, either way at the
// block where playout begins): the start is trimmed to the mean, so the delay sits on the
// target from the first seconds and the resampler is not left correcting the start's error
// off pitch for tens of seconds.
TEST(Playout, TheStartIsTrimmedToThePacketsMeanPhaseNotOneBlocksWobble) {
    for (const float phase_ms : {6.0f, 15.0f}) {
        for (const float first : {4.0f, -4.0f}) {
            SCOPED_TRACE(testing::Message() << "phase " << phase_ms << " ms, wobble " << first);
            JitterBuffer jb(80);
            Playout p;
            Frame out{};
            float worst_ms = 0.0f;
            int worst_ppm = 0;
            for (std::uint32_t b = 0; b < 10 * 50; ++b) {
                jb.push(b, tone_block(b));
                p.next(&jb, out, phase_ms + (b % 2 == 0 ? first : -first));
                if (b >= 2 * 50) {
                    worst_ms = std::max(worst_ms, std::abs(p.delay_ms() - 80.0f));
                    worst_ppm = std::max(worst_ppm, std::abs(p.correction_ppm()));
                }
            }
            EXPECT_LE(worst_ms, 1.0f) << "the start left the delay off the target";
            EXPECT_LE(worst_ppm, 100) << "the resampler corrects the start's error off pitch";
        }
    }
}

Frame noise_block(std::uint32_t k) {
    Frame f{};
    std::uint32_t x = k * 2654435761u + 1u;
    for (auto& v : f) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) / 4 - 8192);
    }
    return f;
}

// Compression wins back an excess and expansion builds the buffer up to a raised target,
// each only where the waveform repeats (a tone), never in noise, and never faster than a
// few per cent of the tempo.
TEST(Playout, TimeScaleChangesOnlyWhereTheWaveformRepeats) {
    struct Case {
        const char* name;
        Frame (*make)(std::uint32_t);
        bool excess;     // true: a 400 ms backlog to win back; false: a target raised by 200 ms
        bool stretched;  // whether any time-scale change may happen
    };
    const Case cases[] = {
        {"tone, excess", [](std::uint32_t k) { return tone_block(k); }, true, true},
        {"noise, excess", noise_block, true, false},
        {"tone, target raised", [](std::uint32_t k) { return tone_block(k); }, false, true},
        {"noise, target raised", noise_block, false, false},
    };
    constexpr int kBlocks = 20 * 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb(80);
        Playout p;
        p.set_keep_every_frame(true);  // a 400 ms excess would be cut otherwise
        Frame out{};
        std::uint32_t sent = 0;
        const auto push = [&](double t_ms) {
            p.note_arrival(sent, t_ms);
            jb.push(sent, c.make(sent));
            ++sent;
        };
        for (int b = 0; b < 5 * 50; ++b) {
            push(b * 20.0);
            p.tick(b * 20.0);
            p.next(&jb, out, 10.0f);
        }
        if (c.excess) {
            for (int i = 0; i < 20; ++i, ++sent)  // 400 ms more than lateness explains
                jb.push(sent, c.make(sent));
        } else {
            p.note_arrival(sent, 5 * 50 * 20.0 + 200.0);  // one frame 200 ms late
        }
        const std::uint64_t before = p.compressed_samples() + p.expanded_samples();
        for (int b = 5 * 50; b < 5 * 50 + kBlocks; ++b) {
            push(b * 20.0);
            p.tick(b * 20.0);
            p.next(&jb, out, 10.0f);
        }
        const std::uint64_t changed = p.compressed_samples() + p.expanded_samples() - before;
        if (c.stretched) {
            EXPECT_GT(changed, 0u);
        } else {
            EXPECT_EQ(changed, 0u) << "noise was cut or repeated";
        }
        EXPECT_LE(changed, static_cast<std::uint64_t>(0.04 * kBlocks * FRAME_SAMP + FRAME_SAMP))
            << "faster than 4 % of the tempo";
        EXPECT_EQ(p.underruns(), 0u);
    }
}

// A path that queues (each frame 5 ms later than the one before, for 4 s) runs the buffer
// dry over and over. That lateness is delay: a dry buffer starts again once it holds the
// floor, so each gap is a few frames long (what the decoder's concealment covers), rather
// than waiting for a target raised ever higher by the queue while the gaps grow.
TEST(Playout, ADryBufferOnAQueueingPathStartsAgainAtTheFloor) {
    JitterBuffer jb(80);
    Playout p;
    Frame out{};
    const auto arrival = [](std::uint32_t n) {
        const double sent = 20.0 * n;
        if (sent < 5000.0) return sent;
        return sent + 5.0 * std::min<double>(n - 250, 200);  // queueing from 5 s, for 4 s
    };
    std::uint32_t sent = 0;
    int gap = 0, longest = 0, gaps = 0;
    for (int b = 0; b < 12 * 50; ++b) {
        const double now = b * 20.0;
        while (arrival(sent) <= now) {
            p.note_arrival(sent, arrival(sent));
            jb.push(sent, tone_block(sent));
            ++sent;
        }
        p.tick(now);
        const Playout::Block r = p.next(&jb, out, 10.0f);
        if (b < 5 * 50) continue;
        if (r == Playout::Block::Audio) {
            gaps += gap > 0;
            gap = 0;
        } else {
            longest = std::max(longest, ++gap);
        }
    }
    EXPECT_GE(gaps, 3) << "the queue should have run the buffer dry again and again";
    EXPECT_LE(longest, 7) << "a dry buffer waited for the raised target";
}

}  // namespace
}  // namespace vn
