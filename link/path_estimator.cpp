#include "link/path_estimator.h"

#include <algorithm>
#include <cmath>

#include "link/audio_format.h"

namespace vn {

namespace {
// A step in the numbering this large is a new numbering (a peer that joined again).
constexpr std::int64_t kRenumber = 50;
}  // namespace

void PathEstimator::set_floor(float floor_ms) {
    // At the floor, it follows the floor down too: a buffer chosen shallower than the last
    // starts there, not 15 ms/s above it.
    if (target_ms_ < floor_ms || why_ == Why::Floor) target_ms_ = floor_ms;
    floor_ms_ = floor_ms;
}

float PathEstimator::need_ms() const {
    float need = std::max(floor_ms_, worst_late_ms() + kMarginMs);
    if (hole_armed_) need = std::max(need, std::min(hole_ms_ + kHoleMarginMs, kMaxMs));
    return need;
}

void PathEstimator::note_hole(float late, double t_ms) {
    if (dry_pending_) {
        dry_pending_ = false;
        // An outage (at the cap) or a path that queues says nothing of the next hole.
        if (late >= kHoleMinMs && late + kMarginMs < kMaxMs && !rising() && !queue_armed_) {
            if (!hole_armed_) {
                hole_ms_ = late;
                hole_span_t_ = t_ms;
                hole_span_max_ = 0.0f;
            }
            hole_ms_ = std::max(hole_ms_, late);
            hole_armed_ = true;
            hole_refreshed_ = true;
        }
    }
    // Once the path has shown it, every hole counts, not only those that got past.
    if (!hole_armed_ || late < kHoleMinMs || late + kMarginMs >= kMaxMs) return;
    hole_span_max_ = std::max(hole_span_max_, late);
    hole_ms_ = std::max(hole_ms_, late);
    if (late >= hole_ms_ / 2) hole_refreshed_ = true;
}

// Holes as late as the one kept (half as late, at least) still come: it stays. Only smaller
// ones: the cover steps down to the worst of them, so that it stays above what the path
// resends now and not below it. None: the path has calmed and the window alone decides.
void PathEstimator::step_holes(double t_ms) {
    if (!hole_armed_ || t_ms - hole_span_t_ < kHoleQuietS * 1000.0) return;
    if (!hole_refreshed_) {
        if (hole_span_max_ >= kHoleMinMs) hole_ms_ = hole_span_max_;
        else hole_armed_ = false;
    }
    hole_span_t_ = t_ms;
    hole_span_max_ = 0.0f;
    hole_refreshed_ = false;
}

void PathEstimator::reset() {
    have_ = false;
    target_ms_ = floor_ms_;
    why_ = Why::Floor;
    last_late_ms_ = 0.0f;
    outage_t_ = -1e18;
    last_tick_ = -1.0;
    judged_s_ = -1;
    queue_armed_ = false;
    rise_armed_ = false;
    rise_frames_ = 0;
    drained_ms_ = 0.0;
    dry_pending_ = false;
    hole_armed_ = false;
    buckets_.fill(Bucket{});
}

float PathEstimator::worst_late_ms() const {
    float w = 0.0f;
    for (const Bucket& b : buckets_) {
        if (b.second > now_s_ - kWindowS) w = std::max(w, b.worst);
    }
    return w;
}

void PathEstimator::arrival(std::uint32_t seq, double t_ms) {
    const auto step = static_cast<std::int32_t>(seq - last_seq_);
    if (!have_ || std::abs(static_cast<std::int64_t>(step)) > kRenumber) {
        // First frame, or a new numbering: a new baseline, the window's memory kept.
        have_ = true;
        unwrapped_ = 0;
        last_seq_ = seq;
        base_ = t_ms;
        base_t_ = t_ms;
        last_late_ms_ = 0.0f;
        queue_armed_ = false;
        rise_armed_ = false;
        rise_frames_ = 0;
        now_s_ = static_cast<std::int64_t>(std::floor(t_ms / 1000.0));
        return;
    }
    unwrapped_ += step;
    last_seq_ = seq;
    const double offset = t_ms - static_cast<double>(unwrapped_) * FRAME_MS;
    const double crept = base_ + kCreepMsPerS * std::max(0.0, t_ms - base_t_) / 1000.0;
    base_ = std::min(crept, offset);
    base_t_ = t_ms;
    if (queue_armed_ && offset < crept) {
        drained_ms_ += crept - offset;
        if (drained_ms_ >= kDrainMs) forget_queue();
    }
    const auto late = static_cast<float>(offset - base_);
    last_late_ms_ = late;

    now_s_ = static_cast<std::int64_t>(std::floor(t_ms / 1000.0));
    if (rise_armed_ && offset <= rise_base_ + kQueueMs / 2) forget_queue();
    follow_rise(offset);
    Bucket& b = buckets_[static_cast<std::size_t>(((now_s_ % kWindowS) + kWindowS) % kWindowS)];
    if (b.second != now_s_) b = Bucket{now_s_, late, late, 0};
    b.worst = std::max(b.worst, late);
    b.least = std::min(b.least, late);
    ++b.frames;

    note_hole(late, t_ms);
    if (late >= kOutageMs) outage_t_ = t_ms;
    if (t_ms - outage_t_ <= kReleaseMs) return;
    // Capped here, not where it is used: the descent then starts from the cap, not from
    // the length of a long outage.
    float want = std::min(late + kMarginMs, std::max(floor_ms_, kMaxMs));
    if (hole_armed_) want = std::max(want, std::min(hole_ms_ + kHoleMarginMs, kMaxMs));
    if (want > target_ms_) {
        target_ms_ = want;
        why_ = Why::Raised;
    }
}

// A queue delays each frame a little more than the one before; a stall or jitter releases what
// it held at once, a jump up followed by frames 20 ms less late each.
void PathEstimator::follow_rise(double offset) {
    if (rise_frames_ == 0 || offset < rise_max_ - kRampSlackMs || offset > rise_last_ + kRampStepMs) {
        rise_from_ = offset;
        rise_max_ = offset;
        rise_frames_ = 1;
        rise_start_s_ = now_s_;
    } else {
        ++rise_frames_;
        rise_max_ = std::max(rise_max_, offset);
        if (rising()) {
            // The second before the rise began may hold its first frames.
            if (!queue_armed_) {
                queue_armed_ = true;
                queue_onset_s_ = rise_start_s_ - 1;
                drained_ms_ = 0.0;
            } else {
                queue_onset_s_ = std::min(queue_onset_s_, rise_start_s_ - 1);
            }
            if (!rise_armed_) {
                rise_armed_ = true;
                rise_base_ = rise_from_;
            }
            queue_judged_s_ = std::max(queue_judged_s_, now_s_);
        }
    }
    rise_last_ = offset;
}

// Stalls and jitter leave some frames of every second on time (those sent just before a
// release); only a queue delays them all.
void PathEstimator::judge_queue() {
    const std::int64_t s = now_s_ - 1;
    if (!have_ || s <= judged_s_) return;
    judged_s_ = s;
    const Bucket& b = buckets_[static_cast<std::size_t>(((s % kWindowS) + kWindowS) % kWindowS)];
    if (b.second != s || b.frames < kQueueMinFrames || b.least <= kQueueMs) return;
    const float shift = b.least;
    if (!queue_armed_) {
        queue_armed_ = true;
        queue_onset_s_ = s - kQueueOnsetS;
    }
    queue_judged_s_ = std::max(queue_judged_s_, s);
    drained_ms_ = 0.0;
    base_ += shift;
    queued_ms_ += shift;
    for (Bucket& o : buckets_) {
        o.worst = std::max(0.0f, o.worst - shift);
        // The seconds just before (and the one under way) were the queue building up, or
        // draining as the sender dropped its backlog: lateness that moved with the queue,
        // not jitter. Jitter that goes on raises the target again at its next late frame.
        if (o.second >= s - kQueueOnsetS) o.worst = 0.0f;
        o.least -= shift;
    }
    last_late_ms_ -= shift;
    hole_armed_ = false;
    const float need = need_ms();
    // What the target was raised for is known now to be delay: it comes down at once (a
    // buffer that filled up to it is won back by time compression).
    if (target_ms_ > need) {
        target_ms_ = need;
        why_ = Why::Queue;
    }
}

// The queue drains: what was late while it built up (after its second was judged, too) moved
// with the queue, not jitter. Jitter that goes on raises the target again at its next late frame.
void PathEstimator::forget_queue() {
    queue_armed_ = false;
    rise_armed_ = false;
    drained_ms_ = 0.0;
    for (Bucket& o : buckets_) {
        if (o.second >= queue_onset_s_) o.worst = 0.0f;
    }
    hole_armed_ = false;
    const float need = need_ms();
    if (target_ms_ > need) {
        target_ms_ = need;
        why_ = Why::Queue;
    }
}

void PathEstimator::tick(double t_ms) {
    now_s_ = std::max(now_s_, static_cast<std::int64_t>(std::floor(t_ms / 1000.0)));
    judge_queue();
    // Its lateness has left the window by now.
    if (queue_armed_ && queue_judged_s_ <= now_s_ - kWindowS) {
        queue_armed_ = false;
        rise_armed_ = false;
    }
    step_holes(t_ms);
    const double dt = last_tick_ < 0.0 ? 0.0 : std::max(0.0, t_ms - last_tick_) / 1000.0;
    last_tick_ = t_ms;
    const float need = need_ms();
    if (target_ms_ > need) {
        target_ms_ = std::max(need, target_ms_ - static_cast<float>(kFallMsPerS * dt));
        if (why_ != Why::Queue || target_ms_ <= need)
            why_ = target_ms_ > need ? Why::Falling : (need > floor_ms_ ? Why::Raised : Why::Floor);
        if (target_ms_ <= floor_ms_) why_ = Why::Floor;
    }
}

}  // namespace vn
