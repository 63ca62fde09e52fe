// When the relay tells a sender that it drops AUDIO for a slow receiver, and what it says: the
// REPORT it sends marked as its own. At most one every kGap while AUDIO is being dropped, none
// otherwise. One per receiver, fed with its queue's totals on every AUDIO queued for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/core/outbound_queue.h"

namespace vn {

class DropReport {
  public:
    using Clock = std::chrono::steady_clock;
    // Four a second at most.
    static constexpr std::chrono::milliseconds kGap{250};
    // A quiet spell this long (no AUDIO queued at all) starts the figures afresh.
    static constexpr std::chrono::milliseconds kStale{1000};

    // The figures of one REPORT, as on the wire (saturated at 65535).
    struct Figures {
        std::uint16_t window_ms = 0;     // since the last one (or the start of the window)
        std::uint16_t arrival_kbps = 0;  // AUDIO written to the receiver in the window
        std::uint16_t queue_ms = 0;      // age of the oldest AUDIO waiting for it
        std::uint16_t packets = 0;       // AUDIO forwarded to it in the window
        std::uint16_t lost = 0;          // AUDIO dropped for it in the window
        bool operator==(const Figures&) const = default;
    };

    // After AUDIO was queued (or dropped) for the receiver: its queue's totals, and how long
    // its oldest AUDIO has waited. The figures when a REPORT is due now.
    std::optional<Figures> update(Clock::time_point now, const OutboundQueue::Totals& totals,
                                  std::chrono::milliseconds oldest_waiting);

    // The REPORT frame (length prefix included) with these figures, from the relay, for the
    // room whose code is `room` (six bytes).
    static std::vector<std::uint8_t> frame(const std::uint8_t* room, const Figures& f);

  private:
    struct Mark {
        Clock::time_point at{};
        OutboundQueue::Totals totals;
    };
    // The window starts at `older_`; `newer_` is where the next one starts while nothing is
    // dropped, so that the first REPORT of a spell of drops covers the last quarter to half
    // second rather than a moment.
    Mark older_, newer_;
    Clock::time_point last_{};  // of the last update
    bool started_ = false;
};

}  // namespace vn
