// What one end has yet to receive, bounded in packets and bytes. Frames go out in the order
// they came, except that while a write is on the wire (the receiver is behind) control frames
// (CUE, CHAT, the relay's own) overtake the queued AUDIO. Past its bounds AUDIO is dropped; a
// control frame that does not fit means the receiver has stopped reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vn {

class OutboundQueue {
  public:
    struct Limits {
        std::size_t audio_packets = 50;
        std::size_t audio_bytes = 256 * 1024;
        std::size_t control_bytes = 128 * 1024;
    };
    enum class Push { Queued, AudioDropped, ControlFull };

    // Bytes put on the wire in one write: a CUE or CHAT queued meanwhile waits behind no more
    // AUDIO than this.
    static constexpr std::size_t BATCH = 16 * 1024;
    // Buffers above this size are given back once the queue has drained.
    static constexpr std::size_t KEPT_BUFFER = 64 * 1024;

    explicit OutboundQueue(Limits limits) : limits_(limits) {}

    // Queues one whole frame (its length prefix included).
    Push push(std::span<const std::uint8_t> frame, bool is_audio);

    // Whether anything waits that is not on the wire yet.
    bool has_pending() const { return !pending_control_.empty() || !pending_.empty(); }
    // Moves the next batch to the wire: control that overtook first, then the ordered frames up
    // to BATCH bytes, whole frames only (one larger frame goes alone).
    void take_batch();
    // The batch, or what of it has not been sent yet.
    std::span<const std::uint8_t> batch() const { return writing_; }
    // `n` bytes of the batch went out at once; the rest stays, and counts, until it has gone.
    void sent(std::size_t n);
    // The rest of the batch goes out asynchronously: until written() the receiver is behind.
    void write_started();
    void written();
    bool writing() const { return in_flight_; }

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

    const Limits limits_;
    // Frames wait in `pending_` in the order they came; while a write is on the wire, control
    // frames wait in `pending_control_` instead, which goes out first. `writing_` is the batch
    // on the wire, with at most a little AUDIO in it for control to wait behind.
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint32_t> pending_frames_;  // size of each frame, kAudioFlag for AUDIO
    std::vector<std::uint8_t> pending_control_;
    std::vector<std::uint8_t> writing_;
    bool in_flight_ = false;
    std::size_t pending_audio_packets_ = 0, pending_audio_bytes_ = 0, pending_control_bytes_ = 0;
    std::size_t writing_audio_packets_ = 0, writing_audio_bytes_ = 0, writing_control_bytes_ = 0;
};

}  // namespace vn
