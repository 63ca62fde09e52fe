// What a receiver tells the sender of the AUDIO it gets: how fast it arrives, whether it
// arrives later and later (a queue on the path), and how many numbers never came.
//
// A frame numbered n arriving at t is late by (t - n·20 ms) - base, where the base is the
// earliest such offset seen, creeping up slowly so that a sender whose clock runs slow is not
// taken for a queue. Time is cut in slots; a slot's value is the least lateness of its
// frames: a queue delays every frame, where a stall's release or jitter leaves some on time.
// A queue keeps rising where jitter, however wide, stays within its bounds: a slot well above
// the base that rose a good deal over the last few and is not falling is a queue building; one
// high for seconds and not falling is a queue standing; one falling is a queue draining. Reports go out at a slot's end while something is wrong or changing, and
// about once a second otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/protocol.h"

namespace vn {

class ReportMaker {
  public:
    static constexpr double kSlotMs = 250.0;
    static constexpr double kQueueMs = 40.0;     // a slot this late at least ...
    static constexpr double kRiseMs = 60.0;      // ... above the least of the kRiseSlots before
    static constexpr int kRiseSlots = 3;
    static constexpr double kStandingMs = 100.0;  // every slot of kStandingSlots this late
    static constexpr int kStandingSlots = 8;
    static constexpr double kDrainingMs = 20.0;  // ... this late and falling: it drains
    static constexpr double kFallMs = 5.0;       // below the slot before by more: falling
    static constexpr double kQuietMs = 1000.0;   // between reports while all is well
    static constexpr double kCreepMsPerS = 1.0;  // covers ±1000 ppm of clock skew
    static constexpr std::uint32_t kRenumber = 50;  // a jump past this: a new numbering
    // A queue filling fast is seen frame by frame, before its slot ends: kRampFrames frames
    // in a row each at least kRampStepMs later than the one before, by steps alike (none over
    // kRampAlike times another), kRampMs in all. Jitter behind TCP's order jumps up and then
    // falls back frame by frame; it does not climb in even steps.
    static constexpr int kRampFrames = 5;
    static constexpr double kRampStepMs = 10.0;
    static constexpr double kRampAlike = 2.0;
    static constexpr double kRampMs = 80.0;

    // An AUDIO packet numbered seq, `wire_bytes` long with its length prefix, arrived at t_ms
    // (steady clock). Returns the report to send now, if one is due.
    std::optional<Report> on_audio(std::uint32_t seq, std::size_t wire_bytes, double t_ms);

    // Forgets the path (a new connection); the next packet starts afresh.
    void reset() { *this = ReportMaker(); }

  private:
    void restart(std::uint32_t seq, double t_ms);
    std::optional<Report> close_slot(double slot_end_ms);

    bool have_ = false;
    std::uint32_t last_seq_ = 0;
    std::int64_t unwrapped_ = 0;
    double base_ = 0.0;
    double base_t_ = 0.0;
    double t0_ = 0.0;             // where the slots are counted from
    std::int64_t slot_ = 0;       // the slot under way
    double slot_least_ = 0.0;     // its least lateness so far
    bool slot_has_ = false;
    // The values of the last closed slots, newest at [0].
    std::array<double, kStandingSlots> history_{};
    int history_n_ = 0;
    // Since the last report sent:
    double window_from_ = 0.0;
    std::uint64_t bytes_ = 0;
    std::uint32_t packets_ = 0;
    std::uint32_t lost_ = 0;
    std::uint8_t last_flags_ = 0;
    // The last frames' arrival, lateness and size, newest at [0], for the ramp.
    struct Seen {
        double t = 0.0, late = 0.0;
        std::size_t bytes = 0;
    };
    std::array<Seen, kRampFrames + 1> recent_{};
    int recent_n_ = 0;
    std::int64_t ramp_slot_ = -1;  // the slot a ramp was last reported in
    std::optional<Report> ramp(double t_ms);
};

}  // namespace vn
