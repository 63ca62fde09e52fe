// Playout: concealment, drift control by resampling, and time compression of a large excess.
#include "link/playout.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vn {

namespace {

// The ratio is (kRateDen + d) / kRateDen, a step of about 15 ppm. The resampler rescales its
// phase by old and new denominators in 32 bits and refuses the change when that would
// overflow, so the denominator stays below 2^16; it is a prime, so the ratio is never
// reduced to another denominator.
constexpr std::uint32_t kRateDen = 65521;
// Input kept ahead of the resampler: one block at the fastest rate, and a little more.
constexpr std::size_t kMargin = 64;
constexpr std::size_t kFifoFrames = 4 * static_cast<std::size_t>(FRAME_SAMP);
// Concealment: the last frame played backwards (so it joins without a step) fading out.
constexpr int kFadeOut = 480;  // 10 ms
constexpr int kFadeIn = 96;    // 2 ms, on the first frame after a concealment
// Fill smoothing (time constant about 2 s at 50 blocks a second) and the PI controller.
constexpr float kEmaAlpha = 0.01f;
constexpr float kKp = 50.0f;  // ppm per ms of error
constexpr float kKi = 1.0f;   // ppm per ms·s of accumulated error
constexpr float kBlockS = static_cast<float>(FRAME_MS) / 1000.0f;
constexpr float kIntegrateWithinMs = 10.0f;
// Time compression starts this far above the target and stops below the second bound; under
// it the resampler alone holds the delay.
constexpr float kCompressOnMs = 50.0f;
constexpr float kCompressOffMs = 15.0f;
// Overlap and lag range of one compression step (in samples per channel).
constexpr int kOverlap = 240;
constexpr int kMinLag = 240;
constexpr int kMaxLag = FRAME_SAMP - kOverlap;

bool silent(const Frame& f) {
    return std::all_of(f.begin(), f.end(), [](std::int16_t s) { return s == 0; });
}

std::int16_t clip(float v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

Playout::Playout() : fifo_(kFifoFrames * CH) {
    int err = 0;
    // Created off unity so the resampler sizes its tables for fractional ratios now: a
    // later rate change then never allocates in the output callback.
    rs_ = speex_resampler_init_frac(CH, kRateDen + 1, kRateDen, SR, SR, 5, &err);
    if (!rs_) throw std::runtime_error("cannot create the resampler");
    speex_resampler_set_rate_frac(rs_, kRateDen, kRateDen, SR, SR);
    speex_resampler_skip_zeros(rs_);
}

Playout::~Playout() {
    speex_resampler_destroy(rs_);
}

void Playout::reset_now() {
    drift_ = drift_req_.load(std::memory_order_relaxed);
    fifo_frames_ = 0;
    have_last_ = false;
    missing_run_ = 0;
    fade_in_ = false;
    was_playing_ = false;
    compressing_ = false;
    ema_set_ = false;
    setpoint_ms_ = -1.0f;
    setpoint_pub_.store(0.0f, std::memory_order_relaxed);
    integ_ = 0.0f;
    applied_d_ = 0;
    speex_resampler_set_rate_frac(rs_, kRateDen, kRateDen, SR, SR);
    speex_resampler_reset_mem(rs_);
    speex_resampler_skip_zeros(rs_);
    ppm_.store(0, std::memory_order_relaxed);
    delay_ms_.store(0.0f, std::memory_order_relaxed);
}

void Playout::conceal(Frame& f) {
    if (missing_run_ == 0 && have_last_) {
        for (int n = 0; n < FRAME_SAMP; ++n) {
            const float g = n < kFadeOut ? 1.0f - static_cast<float>(n) / kFadeOut : 0.0f;
            const auto src = static_cast<std::size_t>(FRAME_SAMP - 1 - n) * CH;
            for (int c = 0; c < CH; ++c) {
                f[static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c)] =
                    clip(static_cast<float>(last_[src + static_cast<std::size_t>(c)]) * g);
            }
        }
    } else {
        f.fill(0);
    }
    ++missing_run_;
    fade_in_ = true;
    concealed_.fetch_add(1, std::memory_order_relaxed);
}

Playout::Got Playout::fetch(JitterBuffer* jb, Frame& f) {
    switch (jb->pop_into(f)) {
        case JitterBuffer::Pop::Played:
            if (fade_in_) {
                for (int n = 0; n < kFadeIn; ++n) {
                    const float g = static_cast<float>(n) / kFadeIn;
                    for (int c = 0; c < CH; ++c) {
                        auto& s = f[static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c)];
                        s = clip(static_cast<float>(s) * g);
                    }
                }
                fade_in_ = false;
            }
            last_ = f;
            have_last_ = true;
            missing_run_ = 0;
            was_playing_ = true;
            return Got::Audio;
        case JitterBuffer::Pop::Missing:
            conceal(f);
            return Got::Concealed;
        case JitterBuffer::Pop::Waiting:
            break;
    }
    if (!was_playing_) {
        f.fill(0);
        return Got::Silence;
    }
    // Ran dry while playing: the buffer refills meanwhile.
    if (missing_run_ == 0) underruns_.fetch_add(1, std::memory_order_relaxed);
    conceal(f);
    return Got::Concealed;
}

