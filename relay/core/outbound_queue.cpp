/*
 * Queues frames for one receiver under separate limits for control and AUDIO, and hands them out
 * in batches. Frames wait in arrival order in pending_, with their sizes and times in two parallel
 * arrays; once a write is left in flight, control goes to pending_control_ instead, which the next
 * batch sends first. take_batch moves bytes to writing_, then sent or written reports progress,
 * and the batch has to be finished before the next is taken. Bytes being written still count
 * against the limits until then.
 */
#include "relay/core/outbound_queue.h"

#include <algorithm>
#include <optional>

#include "relay/core/frame_reader.h"

namespace vn {

namespace {

// Grows `buf` to hold `extra` more bytes by doubling, but never past `limit`, so that its size
// is bounded by the queue limits and not by the growth policy.
void reserve_for(std::vector<std::uint8_t>& buf, std::size_t extra, std::size_t limit) {
    const std::size_t needed = buf.size() + extra;
    // With a capacity of 1000, a limit of 1500 and 1200 bytes needed, this reserves 1500 and not
    // 2000. A need above the limit is still met in full.
    if (needed > buf.capacity()) buf.reserve(std::max(needed, std::min(limit, 2 * buf.capacity())));
}

}  // namespace

OutboundQueue::Push OutboundQueue::push(std::span<const std::uint8_t> frame, bool is_audio,
                                        Clock::time_point now) {
    // A lone control frame may exceed control_bytes, so the bound on growth is at least one
    // largest frame.
    const std::size_t control_limit =
        std::max<std::size_t>(limits_.control_bytes, FrameReader::MAX_FRAME);
    if (is_audio) {
        // Comes before the counts are read, so that stale packets do not take the place of a fresh
        // one.
        expire(now);
        const std::size_t packets = pending_audio_packets_ + writing_audio_packets_;
        const std::size_t bytes = pending_audio_bytes_ + writing_audio_bytes_;
        // When full, the new packet is refused and those already waiting stay.
        if (packets >= limits_.audio_packets || bytes + frame.size() > limits_.audio_bytes) {
            ++totals_.dropped;
            return Push::AudioDropped;
        }
        ++pending_audio_packets_;
        pending_audio_bytes_ += frame.size();
    } else {
        const std::size_t bytes = pending_control_bytes_ + writing_control_bytes_;
        // A single frame larger than the cap still goes when nothing else waits.
        if (bytes > 0 && bytes + frame.size() > limits_.control_bytes) return Push::ControlFull;
        pending_control_bytes_ += frame.size();
        // No control frame is left in pending_ at this point, as write_started moved them out, so
        // appending here keeps control in its own order while it overtakes the AUDIO.
        if (in_flight_) {
            reserve_for(pending_control_, frame.size(), control_limit);
            pending_control_.insert(pending_control_.end(), frame.begin(), frame.end());
            return Push::Queued;
        }
    }
    reserve_for(pending_, frame.size(), limits_.audio_bytes + control_limit);
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    // Size and kind share one word, so a frame's size must never reach the flag's bit.
    pending_frames_.push_back(static_cast<std::uint32_t>(frame.size()) |
                              (is_audio ? kAudioFlag : 0u));
    pending_times_.push_back(now);
    return Push::Queued;
}

void OutboundQueue::expire(Clock::time_point now) {
    // AUDIO waits in the order it came, so what is too old is in front; the control frames
    // among it keep their place.
    std::size_t frames = 0, bytes = 0, old = 0;
    // Finds the stretch to rework, ending at the first AUDIO still young enough. With old AUDIO of
    // 100 bytes, control of 20, old AUDIO of 100 and then fresh AUDIO, it stops at frames = 3,
    // bytes = 220, old = 2, and the 20 control bytes are put back in front.
    for (; frames < pending_frames_.size(); ++frames) {
        const std::uint32_t f = pending_frames_[frames];
        if ((f & kAudioFlag) && now - pending_times_[frames] <= limits_.audio_age) break;
        if (f & kAudioFlag) ++old;
        bytes += f & ~kAudioFlag;
    }
    if (old == 0) return;
    std::vector<std::uint8_t> kept;
    std::vector<std::uint32_t> kept_frames;
    std::vector<Clock::time_point> kept_times;
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t f = pending_frames_[i];
        const std::size_t n = f & ~kAudioFlag;
        if (f & kAudioFlag) {
            --pending_audio_packets_;
            pending_audio_bytes_ -= n;
        } else {
            const auto b = pending_.begin() + static_cast<std::ptrdiff_t>(at);
            kept.insert(kept.end(), b, b + static_cast<std::ptrdiff_t>(n));
            kept_frames.push_back(f);
            kept_times.push_back(pending_times_[i]);
        }
        at += n;
    }
    // Replaces the first n elements with the kept ones. The three arrays must be cut alike, or
    // sizes and times would no longer match the bytes.
    const auto cut = [](auto& v, std::size_t n, const auto& with) {
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
        v.insert(v.begin(), with.begin(), with.end());
    };
    cut(pending_, bytes, kept);
    cut(pending_frames_, frames, kept_frames);
    cut(pending_times_, frames, kept_times);
    // Expired packets count in both totals, so expired is a part of dropped.
    totals_.dropped += old;
    totals_.expired += old;
}

