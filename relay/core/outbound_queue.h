// What one end has yet to receive, bounded in packets, bytes and age. Frames go out in the order
// they came, except that while a write is on the wire (the receiver is behind) control frames
// (CUE, CHAT, REPORT, the relay's own) overtake the queued AUDIO. Past its bounds AUDIO is
// dropped: new AUDIO when the queue is full, the oldest once it has waited too long. A control
// frame that does not fit means the receiver has stopped reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vn {

class OutboundQueue {
  public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t audio_packets = 50;
        std::size_t audio_bytes = 256 * 1024;
        std::size_t control_bytes = 128 * 1024;
        // AUDIO that has waited longer than this is dropped, oldest first: a late receiver
        // hears recent audio with a gap rather than a growing delay.
        std::chrono::milliseconds audio_age{500};
    };
    enum class Push { Queued, AudioDropped, ControlFull };
    // AUDIO since the queue was made: taken to the wire (whole frames, prefix included) and
    // dropped, of which `expired` for its age.
    struct Totals {
        std::uint64_t packets = 0, bytes = 0, dropped = 0, expired = 0;
    };

    // Bytes put on the wire in one write while the receiver keeps up.
    static constexpr std::size_t BATCH = 16 * 1024;
    // The same once a write has come back short, until the queue drains: with the kernel
    // holding at most its low-water mark unsent (1 KiB), a CUE queued meanwhile waits behind
    // that and two such batches, about 100 ms of AUDIO at 128 kbit/s.
    static constexpr std::size_t BATCH_BEHIND = 512;
    // Buffers above this size are given back once the queue has drained.
    static constexpr std::size_t KEPT_BUFFER = 64 * 1024;

    explicit OutboundQueue(Limits limits) : limits_(limits) {}

    // Queues one whole frame (its length prefix included), first dropping AUDIO too old by
    // `now`.
    Push push(std::span<const std::uint8_t> frame, bool is_audio, Clock::time_point now);

    // Whether anything waits that is not on the wire yet.
    bool has_pending() const { return !pending_control_.empty() || !pending_.empty(); }
    // Moves the next batch to the wire: control that overtook first, then the ordered frames up
    // to the batch size, whole frames only (one larger frame goes alone). AUDIO too old by `now`
    // is dropped first.
    void take_batch(Clock::time_point now);
    // The batch, or what of it has not been sent yet.
    std::span<const std::uint8_t> batch() const { return writing_; }
    // `n` bytes of the batch went out at once; the rest stays, and counts, until it has gone.
    void sent(std::size_t n);
    // The rest of the batch goes out asynchronously: until written() the receiver is behind.
    void write_started();
    void written();
    bool writing() const { return in_flight_; }
    // A write came back short and the queue has not drained since: batches are small.
    bool behind() const { return behind_; }

    const Totals& totals() const { return totals_; }
    // How long the oldest AUDIO not yet on the wire, or else in the batch, has waited.
    std::chrono::milliseconds oldest_audio_age(Clock::time_point now) const;

    // Bytes held: waiting and on the wire.
    std::size_t bytes() const {
        return pending_control_.size() + pending_.size() + writing_.size();
    }
    // Gives the memory of a backlog back; call once it has drained.
    void release_memory();
    std::size_t capacity() const {
        return pending_control_.capacity() + pending_.capacity() + writing_.capacity();
    }

  private:
    static constexpr std::uint32_t kAudioFlag = 0x80000000u;
    void move_control_ahead();
    void batch_done();
    // Drops the AUDIO waiting longer than the bound, oldest first; control stays in place.
    void expire(Clock::time_point now);

    const Limits limits_;
    // Frames wait in `pending_` in the order they came; while a write is on the wire, control
    // frames wait in `pending_control_` instead, which goes out first. `writing_` is the batch
    // on the wire, with at most a little AUDIO in it for control to wait behind.
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint32_t> pending_frames_;    // size of each frame, kAudioFlag for AUDIO
    std::vector<Clock::time_point> pending_times_;  // when each was queued
    std::vector<std::uint8_t> pending_control_;
    std::vector<std::uint8_t> writing_;
    bool in_flight_ = false;
    bool behind_ = false;
    std::size_t pending_audio_packets_ = 0, pending_audio_bytes_ = 0, pending_control_bytes_ = 0;
    std::size_t writing_audio_packets_ = 0, writing_audio_bytes_ = 0, writing_control_bytes_ = 0;
    Clock::time_point writing_oldest_audio_{};  // meaningful while the batch holds AUDIO
    Totals totals_;
};

}  // namespace vn
