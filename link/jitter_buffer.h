// Receive buffer between the network and the output device, ordered by sequence number. It
// holds the packets as they came (decoding happens at playout, so that a missing one is
// concealed by the decoder itself).
//
// Playback waits until the start level is held (the chosen target, or more when playout
// raises it for the path), then gives one packet per pop in number order. On top of that, the
// buffer keeps itself bounded and recovers from a restarted sender:
//  - It holds at most capacity() = target() + JITTER_SLACK packets, all numbered from the
//    next one to play onwards. A packet that does not fit pushes the oldest ones out and
//    playback moves on to the newest.
//  - A packet numbered behind the next one to play, by at most JITTER_RESYNC, is late and
//    dropped: its turn has passed.
//  - A packet more than JITTER_RESYNC behind the next one to play, or more than
//    JITTER_RESYNC past the newest one seen, means the sender started numbering anew (a peer
//    that joined again starts at 0) or lost over a second of audio: the buffer starts over
//    at that packet, as after reset(), and plays again once refilled.
//  - A gap in the numbering is not played out number by number: when playback (re)starts
//    after the buffer ran dry it moves straight on to the next packet held, and a gap of
//    JITTER_SKIP_GAP numbers or more while playing is one missing packet, then the next held.
//    A shorter gap while playing is one missing packet per number.
// "Behind" and "past" are judged modulo 2^32, so numbering runs on across the wrap.
//
// One thread at a time: while linked, only the output callback touches it. The counters
// and level() are atomics that any thread may read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/audio_format.h"
#include "link/frame_codec.h"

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
// A run of missing numbers this long (60 ms) is skipped rather than concealed: the sender
// dropped them, and playing them out would only add delay.
inline constexpr std::uint32_t JITTER_SKIP_GAP = 3;

class JitterBuffer {
  public:
    // target_ms / 20, rounded down, limited to 0..JITTER_MAX_TARGET frames.
    explicit JitterBuffer(int target_ms = JITTER_TARGET_MS);
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // A packet as received (a payload of up to MAX_PAYLOAD bytes; larger ones are dropped).
    void push(std::uint32_t seq, std::span<const std::uint8_t> payload);
    // A frame of samples as it is (tests, and a sender that needs no codec).
    void push(std::uint32_t seq, const Frame& frame);

    enum class Pop {
        Played,   // the next packet
        Missing,  // playing, but that number never came
        Waiting,  // filling: nothing plays yet
    };
    // Never allocates or frees: it runs in the output callback. On Played, `out` views the
    // packet until the next push, pop or reset.
    Pop pop_packet(std::span<const std::uint8_t>& out);
    // For buffers of frames pushed as samples: Played copies the frame into out.
    Pop pop_into(Frame& out);
    std::optional<Frame> pop();

    std::size_t level() const;  // frames held, no lock
    int latency_ms() const { return static_cast<int>(level()) * FRAME_MS; }
    void reset();
    int target() const;  // frames: the chosen depth, the floor of what playout holds
    // The level (ms) at which playback starts or restarts; the target unless raised.
    void set_start_ms(float ms);
    std::size_t capacity() const { return _slots.size(); }
    // Frames thrown away since construction: arrived after their turn, or pushed out of a
    // full buffer; numbers skipped. Read without a lock.
    std::uint64_t late_frames() const { return _late.load(std::memory_order_relaxed); }
    std::uint64_t overflow_frames() const { return _overflow.load(std::memory_order_relaxed); }
    std::uint64_t skipped_frames() const { return _skipped.load(std::memory_order_relaxed); }

  private:
    struct Slot {
        bool used = false;
        std::uint16_t len = 0;
        std::array<std::uint8_t, MAX_PAYLOAD> bytes{};
    };
    static_assert(FRAME_BYTES <= MAX_PAYLOAD);

    Slot& _slot(std::uint32_t seq);  // seq within capacity() of _next
    void _clear();
    void _drop_before(std::uint32_t new_next);
    void _skip_to_held();

    const int _target;
    std::size_t _start_frames;
    // Ring of packets by number: _slots[_head] holds _next, the following slots the numbers
    // after it. Allocated once, so push and pop never touch the heap.
    std::vector<Slot> _slots;
    std::size_t _head = 0;
    std::uint32_t _next = 0;
    std::uint32_t _end = 0;  // one past the newest number stored since the last start
    bool _started = false;   // _next is set
    bool _filling = true;
    bool _resume = false;  // playback just (re)started: skip a gap at the head
    std::atomic<std::size_t> _count{0};
    std::atomic<std::uint64_t> _late{0};
    std::atomic<std::uint64_t> _overflow{0};
    std::atomic<std::uint64_t> _skipped{0};
};

}  // namespace vn
