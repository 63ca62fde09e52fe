// The Opus bit rate a sender can keep up: stepped down at once when the path does not carry
// what is sent (below what it measurably carried, so that what queued on the path drains;
// never below 32 kbit/s), and back up once the path has kept up for a while. Up to what the
// path carried when it last fell behind the steps come every couple of seconds; past it only
// a probe after a longer calm, which doubles after each probe that failed: every probe on a
// narrow path fills the path's own queue, which then reaches the far end as delay. Once a probe past that point held, the path has room
// again and the steps double. An outage (next to nothing carried) says nothing about how
// wide the path is: the climb after it is not capped.
//
// The far end's reports (and the relay's, when it drops for a slow far end) say the same
// seconds sooner on a path with a deep buffer: there the sender's socket stays writable while
// the path's queue fills. A report of a queue steps down at once, to below what arrived, as
// far as 16 kbit/s, and holds the climb while the queue is still there or draining.
#pragma once

#include <cstdint>

#include "link/protocol.h"

namespace vn {

// Why the send bit rate is where it is.
enum class RateWhy : std::uint8_t {
    Chosen,        // the operator's bit rate: nothing held it back
    OwnSocket,     // stepped down: our own socket to the relay did not take what was sent
    FarQueue,      // stepped down: the far end sees a queue (its reports)
    RelayDropped,  // stepped down: the relay dropped audio for the far end (its reports)
    Climbing,      // on its way back up: the path kept up
};
const char* rate_why_name(RateWhy w);  // stable English names, for logs

class SendRate {
  public:
    static constexpr int kMinKbps = 32;
    // Where reports take it: a queue the far end sees is a narrow path, not an outage, and
    // 16 kbit/s (mono) still carries speech through 24 kbit/s.
    static constexpr int kReportMinKbps = 16;
    // Between two steps down by reports: what queued at the faster rate still drains.
    static constexpr double kReportSettleS = 1.0;
    // A far end that sees this much queue, or a queue draining, holds the climb.
    static constexpr double kHoldQueueMs = 40.0;
    // ... for this long after that report: a far end that stopped reporting holds nothing.
    static constexpr double kHoldForS = 3.0;
    // A far end that sees a queue while what arrives there keeps up with what we send is not
    // behind a narrow path: its clock runs slower than ours (a loaded machine's sound card).
    static constexpr double kKeepsUpShare = 0.9;
    // At the least rate with this much queue still seen by the far end, half the frames are
    // left unsent: at 16 kbit/s into 24 a queue drains at 8 % of real time, seconds of it for
    // half a minute; with half the frames at 54 %.
    static constexpr double kThinQueueMs = 300.0;
    static constexpr double kThinForS = 1.5;  // after the report that said so
    // Carried less than this while falling behind: an outage, not a narrow path.
    static constexpr double kOutageKbps = 16.0;
    // The AUDIO header and the length prefix: 15 bytes, 50 times a second.
    static constexpr double kOverheadKbps = 6.0;
    // Before the first step up after a step down.
    static constexpr double kCalmFirstS = 3.0;
    // Before a probe past what fitted: doubled by each probe that failed, up to the most.
    static constexpr double kProbeFirstS = 10.0;
    static constexpr double kProbeMaxS = 40.0;
    // Between steps up while each one holds.
    static constexpr double kStepUpS = 2.0;
    // A probe past the ceiling fills a narrow path's own queue over seconds before the path
    // is seen falling behind: held this long before the steps double.
    static constexpr double kProbeHoldS = 6.0;
    // Below what the path carried: room for what queued on it to drain.
    static constexpr double kDrainShare = 0.8;
    // After a step down the backlog of the faster rate still drains: judged again after this.
    static constexpr double kSettleS = 2.0;
    // At the chosen rate this long: what the probes learnt is forgotten.
    static constexpr double kForgetS = 30.0;

    // chosen_kbps: the operator's bit rate, the ceiling; 0: a codec that cannot step.
    explicit SendRate(int chosen_kbps = 0) : chosen_(chosen_kbps), kbps_(chosen_kbps) {}

    // What the last `secs` seconds showed, at time t_s: whether the path fell behind
    // (packets dropped for age, or writes waiting on a full socket most of the time) and the
    // bytes it carried. Returns the bit rate to send from now on.
    int update(double t_s, bool behind, double sent_bytes, double secs);

    // A report about our AUDIO, at time t_s; sent_kbps: what we sent lately, whole frames on
    // the wire (0: not known). Returns the bit rate to send from now on.
    int on_report(double t_s, const Report& r, double sent_kbps = 0.0);

    int kbps() const { return kbps_; }
    RateWhy why() const { return why_; }
    // Whether to send only every other frame at time t_s.
    bool thin(double t_s) const { return t_s < thin_until_s_; }

  private:
    // Falling behind, by whatever signal: what the path carried (kbit/s) and the floor.
    void step_down(double t_s, double carried_kbps, int floor_kbps, double settle_s);

    RateWhy why_ = RateWhy::Chosen;
    // The far end's last report showed a queue still there or draining: no climb until then.
    double far_hold_until_s_ = -1e9;
    double thin_until_s_ = -1e9;
    int chosen_;
    int kbps_;
    double last_change_s_ = 0.0;
    double last_up_s_ = -1e9;
    double last_down_s_ = -1e9;
    double probe_s_ = kProbeFirstS;
    bool climbing_ = false;  // the last change was a step up
    bool probing_ = false;   // ... and a probe past the ceiling
    bool room_ = false;      // a step past the old ceiling held: the path is wide again
    bool probed_ = false;    // the ceiling was left behind by a probe (not never learnt)
    int held_past_ = 0;      // steps past the old ceiling that held
    // What fitted when the path last fell behind: steps up stop there until a probe past it
    // (a narrow path cannot be seen filling up from here).
    int ceiling_ = 0;
};

}  // namespace vn
