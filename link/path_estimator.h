// How late frames arrive against a steady clock, and the playout target that covers it.
//
// A frame numbered n that arrives at t is late by (t - n·20 ms) - baseline, where the
// baseline is the earliest such offset seen (it creeps up slowly so that a sender whose clock
// runs slow is not taken for a late one). The largest lateness of each second is kept for a
// window; the target rises at once to cover the worst of the window plus a margin, and falls
// back toward the floor slowly once the window has forgotten it.
//
// A path that queues (a link narrower than what is sent) makes every frame of a second late,
// not some: that is delay, which playing later absorbs, not jitter to be held for the whole
// window. When the least lateness of a whole second is above kQueueMs, the baseline moves up
// by it and what the window holds and the target come down with it; the few seconds before,
// when the queue built up (and drained as the sender dropped its backlog), are forgotten.
//
// A queue that goes on growing after that second was judged (a sender's probe of a higher
// rate filling a narrow path, then stepping down) leaves lateness above the moved baseline,
// which would hold the target up for the whole window. Only a queue drains: offsets come back
// below the moved baseline, where stalls and jitter never take them. Once the baseline has
// come down by kDrainMs after a queue was seen, what the window holds from that queue's onset
// on is forgotten too, and the target drops at once to what is left.
//
// A build-up and drain too short to leave a whole second late is told by its shape: a queue
// delays each frame a little more than the one before, over many frames in a row, where a
// stall or jitter holds frames and releases them at once (a jump, then frames on time). Such a
// rise of kQueueMs over kRampFrames frames or more is a queue too; once the lateness falls back
// near where the rise began, the queue has drained and is forgotten as above.
//
// A hole that ran the buffer dry (the playout says so) was not covered: the target covered the
// window's worst plus one block, and where our blocks fall against the arrivals a hole needs up
// to 30 ms over its lateness. On a lossy path such holes come back all the time (each lost
// segment holds what follows until it is resent, 80-100 ms on a 60 ms round trip), and with
// only the window to go by the target sinks between the worst ones and the next gets past it.
// So once a hole has run it dry, the worst hole since (dry or not) is kept, with a wider
// margin, for as long as holes at least half as late keep coming; while only smaller ones come
// it steps down to the worst of those, and once holes stop the window alone decides again, as
// after a stall. A dry hole at the cap is an outage, and a path that queues has its own rules:
// neither is kept.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace vn {

class PathEstimator {
  public:
    static constexpr int kWindowS = 20;          // seconds of lateness remembered
    static constexpr float kMarginMs = 20.0f;    // on top of the worst lateness: one block
    static constexpr float kFallMsPerS = 15.0f;  // descent once the path has calmed (1.5 % tempo)
    static constexpr float kCreepMsPerS = 1.0f;  // baseline creep: covers ±1000 ppm of skew
    // The target never goes past this: longer holes (a cellular stall is 100-300 ms) are
    // losses, not jitter, and a queue building up must not add as much again.
    static constexpr float kMaxMs = 400.0f;
    // A hole twice that long is an outage (a stalled relay): what it held, released at once,
    // is a backlog for playout to cut, not lateness to cover. Frames arriving within
    // kReleaseMs of its first are its release and raise nothing; a target raised to the cap
    // by them would have held the delay 320 ms high for the window and its descent.
    static constexpr float kOutageMs = 2.0f * kMaxMs;
    static constexpr double kReleaseMs = 100.0;
    static constexpr float kQueueMs = 40.0f;     // a second never below this: the path queues
    static constexpr int kQueueMinFrames = 10;   // arrivals a second needs to be judged
    static constexpr int kQueueOnsetS = 3;       // seconds before a queue is seen: its onset
    static constexpr float kDrainMs = 20.0f;     // the baseline down this far: the queue drains
    // A rise is frames each no more than kRampStepMs later than the one before, never more
    // than kRampSlackMs below the highest so far (the path's own wobble).
    static constexpr int kRampFrames = 10;
    static constexpr float kRampStepMs = 30.0f;
    static constexpr float kRampSlackMs = 5.0f;
    // ... and climbs at least this much a frame on average (5 ms/s): a sender's clock, however
    // slow, drifts far less (the baseline's creep covers 1 ms/s).
    static constexpr float kRampMinStepMs = 0.1f;
    // A dry hole's lateness is covered with this much more (the worst block phase needs 30 ms,
    // the rest is the spread of a resent segment's lateness) while holes go on.
    static constexpr float kHoleMarginMs = 40.0f;
    // Lateness below this is a busy machine's wobble, not a hole in the path.
    static constexpr float kHoleMinMs = 30.0f;
    // Over this long, no hole at least half as late as the one kept: it steps down to the
    // worst that came; no hole at all: the path has calmed.
    static constexpr double kHoleQuietS = 10.0;

