#include "link/send_rate.h"

#include <algorithm>
#include <cmath>

namespace vn {

const char* rate_why_name(RateWhy w) {
    switch (w) {
        case RateWhy::Chosen:
            return "chosen";
        case RateWhy::OwnSocket:
            return "the path to the relay does not take it";
        case RateWhy::FarQueue:
            return "the far end sees a queue";
        case RateWhy::RelayDropped:
            return "the relay dropped audio for the far end";
        case RateWhy::Climbing:
            return "the path keeps up";
    }
    return "?";
}

void SendRate::step_down(double t_s, double carried, int floor_kbps, double settle_s) {
    const double held_for = probing_ ? kProbeHoldS : kStepUpS;
    climbing_ = false;
    probing_ = false;
    room_ = false;
    held_past_ = 0;
    last_change_s_ = t_s;
    if (t_s - last_down_s_ < settle_s) return;
    // Less than the path carried, and less the packets' own overhead.
    const double fits = carried * kDrainShare - kOverheadKbps;
    int next = std::min(kbps_ * 3 / 4, static_cast<int>(fits));
    next = std::max(floor_kbps, next / 8 * 8);
    // Next to nothing carried is an outage (or a narrow path's queue holding still for a
    // moment), which says nothing about how wide the path is: what was learnt stands.
    // Otherwise the narrowest seen since the last probe past it, to the nearest step
    // (rounded down, a path measured at 60 kbit/s taught 40, a probe to 56 then held on
    // it, and the steps doubled into a path that carries 64), and never under the least
    // rate: a narrow path read low is still a narrow path, not an outage.
    const int carried_fits = std::max(
        floor_kbps, static_cast<int>(std::lround((carried * 0.9 - kOverheadKbps) / 8.0)) * 8);
    if (carried >= kOutageKbps)
        ceiling_ = ceiling_ > 0 ? std::min(ceiling_, carried_fits) : carried_fits;
    if (next < kbps_) {
        // A step up that did not hold: wait longer before the next one.
        if (t_s - last_up_s_ < held_for + kSettleS) probe_s_ = std::min(probe_s_ * 2.0, kProbeMaxS);
        kbps_ = next;
        last_down_s_ = t_s;
    }
}

int SendRate::on_report(double t_s, const Report& r, double sent_kbps) {
    if (chosen_ <= 0) return 0;
    const bool far = r.from == Report::From::FarEnd;
    if (far) far_hold_until_s_ = r.draining() || r.queue_ms >= kHoldQueueMs ? t_s + kHoldForS : -1e9;
    if (far)
        thin_until_s_ = kbps_ <= kReportMinKbps && r.queue_ms >= kThinQueueMs ? t_s + kThinForS : -1e9;
    const bool keeps_up = sent_kbps > 0.0 && r.arrival_kbps >= kKeepsUpShare * sent_kbps;
    const bool behind = far ? r.queue() && !keeps_up : r.lost > 0;
    if (!behind) return kbps_;
    const int before = kbps_;
    step_down(t_s, r.arrival_kbps, kReportMinKbps, kReportSettleS);
    if (kbps_ <= kReportMinKbps && r.queue_ms >= kThinQueueMs) thin_until_s_ = t_s + kThinForS;
    if (kbps_ < before || why_ == RateWhy::Chosen || why_ == RateWhy::Climbing)
        why_ = far ? RateWhy::FarQueue : RateWhy::RelayDropped;
    return kbps_;
}

int SendRate::update(double t_s, bool behind, double sent_bytes, double secs) {
    if (chosen_ <= 0) return 0;
    if (behind) {
        const double carried = secs > 0.0 ? sent_bytes * 8.0 / 1000.0 / secs : 0.0;
        const int before = kbps_;
        step_down(t_s, carried, kMinKbps, kSettleS);
        if (kbps_ < before || why_ == RateWhy::Chosen || why_ == RateWhy::Climbing)
            why_ = RateWhy::OwnSocket;
        return kbps_;
    }
    if (t_s < far_hold_until_s_) return kbps_;
    const double calm = t_s - last_change_s_;
    const bool probe = ceiling_ > 0 && kbps_ >= ceiling_;
    const double wait =
        probe ? probe_s_ : (climbing_ ? (probing_ ? kProbeHoldS : kStepUpS) : kCalmFirstS);
    if (kbps_ < chosen_ && calm >= wait) {
        // The last step held: once past the old ceiling the path has room, and steps double.
        // Past a probe it takes two: the ceiling is measured a little under what the path
        // carries, and one step may only have found that room (a probe from 48 to 56 kbit/s
        // holds on a 64 kbit/s path; doubling from there falls behind at once).
        if (climbing_ && ceiling_ == 0 && last_up_s_ > last_down_s_ &&
            ++held_past_ >= (probed_ ? 2 : 1))
            room_ = true;
        const int grown = room_ ? kbps_ * 2 : kbps_ * 3 / 2 / 8 * 8;
        int next = std::min(chosen_, std::max(kbps_ + 16, grown));
        if (probe) {
            ceiling_ = 0;  // the path kept up long enough: try past it
            probed_ = true;
            held_past_ = 0;
        }
        else if (ceiling_ > 0) next = std::max(kbps_, std::min(next, ceiling_));
        if (next == kbps_) return kbps_;  // nothing to climb below the ceiling: wait for the probe
        kbps_ = next;
        why_ = kbps_ == chosen_ ? RateWhy::Chosen : RateWhy::Climbing;
        if (kbps_ == chosen_) probed_ = false;
        last_change_s_ = t_s;
        last_up_s_ = t_s;
        climbing_ = true;
        // Every step past the old ceiling holds as long as the probe before the steps double.
        probing_ = probe || (probed_ && !room_);
    } else if (kbps_ == chosen_ && t_s - last_change_s_ >= kForgetS) {
        probe_s_ = kProbeFirstS;
    }
    return kbps_;
}

}  // namespace vn
