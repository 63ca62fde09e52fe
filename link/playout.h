// The playout path between the jitter buffer and the output device: one device block per
// call. Packets are decoded here, in playout order, so that a missing one is concealed by the
// decoder (Opus), or by a short fade (the fallback codec). With drift control, the target
// follows the path (raised at once to cover how late frames arrive, lowered slowly), a
// resampler steered by the buffer's smoothed fill holds it against clock skew, and small
// time-scale changes where the waveform allows them win back or build up the difference.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "link/audio_format.h"
#include "link/backlog_cut.h"
#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/path_estimator.h"

struct SpeexResamplerState_;

namespace vn {

// Largest correction of the playout rate, in parts per million: 1000 ppm is under 2 cents
// of pitch, far below what a listener can hear, and covers any pair of sound cards.
inline constexpr int DRIFT_MAX_PPM = 1000;

// Where the received audio is recorded: what plays, before the rate correction, with what a
// backlog cut skipped in place of its crossfade. Output callback; must not wait.
class ReceivedSink {
  public:
    virtual ~ReceivedSink() = default;
    virtual void received(const std::int16_t* frames, std::size_t n) noexcept = 0;
};

class Playout {
  public:
    Playout();
    ~Playout();
    Playout(const Playout&) = delete;
    Playout& operator=(const Playout&) = delete;

    // Both take effect at the next block; safe from any thread.
    void set_drift_control(bool on) { drift_req_.store(on, std::memory_order_relaxed); }
    void request_reset() { reset_req_.store(true, std::memory_order_release); }
    // true: a backlog is never cut, only won back by time compression (every frame plays).
    void set_keep_every_frame(bool keep) { keep_all_.store(keep, std::memory_order_relaxed); }

    enum class Block {
        Silence,    // nothing to play (buffer not started, or reception off)
        Audio,      // received audio (possibly time-stretched)
        Concealed,  // a missing frame was covered
    };
    // Output callback only. Fills out with the next block from jb (null: silence).
    // `since_push_ms`: time since the last frame went into jb; it turns the buffer's
    // whole-frame level into a delay that moves smoothly as two clocks slide past each other.
    // `decoder` decodes the packets (null: they are frames of samples as they are).
    // `rec` (null: none) is given the block's received audio for the recording.
    // Never allocates, locks or waits.
    Block next(JitterBuffer* jb, Frame& out, float since_push_ms = 0.0f,
               FrameCodec* decoder = nullptr, ReceivedSink* rec = nullptr);
    // Output callback only: a frame numbered seq reached the buffer at t_ms (steady clock).
    void note_arrival(std::uint32_t seq, double t_ms);
    // Output callback only, once a block: the time now, for the target's descent.
    void tick(double t_ms);

    // Readable from any thread without a lock.
    std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    std::uint64_t concealed() const { return concealed_.load(std::memory_order_relaxed); }
    // Samples (per channel) removed by time compression or dropped silence.
    std::uint64_t compressed_samples() const { return compressed_.load(std::memory_order_relaxed); }
    // Smoothed delay of the buffer plus the resampler's queue, in milliseconds.
    float delay_ms() const { return delay_ms_.load(std::memory_order_relaxed); }
    // The delay being held: the playout target; 0 before playout begins.
    float held_delay_ms() const { return setpoint_pub_.load(std::memory_order_relaxed); }
    // Current rate correction (positive: playing faster to drain), in ppm.
    int correction_ppm() const { return ppm_.load(std::memory_order_relaxed); }
    // The playout target now (floor: the buffer's own target) and why it is where it is.
    float target_ms() const { return target_pub_.load(std::memory_order_relaxed); }
    PathEstimator::Why target_why() const { return why_pub_.load(std::memory_order_relaxed); }
    // The worst lateness of a frame in the estimator's window, ms.
    float worst_late_ms() const { return worst_pub_.load(std::memory_order_relaxed); }
    // Samples (per channel) added by time expansion.
    std::uint64_t expanded_samples() const { return expanded_.load(std::memory_order_relaxed); }
    // Backlogs cut down to the target in one skip, and the samples (per channel) skipped.
    std::uint64_t cuts() const { return cut_.cuts(); }
    std::uint64_t cut_samples() const { return cut_.cut_samples(); }
    const BacklogCut& backlog_cut() const { return cut_; }

  private:
    enum class Got { Audio, Concealed, Silence };
    Got fetch(JitterBuffer* jb, Frame& f, FrameCodec* decoder);
    void conceal(Frame& f, FrameCodec* decoder);
    void append(const std::int16_t* s, std::size_t frames);
    // Appends f shortened (dir < 0) or lengthened (dir > 0) by about a pitch period where the
    // waveform repeats well enough; false (nothing appended) where it does not.
    bool stretch_into_fifo(const Frame& f, int dir);
    void trim_start(Frame& f, float excess_ms);
    void steer(float fill_ms, float setpoint_ms, bool playing);
    void reset_now();
    // Skips the backlog down to the held delay; `first` is the first frame skipped, fetched.
    void cut_backlog(JitterBuffer* jb, const Frame& first, FrameCodec* decoder, float excess_ms,
                     float held_ms, ReceivedSink* rec);
    void fade_out_last(Frame& out);

    std::atomic<bool> reset_req_{true};
    std::atomic<bool> drift_req_{true};
    std::atomic<bool> keep_all_{false};
    BacklogCut cut_;
    // Samples at the front of fifo_ already given to the recording (a cut's join): they
    // play without being recorded again.
    std::size_t rec_pos_ = 0;
    bool drift_ = true;

    SpeexResamplerState_* rs_ = nullptr;
    std::vector<std::int16_t> fifo_;  // interleaved input waiting for the resampler
    std::size_t fifo_frames_ = 0;     // samples per channel held in fifo_

    Frame last_{};  // the last frame of audio fetched, for concealment
    bool have_last_ = false;
    Frame last_out_{};  // the last block played, for a fade when playout restarts
    bool out_audible_ = false;
    int missing_run_ = 0;  // frames concealed in a row
    int fade_in_ = 0;      // the next audio frame fades in over this many samples
    bool was_playing_ = false;
    bool compressing_ = false;
    bool expanding_ = false;
    float stretch_budget_ = 0.0f;  // samples that time-scale changes may still take or add

    PathEstimator est_;
    bool started_ = false;  // playout began (the start was trimmed to the target)
    float since_sum_ = 0.0f;  // the packets' phase in our blocks before playout began, summed
    int since_n_ = 0;

    bool ema_set_ = false;
    float ema_ms_ = 0.0f;
    float integ_ = 0.0f;
    float setpoint_ms_ = -1.0f;
    int applied_d_ = 0;  // the ratio's numerator minus its denominator
    // The integral waits out a refill's excess or a moved target (steer).
    std::uint64_t seen_underruns_ = 0;
    float last_setpoint_ms_ = 0.0f;
    int settle_blocks_ = 0;
    float settle_low_ms_ = 0.0f;

    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> concealed_{0};
    std::atomic<std::uint64_t> compressed_{0};
    std::atomic<std::uint64_t> expanded_{0};
    std::atomic<float> target_pub_{0.0f};
    std::atomic<PathEstimator::Why> why_pub_{PathEstimator::Why::Floor};
    std::atomic<float> worst_pub_{0.0f};
    std::atomic<float> delay_ms_{0.0f};
    std::atomic<float> setpoint_pub_{0.0f};
    std::atomic<int> ppm_{0};
};

}  // namespace vn
