// Receive buffer between the network and the output device, ordered by sequence number.
//
// Playback waits until target() frames are held, then gives one frame per pop() in
// number order; a number that never came plays as one block of silence. On top of
// that, the buffer keeps itself bounded and recovers from a restarted sender:
//  - It holds at most capacity() = target() + JITTER_SLACK frames, all numbered from
//    the next one to play onwards. A frame that does not fit (nobody pops, e.g. while
//    reception is off) pushes the oldest ones out and playback moves on to the newest.
//  - A frame numbered behind the next one to play, by at most JITTER_RESYNC, is late
//    and dropped: its turn has passed.
//  - A frame more than JITTER_RESYNC behind the next one to play, or more than
//    JITTER_RESYNC past the newest one seen, means the sender started numbering anew
//    (a peer that joined again starts at 0) or lost over a second of audio: the buffer
//    starts over at that frame, as after reset(), and plays again once refilled.
// "Behind" and "past" are judged modulo 2^32, so numbering runs on across the wrap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "link/audio_format.h"

namespace vn {

inline constexpr int JITTER_TARGET_MS = 80;
inline constexpr int JITTER_DEPTHS[] = {40, 60, 80, 100, 120, 160};
// Room beyond the target (3 s): the backlog of a stall of a few seconds is kept whole, for
// playout to win back by time compression, without growing for ever.
inline constexpr std::size_t JITTER_SLACK = 150;
// Distance, in frames (1 s), beyond which a number is taken as a new numbering.
inline constexpr std::uint32_t JITTER_RESYNC = 50;
// Largest target accepted (10 s); longer depths are cut to it.
inline constexpr int JITTER_MAX_TARGET = 500;

class JitterBuffer {
  public:
    // target_ms / 20, rounded down, limited to 0..JITTER_MAX_TARGET frames.
    explicit JitterBuffer(int target_ms = JITTER_TARGET_MS);
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    void push(std::uint32_t seq, const Frame& frame);

    enum class Pop {
        Played,   // out holds the next frame
        Missing,  // playing, but that number never came (out untouched)
        Waiting,  // filling: nothing plays yet (out untouched)
    };
    // Never allocates or frees: it runs in the output callback.
    Pop pop_into(Frame& out);
    std::optional<Frame> pop();
    std::size_t level() const;  // frames held, no lock
    int latency_ms() const { return static_cast<int>(level()) * FRAME_MS; }
    void reset();
    int target() const;  // frames
    std::size_t capacity() const { return _slots.size(); }
    // Frames thrown away since construction: arrived after their turn, or pushed out of a
    // full buffer. Read without a lock.
    std::uint64_t late_frames() const { return _late.load(std::memory_order_relaxed); }
    std::uint64_t overflow_frames() const { return _overflow.load(std::memory_order_relaxed); }

  private:
    struct Slot {
        bool used = false;
        Frame frame;
    };

    Slot& _slot(std::uint32_t seq);  // seq within capacity() of _next
    void _clear();
    void _drop_before(std::uint32_t new_next);

    const int _target;
    // Ring of frames by number: _slots[_head] holds _next, the following slots the
    // numbers after it. Allocated once, so push and pop never touch the heap.
    std::vector<Slot> _slots;
    std::size_t _head = 0;
    std::uint32_t _next = 0;
    std::uint32_t _end = 0;  // one past the newest number stored since the last start
    bool _started = false;   // _next is set
    bool _filling = true;
    std::atomic<std::size_t> _count{0};
    std::atomic<std::uint64_t> _late{0};
    std::atomic<std::uint64_t> _overflow{0};
    mutable std::mutex _lock;
};

}  // namespace vn
