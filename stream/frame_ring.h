// Frames waiting for the encoder: a fixed ring that the audio thread fills without
// locking or allocating, emptied by one consumer thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/audio_format.h"

namespace vn {

// One producer and one consumer at a time; the owner keeps producers apart.
class FrameRing {
  public:
    explicit FrameRing(std::size_t capacity);

    // Producer. False (the frame is dropped) when the ring is full.
    bool push(const Frame& frame) noexcept;
    // Consumer. False when empty.
    bool pop(Frame& frame) noexcept;
    // Consumer side: forgets every queued frame.
    void clear() noexcept;

    // Wake-ups for the consumer: read events(), find the ring empty, then
    // wait_event(seen) returns after the next push or interrupt().
    std::uint32_t events() const noexcept { return events_.load(std::memory_order_acquire); }
    void wait_event(std::uint32_t seen) const noexcept {
        events_.wait(seen, std::memory_order_acquire);
    }
    void interrupt() noexcept;

    std::size_t capacity() const noexcept { return capacity_; }

  private:
    const std::size_t capacity_;
    std::unique_ptr<Frame[]> slots_;
    std::atomic<std::uint64_t> head_{0};  // frames ever pushed
    std::atomic<std::uint64_t> tail_{0};  // frames ever popped or cleared
    std::atomic<std::uint32_t> events_{0};
};

}  // namespace vn