void Playout::append(const std::int16_t* s, std::size_t frames) {
    frames = std::min(frames, kFifoFrames - fifo_frames_);
    std::memcpy(&fifo_[fifo_frames_ * CH], s, frames * CH * sizeof(std::int16_t));
    fifo_frames_ += frames;
}

// Removes one stretch of about a pitch period from the frame (overlap-add at the lag where
// the frame best resembles itself), so the pitch stays while the delay shrinks. A frame of
// digital silence goes whole.
std::size_t Playout::compress_into_fifo(const Frame& f) {
    if (silent(f)) {
        compressed_.fetch_add(FRAME_SAMP, std::memory_order_relaxed);
        return 0;
    }
    std::array<float, FRAME_SAMP> mono{};
    for (int n = 0; n < FRAME_SAMP; ++n) {
        const auto i = static_cast<std::size_t>(n) * CH;
        mono[static_cast<std::size_t>(n)] = static_cast<float>(f[i]) + static_cast<float>(f[i + 1]);
    }
    int best = kMinLag;
    float best_score = -2.0f;
    for (int lag = kMinLag; lag <= kMaxLag; lag += 2) {
        float ab = 0, aa = 0, bb = 0;
        for (int n = 0; n < kOverlap; n += 2) {
            const float a = mono[static_cast<std::size_t>(n)];
            const float b = mono[static_cast<std::size_t>(n + lag)];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        const float score = ab / std::sqrt(aa * bb + 1.0f);
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    std::array<std::int16_t, FRAME_SAMPLES> out{};
    std::size_t w = 0;
    for (int n = 0; n < kOverlap; ++n) {
        const float g = static_cast<float>(n) / kOverlap;
        for (int c = 0; c < CH; ++c) {
            const float a = f[static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c)];
            const float b =
                f[static_cast<std::size_t>(n + best) * CH + static_cast<std::size_t>(c)];
            out[w++] = clip(a * (1.0f - g) + b * g);
        }
    }
    for (int n = best + kOverlap; n < FRAME_SAMP; ++n) {
        for (int c = 0; c < CH; ++c)
            out[w++] = f[static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c)];
    }
    append(out.data(), w / CH);
    compressed_.fetch_add(static_cast<std::uint64_t>(best), std::memory_order_relaxed);
    return w / CH;
}

