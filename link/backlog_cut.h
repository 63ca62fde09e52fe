// When the receive buffer holds far more than the delay playout holds (what a stalled relay
// or a drained path queue releases at once), time compression at a few per cent of the
// tempo takes most of a minute to win it back, and a two-way talk runs seconds late all that
// while. Past a threshold the backlog is cut down to the target in one skip instead: at the
// first pause in the programme within a bound, else at the bound, crossfaded where the two
// sides of the skip line up best. This class decides when and how; Playout does the skip.
//
// Output callback only, but for the counters, which any thread reads without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/audio_format.h"

namespace vn {

class BacklogCut {
  public:
    // A backlog this far over the held delay is cut: past it the mouth-to-ear delay of a
    // clean link (about 120 ms) goes beyond 400 ms, where talking over each other starts;
    // under it time compression wins it back within 8 s. What stalls of 150 ms and jitter of
    // 100 ms leave beyond the target stays well below it.
    static constexpr float kOverMs = 300.0f;
    // Below this, before the cut came, compression has done the work: no cut.
    static constexpr float kReleaseMs = 250.0f;
    // A cut waits this long after the backlog passed the threshold (the rest of a burst
    // arrives) and for a pause at most until the bound.
    static constexpr int kSettleBlocks = 12;  // 240 ms
    static constexpr int kBoundBlocks = 75;   // 1.5 s
    // The crossfade across the skip, and how far into the frame after it the join may move
    // to line the two sides up.
    static constexpr int kFade = 480;      // 10 ms
    static constexpr int kMaxAlign = 480;  // 10 ms
    // A frame is quiet this far under the programme's recent loudness, and never above the
    // ceiling; two quiet frames in a row are a pause.
    static constexpr float kQuietBelowDb = 24.0f;
    static constexpr float kQuietCeilingDb = -40.0f;

    enum class Now { No, IfPause, Anyway };

    // Once a block: how far the fill is over the held delay now (ms), and whether cuts may
    // happen at all (drift control on, playing, not keeping every frame).
    Now block(float excess_ms, bool allowed);
    // Every frame of received audio, in playout order, so that a pause is known.
    void hear(const Frame& f);
    bool in_pause() const { return pause_; }
    void reset();

    // Where the frame after the skip joins best: the offset into `after` (from..to, within
    // 0..kMaxAlign) at which it resembles the continuation `before` most.
    static int align(const Frame& before, const Frame& after, int from = 0, int to = kMaxAlign);
    // The join: `before`'s head fading into `after` from `offset`, then the rest of `after`;
    // returns the samples per channel written into out (FRAME_SAMP - offset).
    static int join(const Frame& before, const Frame& after, int offset, std::int16_t* out);

    // A cut was made: `samples` per channel skipped, down to target_ms, at a pause or not.
    void made(std::uint64_t samples, float target_ms, bool at_pause);

    std::uint64_t cuts() const { return cuts_.load(std::memory_order_acquire); }
    std::uint64_t cut_samples() const { return cut_samples_.load(std::memory_order_relaxed); }
    // The last cut, for the log: what it skipped (ms), the target it cut to, and whether it
    // found a pause.
    float last_ms() const { return last_ms_.load(std::memory_order_relaxed); }
    float last_target_ms() const { return last_target_.load(std::memory_order_relaxed); }
    bool last_at_pause() const { return last_pause_.load(std::memory_order_relaxed); }

  private:
    int armed_ = -1;  // blocks since the backlog passed the threshold; -1: not armed
    float loud_db_ = -120.0f;
    bool quiet_ = false;
    bool pause_ = false;

    std::atomic<std::uint64_t> cuts_{0};
    std::atomic<std::uint64_t> cut_samples_{0};
    std::atomic<float> last_ms_{0.0f};
    std::atomic<float> last_target_{0.0f};
    std::atomic<bool> last_pause_{false};
};

}  // namespace vn