std::chrono::milliseconds OutboundQueue::oldest_audio_age(Clock::time_point now) const {
    std::optional<Clock::time_point> oldest;
    // A batch being written was taken from the front, so its first AUDIO is older than what still
    // waits.
    if (writing_audio_packets_ > 0) oldest = writing_oldest_audio_;
    for (std::size_t i = 0; !oldest && i < pending_frames_.size(); ++i)
        if (pending_frames_[i] & kAudioFlag) oldest = pending_times_[i];
    if (!oldest || now < *oldest) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *oldest);
}

void OutboundQueue::move_control_ahead() {
    // The receiver has fallen behind: control frames still in the ordered queue move ahead of
    // its AUDIO, keeping their own order.
    std::size_t control = 0;
    for (auto f : pending_frames_)
        if (!(f & kAudioFlag)) ++control;
    if (control == 0) return;
    std::vector<std::uint8_t> audio;
    std::vector<std::uint32_t> audio_frames;
    std::vector<Clock::time_point> audio_times;
    audio.reserve(pending_.size());
    std::size_t at = 0;
    // Splits the queue in one pass, appending control behind what pending_control_ already holds.
    // The byte counters need no change, since pending_control_bytes_ covers control in both
    // buffers.
    for (std::size_t i = 0; i < pending_frames_.size(); ++i) {
        const std::uint32_t f = pending_frames_[i];
        const std::size_t n = f & ~kAudioFlag;
        const auto b = pending_.begin() + static_cast<std::ptrdiff_t>(at);
        auto& to = (f & kAudioFlag) ? audio : pending_control_;
        to.insert(to.end(), b, b + static_cast<std::ptrdiff_t>(n));
        if (f & kAudioFlag) {
            audio_frames.push_back(f);
            audio_times.push_back(pending_times_[i]);
        }
        at += n;
    }
    pending_.swap(audio);
    pending_frames_.swap(audio_frames);
    pending_times_.swap(audio_times);
}

void OutboundQueue::take_batch(Clock::time_point now) {
    expire(now);
    writing_.clear();
    // Control set aside goes out whole; its bytes are not held against the batch limit below.
    writing_.insert(writing_.end(), pending_control_.begin(), pending_control_.end());
    std::size_t control_bytes = pending_control_.size();
    pending_control_.clear();
    const std::size_t limit = behind_ ? BATCH_BEHIND : BATCH;
    std::size_t frames = 0, bytes = 0, audio_packets = 0, audio_bytes = 0;
    while (frames < pending_frames_.size()) {
        const std::size_t n = pending_frames_[frames] & ~kAudioFlag;
        // The first frame is taken whatever its size, otherwise one larger than the limit would
        // block the queue for good.
        if (frames > 0 && bytes + n > limit) break;
        if (pending_frames_[frames] & kAudioFlag) {
            if (audio_packets == 0) writing_oldest_audio_ = pending_times_[frames];
            ++audio_packets;
            audio_bytes += n;
        } else {
            control_bytes += n;
        }
        bytes += n;
        ++frames;
    }
    writing_.insert(writing_.end(), pending_.begin(),
                    pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending_frames_.erase(pending_frames_.begin(),
                          pending_frames_.begin() + static_cast<std::ptrdiff_t>(frames));
    pending_times_.erase(pending_times_.begin(),
                         pending_times_.begin() + static_cast<std::ptrdiff_t>(frames));
    // Counted when taken into a batch, before the bytes have gone out.
    totals_.packets += audio_packets;
    totals_.bytes += audio_bytes;
    writing_audio_packets_ = audio_packets;
    writing_audio_bytes_ = audio_bytes;
    writing_control_bytes_ = control_bytes;
    pending_audio_packets_ -= audio_packets;
    pending_audio_bytes_ -= audio_bytes;
    pending_control_bytes_ -= control_bytes;
}

void OutboundQueue::sent(std::size_t n) {
    if (n >= writing_.size()) {
        batch_done();
        return;
    }
    // After a partial send only the bytes shrink. The writing counters keep the whole batch until
    // its end, since the rest may begin in the middle of a frame.
    writing_.erase(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(n));
}

// For a batch that could not be sent at once. From here until the queue runs empty, batches are
// sized by BATCH_BEHIND.
void OutboundQueue::write_started() {
    in_flight_ = true;
    behind_ = true;
    move_control_ahead();
}

void OutboundQueue::written() {
    in_flight_ = false;
    batch_done();
}

void OutboundQueue::batch_done() {
    writing_.clear();
    writing_audio_packets_ = writing_audio_bytes_ = writing_control_bytes_ = 0;
    // Finishing one batch is not enough to have caught up; nothing more may be waiting either.
    if (!has_pending()) behind_ = false;
}

void OutboundQueue::release_memory() {
    // clear would keep the capacity, so the buffer is swapped with an empty one. That gives up its
    // bytes too while the counters stay, so call this with nothing waiting or being written.
    for (auto* buf : {&pending_control_, &pending_, &writing_})
        if (buf->capacity() > KEPT_BUFFER) std::vector<std::uint8_t>().swap(*buf);
}

}  // namespace vn