void Playout::steer(float fill_ms, float target_ms, bool playing) {
    if (!playing) {
        ema_set_ = false;
        return;
    }
    if (!ema_set_) {
        ema_ms_ = fill_ms;
        ema_set_ = true;
    }
    if (setpoint_ms_ < 0.0f) {
        // Playout begins with the target held plus wherever the sender's block falls within
        // ours; that delay is held from then on, rather than slewing the rate at the start.
        setpoint_ms_ = std::clamp(fill_ms, target_ms, target_ms + FRAME_MS);
        setpoint_pub_.store(setpoint_ms_, std::memory_order_relaxed);
    }
    ema_ms_ += (fill_ms - ema_ms_) * kEmaAlpha;
    delay_ms_.store(ema_ms_, std::memory_order_relaxed);
    const float err = ema_ms_ - setpoint_ms_;
    // The integral learns the clocks' steady difference; a large error is a transient (a
    // stall, a refill) for the proportional part and compression, and must not wind it up.
    if (!compressing_ && std::abs(err) < kIntegrateWithinMs) {
        constexpr float kIntegMax = DRIFT_MAX_PPM / kKi;
        integ_ = std::clamp(integ_ + err * kBlockS, -kIntegMax, kIntegMax);
    }
    const float want = std::clamp(kKp * err + kKi * integ_, static_cast<float>(-DRIFT_MAX_PPM),
                                  static_cast<float>(DRIFT_MAX_PPM));
    const int d = static_cast<int>(std::lround(want * 1e-6f * kRateDen));
    // Every change recomputes the filter, so it is set only when the step changes.
    if (d != applied_d_) {
        const int rc = speex_resampler_set_rate_frac(
            rs_, static_cast<std::uint32_t>(static_cast<int>(kRateDen) + d), kRateDen, SR, SR);
        if (rc == RESAMPLER_ERR_SUCCESS) {
            applied_d_ = d;
            ppm_.store(static_cast<int>(std::lround(d * 1e6 / kRateDen)),
                       std::memory_order_relaxed);
        }
    }
}

Playout::Block Playout::next(JitterBuffer* jb, Frame& out, float since_push_ms) {
    if (reset_req_.exchange(false, std::memory_order_acquire)) reset_now();
    if (!jb) {
        out.fill(0);
        return Block::Silence;
    }
    if (!drift_) {
        const Got g = fetch(jb, out);
        delay_ms_.store(static_cast<float>(jb->latency_ms()), std::memory_order_relaxed);
        return g == Got::Audio ? Block::Audio
                               : (g == Got::Concealed ? Block::Concealed : Block::Silence);
    }

    const float target_ms = static_cast<float>(jb->target() * FRAME_MS);
    // The resampler's own queue holds half a block on average; like the device's block it
    // is not buffer delay, so the buffer keeps its whole target as a margin against jitter.
    constexpr float kQueueMs = (FRAME_SAMP / 2 + kMargin) * 1000.0f / SR;
    const float fill_ms =
        static_cast<float>(jb->level() * FRAME_SAMP + fifo_frames_) * 1000.0f / SR - kQueueMs +
        std::clamp(since_push_ms, 0.0f, static_cast<float>(FRAME_MS));
    const float held = setpoint_ms_ < 0.0f ? target_ms : setpoint_ms_;
    if (fill_ms > held + kCompressOnMs) compressing_ = true;
    if (fill_ms < held + kCompressOffMs) compressing_ = false;
    steer(fill_ms, target_ms, was_playing_);

    bool audio = false, concealed = false;
    Frame f;
    while (fifo_frames_ < static_cast<std::size_t>(FRAME_SAMP) + kMargin) {
        const Got g = fetch(jb, f);
        if (g == Got::Audio) {
            audio = true;
            if (compressing_) {
                compress_into_fifo(f);
                continue;
            }
        }
        if (g == Got::Concealed) concealed = true;
        append(f.data(), FRAME_SAMP);
    }
    spx_uint32_t in_len = static_cast<spx_uint32_t>(fifo_frames_);
    spx_uint32_t out_len = FRAME_SAMP;
    speex_resampler_process_interleaved_int(rs_, fifo_.data(), &in_len, out.data(), &out_len);
    if (out_len < static_cast<spx_uint32_t>(FRAME_SAMP)) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(out_len) * CH, out.end(),
                  std::int16_t{0});
    }
    in_len = std::min<spx_uint32_t>(in_len, static_cast<spx_uint32_t>(fifo_frames_));
    std::memmove(fifo_.data(), fifo_.data() + static_cast<std::size_t>(in_len) * CH,
                 (fifo_frames_ - in_len) * CH * sizeof(std::int16_t));
    fifo_frames_ -= in_len;
    if (audio) return Block::Audio;
    if (concealed) return Block::Concealed;
    return was_playing_ ? Block::Audio : Block::Silence;
}

}  // namespace vn