    enum class Why : std::uint8_t {
        Floor,    // the chosen buffer; the path needs no more
        Raised,   // raised to cover a late frame
        Falling,  // coming back toward the floor
        Queue,    // lowered: the path queues, so that lateness was delay, not jitter
    };

    explicit PathEstimator(float floor_ms = 80.0f) : floor_ms_(floor_ms), target_ms_(floor_ms) {}

    void set_floor(float floor_ms);
    // Forgets everything (a new buffer); the target goes back to the floor.
    void reset();
    // A frame numbered seq arrived at t_ms (steady clock, milliseconds).
    void arrival(std::uint32_t seq, double t_ms);
    // Lets the target fall; call at least once a second.
    void tick(double t_ms);
    // The buffer ran dry while playing: the next frame ends a hole the target did not cover.
    void ran_dry() { dry_pending_ = true; }

    float floor_ms() const { return floor_ms_; }
    float target_ms() const { return target_ms_; }
    Why why() const { return why_; }
    // The worst lateness in the window, in milliseconds.
    float worst_late_ms() const;
    // The lateness of the last frame.
    float last_late_ms() const { return last_late_ms_; }
    // Frames are arriving later and later, steadily: a queue building up (or held full).
    // That lateness is delay, which a buffer that ran dry need not wait out before playing.
    bool rising() const {
        return rise_frames_ >= kRampFrames &&
               rise_max_ - rise_from_ >= std::max<double>(kQueueMs, kRampMinStepMs * rise_frames_);
    }
    // How far the baseline has moved up for a queueing path, in all (ms).
    double queued_ms() const { return queued_ms_; }
    // The hole kept since one ran the buffer dry, its lateness in ms (0: none kept).
    float hole_ms() const { return hole_armed_ ? hole_ms_ : 0.0f; }

  private:
    float floor_ms_;
    float target_ms_;
    Why why_ = Why::Floor;
    bool have_ = false;
    std::uint32_t last_seq_ = 0;
    std::int64_t unwrapped_ = 0;  // last_seq_ counted without wrap
    double base_ = 0.0;           // earliest offset, creeping up
    double base_t_ = 0.0;
    double last_tick_ = -1.0;
    float last_late_ms_ = 0.0f;
    double outage_t_ = -1e18;  // when the last outage's release began
    double queued_ms_ = 0.0;
    std::int64_t judged_s_ = -1;  // the last second judged for queueing
    struct Bucket {
        std::int64_t second = -1;
        float worst = 0.0f;
        float least = 0.0f;
        int frames = 0;
    };
    void judge_queue();
    void forget_queue();
    void follow_rise(double offset);
    float need_ms() const;
    void note_hole(float late, double t_ms);
    void step_holes(double t_ms);
    // The worst hole since one ran the buffer dry; over spans of kHoleQuietS, the worst hole of
    // the span and whether one at least half as late as the kept one came.
    bool dry_pending_ = false;
    bool hole_armed_ = false;
    float hole_ms_ = 0.0f;
    double hole_span_t_ = 0.0;
    float hole_span_max_ = 0.0f;
    bool hole_refreshed_ = false;
    // A queue seen and not yet drained: the first second its lateness may be in, the last
    // second judged for it, and how far the baseline has come down since (creep aside).
    bool queue_armed_ = false;
    std::int64_t queue_onset_s_ = 0;
    std::int64_t queue_judged_s_ = 0;
    double drained_ms_ = 0.0;
    // The rise under way, in offsets (arrival less 20 ms × number): where it began, its
    // highest point, the last frame, its length and the second it began in.
    double rise_from_ = 0.0;
    double rise_max_ = 0.0;
    double rise_last_ = 0.0;
    int rise_frames_ = 0;
    std::int64_t rise_start_s_ = 0;
    // A queue seen by its rise drains once offsets are back near where the rise began.
    bool rise_armed_ = false;
    double rise_base_ = 0.0;
    std::array<Bucket, kWindowS> buckets_{};
    std::int64_t now_s_ = 0;
};

}  // namespace vn
