#include "link/send_rate.h"

#include <algorithm>

namespace vn {

int SendRate::update(double t_s, bool behind, double sent_bytes, double secs) {
    if (chosen_ <= 0) return 0;
    if (behind) {
        if (t_s - last_down_s_ < kSettleS) {
            last_change_s_ = t_s;
            return kbps_;
        }
        const double carried = secs > 0.0 ? sent_bytes * 8.0 / 1000.0 / secs : 0.0;
        // What the path carried, less a margin and the packets' own overhead.
        const double fits = carried * 0.85 - kOverheadKbps;
        int next = std::min(kbps_ * 3 / 4, static_cast<int>(fits));
        next = std::max(kMinKbps, next / 8 * 8);
        if (next < kbps_) {
            // A step up that did not hold: wait longer before the next one.
            if (t_s - last_up_s_ < kCalmFirstS) calm_s_ = std::min(calm_s_ * 2.0, kCalmMaxS);
            kbps_ = next;
            last_down_s_ = t_s;
        }
        last_change_s_ = t_s;
        return kbps_;
    }
    if (kbps_ < chosen_ && t_s - last_change_s_ >= calm_s_) {
        kbps_ = std::min(chosen_, std::max(kbps_ + 16, kbps_ * 5 / 4 / 8 * 8));
        last_change_s_ = t_s;
        last_up_s_ = t_s;
    } else if (kbps_ == chosen_ && t_s - last_change_s_ >= kCalmMaxS) {
        calm_s_ = kCalmFirstS;
    }
    return kbps_;
}

}  // namespace vn
