// Playout: decoding and concealment, a target that follows the path, drift control by
// resampling, and time-scale changes where the waveform allows them.
#include "link/playout.h"

#include "link/correlation.h"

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
// reduced to another denominator (at exactly 1/1 it would be, and the phase would be lost:
// a click). So once steering has begun, d never returns to 0.
constexpr std::uint32_t kRateDen = 65521;
// Input kept ahead of the resampler: one block at the fastest rate, and a little more.
constexpr std::size_t kMargin = 64;
constexpr std::size_t kFifoFrames = 4 * static_cast<std::size_t>(FRAME_SAMP);
// Concealment without the decoder's help: the last frame played backwards (so it joins
// without a step) fading out.
constexpr int kFadeOut = 480;  // 10 ms
constexpr int kFadeIn = 96;    // 2 ms, on the first frame after a concealment
// Where the output starts or stops (reception, a new buffer, a reset): 5 ms.
constexpr int kEdgeFade = 240;
// The decoder's own concealment covers this many frames in a row, then silence.
constexpr int kPlcFrames = 5;
// Fill smoothing (time constant about 2 s at 50 blocks a second) and the PI controller.
constexpr float kEmaAlpha = 0.01f;
constexpr float kKp = 50.0f;  // ppm per ms of error
constexpr float kKi = 1.0f;   // ppm per ms·s of accumulated error
constexpr float kBlockS = static_cast<float>(FRAME_MS) / 1000.0f;
constexpr float kIntegrateWithinMs = 10.0f;
// After a refill or a move of the target the integral waits for the error to come back within
// kSettleMs, or to stop shrinking (by kSettleStepMs in kSettleBlocks, 2 s).
constexpr float kSettleMs = 1.0f;
constexpr float kSettleStepMs = 0.1f;
constexpr int kSettleBlocks = 100;
// Time-scale changes start this far from the held delay and stop inside the second bound;
// within it the resampler alone holds the delay.
constexpr float kStretchOnMs = 20.0f;
constexpr float kStretchOffMs = 5.0f;
// At most this share of the tempo goes to time-scale changes: 4 %, under a listener's notice.
constexpr float kMaxTempo = 0.04f;
// A cut or a repeat only where the frame resembles itself this well a period later; noise
// never does, and is left alone rather than made to flutter.
constexpr float kMinCorrelation = 0.8f;
// Below this peak a frame counts as quiet: dropped whole, or repeated when it is silence.
constexpr std::int16_t kQuietPeak = 33;  // about -60 dBFS
// Overlap and lag range of one time-scale step (in samples per channel).
constexpr int kOverlap = 240;
constexpr int kMinLag = 240;
constexpr int kMaxLag = FRAME_SAMP - kOverlap;

std::int16_t peak_of(const Frame& f) {
    int p = 0;
    for (const std::int16_t s : f)
        p = std::max(p, std::abs(static_cast<int>(s)));
    return static_cast<std::int16_t>(std::min(p, 32767));
}

std::int16_t clip(float v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

std::size_t at(int n, int c) {
    return static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c);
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
    rec_pos_ = 0;
    cut_.reset();
    have_last_ = false;
    missing_run_ = 0;
    fade_in_ = kEdgeFade;
    was_playing_ = false;
    compressing_ = false;
    expanding_ = false;
    stretch_budget_ = 0.0f;
    ema_set_ = false;
    setpoint_ms_ = -1.0f;
    started_ = false;
    since_sum_ = 0.0f;
    since_n_ = 0;
    setpoint_pub_.store(0.0f, std::memory_order_relaxed);
    integ_ = 0.0f;
    settle_blocks_ = 0;
    applied_d_ = 0;
    est_.reset();
    speex_resampler_set_rate_frac(rs_, kRateDen, kRateDen, SR, SR);
    speex_resampler_reset_mem(rs_);
    speex_resampler_skip_zeros(rs_);
    ppm_.store(0, std::memory_order_relaxed);
    delay_ms_.store(0.0f, std::memory_order_relaxed);
}

