// The Opus bit rate a sender can keep up: stepped down at once when the path does not carry
// what is sent (to what it measurably carried, never below 32 kbit/s), and back up a step at
// a time once the path has kept up for a while (longer after a step up that failed).
#pragma once

namespace vn {

class SendRate {
  public:
    static constexpr int kMinKbps = 32;
    // The AUDIO header and the length prefix: 15 bytes, 50 times a second.
    static constexpr double kOverheadKbps = 6.0;
    static constexpr double kCalmFirstS = 10.0;
    static constexpr double kCalmMaxS = 60.0;
    // After a step down the backlog of the faster rate still drains: judged again after this.
    static constexpr double kSettleS = 2.0;

    // chosen_kbps: the operator's bit rate, the ceiling; 0: a codec that cannot step.
    explicit SendRate(int chosen_kbps = 0) : chosen_(chosen_kbps), kbps_(chosen_kbps) {}

    // What the last `secs` seconds showed, at time t_s: whether the path fell behind
    // (packets dropped for age, or writes waiting on a full socket most of the time) and the
    // bytes it carried. Returns the bit rate to send from now on.
    int update(double t_s, bool behind, double sent_bytes, double secs);

    int kbps() const { return kbps_; }

  private:
    int chosen_;
    int kbps_;
    double last_change_s_ = 0.0;
    double last_up_s_ = -1e9;
    double last_down_s_ = -1e9;
    double calm_s_ = kCalmFirstS;
};

}  // namespace vn
