// Paces an end's AUDIO into its listeners' muxer at about real time plus a bounded burst, so that
// a backlog delivered at once (an uplink that stalled, or a hostile end) neither floods every
// listener nor holds the relay's thread; what is older than the queue's bound is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vn {

class ListenPacer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Packet {
        std::uint32_t seq = 0;
        int samples = 0;
        // The numbering restarts here (another end) after this much silence; -1 when not.
        std::int64_t restart = -1;
        std::vector<std::uint8_t> payload;
    };

    // `burst`: audio that may go at once beyond real time. `queue`: audio held back at most;
    // older packets are dropped past it, or past `max_bytes`.
    ListenPacer(std::chrono::milliseconds burst, std::chrono::milliseconds queue,
                std::size_t max_bytes);

    void push(Packet p, Clock::time_point now);
    // The next packet that may go now, or false. A packet after a drop comes with `restart`
    // set to 0: the hole is a break, not a gap to conceal.
    bool pop(Clock::time_point now, Packet& out);
    // When the next queued packet may go; Clock::time_point::max() when none is queued.
    Clock::time_point next_due(Clock::time_point now) const;
    bool empty() const { return queue_.empty(); }
    // Everything queued, at once (the end left or the room closes).
    std::deque<Packet> take_all();
    std::uint64_t dropped() const { return dropped_; }

  private:
    void refill(Clock::time_point now);

    std::int64_t burst_;  // samples
    std::int64_t queue_max_;
    std::size_t max_bytes_;
    std::int64_t tokens_;
    Clock::time_point refilled_{};
    std::deque<Packet> queue_;
    std::int64_t queued_samples_ = 0;
    std::size_t queued_bytes_ = 0;
    bool broke_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace vn