// The last block played, backwards (it joins without a step), fading out over 5 ms.
void Playout::fade_out_last(Frame& out) {
    out.fill(0);
    for (int n = 0; n < kEdgeFade; ++n) {
        const float g = 1.0f - static_cast<float>(n) / kEdgeFade;
        for (int c = 0; c < CH; ++c)
            out[at(n, c)] = clip(static_cast<float>(last_out_[at(FRAME_SAMP - 1 - n, c)]) * g);
    }
}

void Playout::conceal(Frame& f, FrameCodec* decoder) {
    const bool plc = decoder && missing_run_ < kPlcFrames && have_last_;
    if (plc && decoder->conceal_into(f)) {
        // The decoder joins its concealment and the next packet itself.
        if (missing_run_ + 1 >= kPlcFrames) {
            for (int n = 0; n < FRAME_SAMP; ++n) {
                const float g = 1.0f - static_cast<float>(n) / FRAME_SAMP;
                for (int c = 0; c < CH; ++c) f[at(n, c)] = clip(f[at(n, c)] * g);
            }
            fade_in_ = kFadeIn;
        }
    } else if (missing_run_ == 0 && have_last_) {
        for (int n = 0; n < FRAME_SAMP; ++n) {
            const float g = n < kFadeOut ? 1.0f - static_cast<float>(n) / kFadeOut : 0.0f;
            for (int c = 0; c < CH; ++c)
                f[at(n, c)] = clip(static_cast<float>(last_[at(FRAME_SAMP - 1 - n, c)]) * g);
        }
        fade_in_ = kFadeIn;
    } else {
        f.fill(0);
        fade_in_ = kFadeIn;
    }
    ++missing_run_;
    concealed_.fetch_add(1, std::memory_order_relaxed);
}

Playout::Got Playout::fetch(JitterBuffer* jb, Frame& f, FrameCodec* decoder) {
    std::span<const std::uint8_t> pkt;
    switch (jb->pop_packet(pkt)) {
        case JitterBuffer::Pop::Played: {
            bool ok = false;
            if (decoder) {
                ok = decoder->decode_frame(pkt, f);
            } else if (pkt.size() == FRAME_BYTES) {
                std::memcpy(f.data(), pkt.data(), FRAME_BYTES);
                ok = true;
            }
            if (!ok) {
                conceal(f, decoder);
                return Got::Concealed;
            }
            if (fade_in_ > 0) {
                for (int n = 0; n < fade_in_; ++n) {
                    const float g = static_cast<float>(n) / static_cast<float>(fade_in_);
                    for (int c = 0; c < CH; ++c) f[at(n, c)] = clip(static_cast<float>(f[at(n, c)]) * g);
                }
                fade_in_ = 0;
            }
            last_ = f;
            have_last_ = true;
            missing_run_ = 0;
            was_playing_ = true;
            return Got::Audio;
        }
        case JitterBuffer::Pop::Missing:
            conceal(f, decoder);
            return Got::Concealed;
        case JitterBuffer::Pop::Waiting:
            break;
    }
    if (!was_playing_) {
        f.fill(0);
        return Got::Silence;
    }
    // Ran dry while playing: the buffer refills meanwhile, and the target learns of the hole.
    if (missing_run_ == 0) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        est_.ran_dry();
    }
    conceal(f, decoder);
    return Got::Concealed;
}

void Playout::append(const std::int16_t* s, std::size_t frames) {
    frames = std::min(frames, kFifoFrames - fifo_frames_);
    std::memcpy(&fifo_[fifo_frames_ * CH], s, frames * CH * sizeof(std::int16_t));
    fifo_frames_ += frames;
}

bool Playout::stretch_into_fifo(const Frame& f, int dir) {
    const std::int16_t peak = peak_of(f);
    if (peak <= kQuietPeak) {
        // A quiet frame: dropped whole, or (silence only) played twice.
        if (dir < 0) {
            compressed_.fetch_add(FRAME_SAMP, std::memory_order_relaxed);
            return true;
        }
        if (peak != 0) return false;
        append(f.data(), FRAME_SAMP);
        append(f.data(), FRAME_SAMP);
        expanded_.fetch_add(FRAME_SAMP, std::memory_order_relaxed);
        return true;
    }
    if (stretch_budget_ < static_cast<float>(kMinLag)) return false;
    std::array<float, FRAME_SAMP> mono{};
    for (int n = 0; n < FRAME_SAMP; ++n)
        mono[static_cast<std::size_t>(n)] =
            static_cast<float>(f[at(n, 0)]) + static_cast<float>(f[at(n, 1)]);
    const int max_lag = std::min(kMaxLag, static_cast<int>(stretch_budget_));
    int best = 0;
    float best_score = kMinCorrelation;
    for (int lag = kMinLag; lag <= max_lag; lag += 2) {
        const float score =
            normalized_correlation(&mono[0], &mono[static_cast<std::size_t>(lag)], kOverlap, 2);
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    if (best == 0) return false;  // nothing repeats: leave it whole
    stretch_budget_ -= static_cast<float>(best);

    std::array<std::int16_t, 2 * FRAME_SAMPLES> out{};
    std::size_t w = 0;
    if (dir < 0) {
        // f[0, ov) fading into f[lag, lag + ov), then the rest from lag + ov.
        for (int n = 0; n < kOverlap; ++n) {
            const float g = static_cast<float>(n) / kOverlap;
            for (int c = 0; c < CH; ++c)
                out[w++] = clip(f[at(n, c)] * (1.0f - g) + f[at(n + best, c)] * g);
        }
        for (int n = best + kOverlap; n < FRAME_SAMP; ++n)
            for (int c = 0; c < CH; ++c) out[w++] = f[at(n, c)];
        compressed_.fetch_add(static_cast<std::uint64_t>(best), std::memory_order_relaxed);
    } else {
        // f[0, lag + ov) whole, then f[lag, lag + ov) fading into f[0, ov) and the frame
        // again from ov: one period played twice.
        for (int n = 0; n < best; ++n)
            for (int c = 0; c < CH; ++c) out[w++] = f[at(n, c)];
        for (int n = 0; n < kOverlap; ++n) {
            const float g = static_cast<float>(n) / kOverlap;
            for (int c = 0; c < CH; ++c)
                out[w++] = clip(f[at(n + best, c)] * (1.0f - g) + f[at(n, c)] * g);
        }
        for (int n = kOverlap; n < FRAME_SAMP; ++n)
            for (int c = 0; c < CH; ++c) out[w++] = f[at(n, c)];
        expanded_.fetch_add(static_cast<std::uint64_t>(best), std::memory_order_relaxed);
    }
    append(out.data(), w / CH);
    return true;
}

// Playout begins with the buffer at its target plus wherever the sender's block fell within
// ours, up to a block more: kept, that would be delay for the whole link. It goes here, where
// it costs nothing: the silence queued before the first frame, then the head of that frame,
// which fades in anyway.
void Playout::trim_start(Frame& f, float excess_ms) {
    auto drop = static_cast<std::size_t>(std::max(0.0f, excess_ms) * SR / 1000.0f);
    const std::size_t from_fifo = std::min(drop, fifo_frames_);
    std::memmove(fifo_.data(), fifo_.data() + from_fifo * CH,
                 (fifo_frames_ - from_fifo) * CH * sizeof(std::int16_t));
    fifo_frames_ -= from_fifo;
    const auto skip = static_cast<int>(
        std::min(drop - from_fifo, static_cast<std::size_t>(FRAME_SAMP - kEdgeFade)));
    const int left = FRAME_SAMP - skip;
    for (int n = 0; n < kEdgeFade; ++n) {
        const float g = static_cast<float>(n) / kEdgeFade;
        for (int c = 0; c < CH; ++c)
            f[at(n + skip, c)] = clip(static_cast<float>(f[at(n + skip, c)]) * g);
    }
    append(f.data() + static_cast<std::size_t>(skip) * CH, static_cast<std::size_t>(left));
}

void Playout::steer(float fill_ms, float setpoint_ms, bool playing) {
    if (!playing) {
        ema_set_ = false;
        return;
    }
    if (!ema_set_) {
        ema_ms_ = fill_ms;
        ema_set_ = true;
    }
    ema_ms_ += (fill_ms - ema_ms_) * kEmaAlpha;
    delay_ms_.store(ema_ms_, std::memory_order_relaxed);
    const float err = ema_ms_ - setpoint_ms;
    // A refill after the buffer ran dry leaves up to a block more than the target, and a moved
    // target leaves the fill behind it: errors under kIntegrateWithinMs that the proportional
    // part wins back over tens of seconds. Learnt, a lossy path's refills wound the integral up
    // to its limit and left the delay under the target once the losses stopped. So it waits
    // while the error still shrinks: until it is back near zero or, on clocks apart, where the
    // proportional part alone holds it, which is the clocks' difference to learn.
    const std::uint64_t dry = underruns_.load(std::memory_order_relaxed);
    if (dry != seen_underruns_ || std::abs(setpoint_ms - last_setpoint_ms_) > 0.01f) {
        seen_underruns_ = dry;
        settle_blocks_ = kSettleBlocks;
        settle_low_ms_ = std::abs(err);
    }
    last_setpoint_ms_ = setpoint_ms;
    if (settle_blocks_ > 0) {
        if (std::abs(err) < settle_low_ms_ - kSettleStepMs) {
            settle_low_ms_ = std::abs(err);
            settle_blocks_ = kSettleBlocks;
        }
        if (std::abs(err) < kSettleMs || --settle_blocks_ == 0) settle_blocks_ = 0;
    }
    // The integral learns the clocks' steady difference; a large error is a transient (a
    // stall, a refill, a new target) for the proportional part and the time-scale changes,
    // and must not wind it up.
    if (settle_blocks_ == 0 && !compressing_ && !expanding_ && std::abs(err) < kIntegrateWithinMs) {
        constexpr float kIntegMax = DRIFT_MAX_PPM / kKi;
        integ_ = std::clamp(integ_ + err * kBlockS, -kIntegMax, kIntegMax);
    }
    const float want = std::clamp(kKp * err + kKi * integ_, static_cast<float>(-DRIFT_MAX_PPM),
                                  static_cast<float>(DRIFT_MAX_PPM));
    int d = static_cast<int>(std::lround(want * 1e-6f * kRateDen));
    // Never back to exactly 1/1 once moved: that would reset the resampler's phase.
    if (d == 0 && applied_d_ != 0) d = applied_d_ > 0 ? 1 : -1;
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

void Playout::cut_backlog(JitterBuffer* jb, const Frame& first, FrameCodec* decoder,
                          float excess_ms, float held_ms, ReceivedSink* rec) {
    const bool at_pause = cut_.in_pause();
    // The recording keeps everything received: what waits in the resampler's input up to the
    // join, then each frame skipped, then the frame after the skip whole.
    const std::size_t join_at = fifo_frames_;
    if (rec && join_at > rec_pos_) rec->received(fifo_.data() + rec_pos_ * CH, join_at - rec_pos_);
    if (rec) rec->received(first.data(), FRAME_SAMP);
    // Whole frames to within 5 ms either way of the excess; the join's offset takes the rest.
    const int frames = std::max(1, static_cast<int>((excess_ms + 5.0f) / FRAME_MS));
    const int rest = static_cast<int>((excess_ms - static_cast<float>(frames * FRAME_MS)) * SR / 1000.0f);
    std::uint64_t skipped = FRAME_SAMP;
    // `first` was one of them. Numbers that never came hold nothing: the level says what goes.
    const std::size_t more = static_cast<std::size_t>(frames - 1);
    const std::size_t goal = jb->level() > more ? jb->level() - more : 0;
    Frame f;
    for (int pops = 0; jb->level() > goal && pops < 2 * frames + 8; ++pops) {
        if (fetch(jb, f, decoder) == Got::Silence) break;
        if (rec) rec->received(f.data(), FRAME_SAMP);
        skipped += FRAME_SAMP;
    }
    Frame after;
    fetch(jb, after, decoder);
    cut_.hear(after);
    constexpr int kHalfMs = SR / 200;  // 5 ms
    const int offset = BacklogCut::align(first, after, rest - kHalfMs, rest + kHalfMs);
    std::array<std::int16_t, FRAME_SAMPLES> joined{};
    append(joined.data(), static_cast<std::size_t>(BacklogCut::join(first, after, offset, joined.data())));
    if (rec) rec->received(after.data(), static_cast<std::size_t>(offset + BacklogCut::kFade));
    rec_pos_ = join_at + BacklogCut::kFade;
    skipped += static_cast<std::uint64_t>(offset);
    // The smoothing starts afresh from the fill after the cut, and compression has nothing
    // left to do.
    ema_ms_ = held_ms + excess_ms - static_cast<float>(skipped) * 1000.0f / SR;
    compressing_ = false;
    cut_.made(skipped, held_ms, at_pause);
}

void Playout::note_arrival(std::uint32_t seq, double t_ms) {
    if (drift_) est_.arrival(seq, t_ms);
}

void Playout::tick(double t_ms) {
    if (drift_) est_.tick(t_ms);
}

Playout::Block Playout::next(JitterBuffer* jb, Frame& out, float since_push_ms,
                             FrameCodec* decoder, ReceivedSink* rec) {
    if (reset_req_.exchange(false, std::memory_order_acquire)) {
        const bool fade = out_audible_;
        reset_now();
        if (fade) {
            // Whatever played last fades out rather than stopping in one sample.
            fade_out_last(out);
            last_out_ = out;
            out_audible_ = false;
            if (rec) rec->received(out.data(), FRAME_SAMP);
            return Block::Silence;  // for the meters: nothing more is played
        }
    }
    Block result = Block::Silence;
    if (!jb) {
        out.fill(0);
        if (rec) rec->received(out.data(), FRAME_SAMP);
    } else if (!drift_) {
        jb->set_start_ms(0.0f);
        Frame f;
        const Got g = fetch(jb, f, decoder);
        out = f;
        target_pub_.store(static_cast<float>(jb->target() * FRAME_MS), std::memory_order_relaxed);
        delay_ms_.store(static_cast<float>(jb->latency_ms()), std::memory_order_relaxed);
        result = g == Got::Audio ? Block::Audio
                                 : (g == Got::Concealed ? Block::Concealed : Block::Silence);
        if (rec) rec->received(out.data(), FRAME_SAMP);
    } else {
        const float floor_ms = static_cast<float>(jb->target() * FRAME_MS);
        est_.set_floor(floor_ms);
        const float target_ms = est_.target_ms();
        // A buffer that ran dry while the path queues starts again at the floor: waiting for
        // the raised target would only add silence, since what queued on the path arrives
        // anyway, all at once, when it drains.
        jb->set_start_ms(est_.rising() ? floor_ms : target_ms);
        target_pub_.store(target_ms, std::memory_order_relaxed);
        why_pub_.store(est_.why(), std::memory_order_relaxed);
        worst_pub_.store(est_.worst_late_ms(), std::memory_order_relaxed);

        // The resampler's own queue holds half a block on average; like the device's block
        // it is not buffer delay, so the buffer keeps its whole target as a margin.
        constexpr float kQueueMs = (FRAME_SAMP / 2 + kMargin) * 1000.0f / SR;
        const float since = std::clamp(since_push_ms, 0.0f, static_cast<float>(FRAME_MS));
        const float queued_ms =
            static_cast<float>(jb->level() * FRAME_SAMP + fifo_frames_) * 1000.0f / SR - kQueueMs;
        const float fill_ms = queued_ms + since;
        // The packets' phase in our blocks wobbles by a few ms from one to the next: the trim
        // at the start takes its mean over the blocks before, not one block's reading, or the
        // error it leaves costs the resampler tens of seconds of off-pitch correction.
        if (!started_ && jb->level() > 0) {
            since_sum_ += since;
            ++since_n_;
        }
        const float start_fill_ms =
            since_n_ > 0 ? queued_ms + since_sum_ / static_cast<float>(since_n_) : fill_ms;
        const float held = target_ms;
        if (started_) {
            setpoint_ms_ = held;
            setpoint_pub_.store(held, std::memory_order_relaxed);
        }
        steer(fill_ms, held, was_playing_);
        // Both the smoothed fill (so a stall's dip and burst are left alone) and the fill now
        // (so that a change stops on time, not a smoothing time constant late) decide.
        const float err = ema_set_ ? ema_ms_ - held : 0.0f;
        const float now_err = fill_ms - held;
        const bool was_stretching = compressing_ || expanding_;
        if (err > kStretchOnMs && now_err > kStretchOnMs) compressing_ = true;
        if (err < kStretchOffMs || now_err < kStretchOffMs) compressing_ = false;
        if (err < -kStretchOnMs && now_err < -kStretchOnMs) expanding_ = true;
        if (err > -kStretchOffMs || now_err > -kStretchOffMs) expanding_ = false;
        // The smoothing lags a change it did not cause: start it afresh from where it is.
        if (was_stretching && !compressing_ && !expanding_) ema_ms_ = fill_ms;
        stretch_budget_ = std::min(stretch_budget_ + kMaxTempo * FRAME_SAMP,
                                   static_cast<float>(kMaxLag + kOverlap));

        // Past the threshold a backlog is cut rather than compressed for most of a minute.
        const BacklogCut::Now cut_now = cut_.block(
            fill_ms - held, started_ && was_playing_ && !keep_all_.load(std::memory_order_relaxed));
        bool cut_done = false;

        bool audio = false, concealed = false;
        Frame f;
        while (fifo_frames_ < static_cast<std::size_t>(FRAME_SAMP) + kMargin) {
            const Got g = fetch(jb, f, decoder);
            if (g == Got::Audio && !started_) {
                started_ = true;
                audio = true;
                trim_start(f, start_fill_ms - target_ms);
                // Trimmed to the mean phase, the fill is the target: smoothing starts there,
                // not at this block's wobble.
                ema_ms_ = target_ms;
                ema_set_ = true;
                continue;
            }
            if (g == Got::Audio) {
                audio = true;
                cut_.hear(f);
                if (!cut_done && (cut_now == BacklogCut::Now::Anyway ||
                                  (cut_now == BacklogCut::Now::IfPause && cut_.in_pause()))) {
                    // The target at its cap with a backlog this far over it: a hole longer
                    // than any target covers (a stalled relay), which would hold the cap for
                    // the estimator's window though it could never have covered it. With its
                    // backlog cut its lateness goes too, and the cut goes down to the floor;
                    // jitter that goes on raises the target again.
                    float goal = held;
                    if (est_.target_ms() >= PathEstimator::kMaxMs - 0.5f) {
                        est_.reset();
                        est_.set_floor(floor_ms);
                        goal = floor_ms;
                    }
                    cut_backlog(jb, f, decoder, fill_ms - goal, goal, rec);
                    cut_done = true;
                    continue;
                }
                if ((compressing_ || expanding_) && stretch_into_fifo(f, compressing_ ? -1 : 1))
                    continue;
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
        if (rec && in_len > rec_pos_) rec->received(fifo_.data() + rec_pos_ * CH, in_len - rec_pos_);
        rec_pos_ = rec_pos_ > in_len ? rec_pos_ - in_len : 0;
        std::memmove(fifo_.data(), fifo_.data() + static_cast<std::size_t>(in_len) * CH,
                     (fifo_frames_ - in_len) * CH * sizeof(std::int16_t));
        fifo_frames_ -= in_len;
        if (audio) result = Block::Audio;
        else if (concealed) result = Block::Concealed;
        else result = was_playing_ ? Block::Audio : Block::Silence;
    }
    last_out_ = out;
    out_audible_ = result != Block::Silence &&
                   std::any_of(out.begin(), out.end(), [](std::int16_t v) { return v != 0; });
    return result;
}

}  // namespace vn
