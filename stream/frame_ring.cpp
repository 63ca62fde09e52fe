// Single-producer, single-consumer frame ring with a wake-up counter.
#include "stream/frame_ring.h"

namespace vn {

FrameRing::FrameRing(std::size_t capacity)
    : capacity_(capacity), slots_(std::make_unique<Frame[]>(capacity)) {}

bool FrameRing::push(const Frame& frame) noexcept {
    const std::uint64_t h = head_.load(std::memory_order_relaxed);
    if (h - tail_.load(std::memory_order_acquire) >= capacity_) return false;
    slots_[h % capacity_] = frame;
    head_.store(h + 1, std::memory_order_release);
    // Counting after the store means a consumer that saw this event also sees the frame.
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_one();
    return true;
}

bool FrameRing::pop(Frame& frame) noexcept {
    const std::uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == head_.load(std::memory_order_acquire)) return false;
    frame = slots_[t % capacity_];
    tail_.store(t + 1, std::memory_order_release);
    return true;
}

void FrameRing::clear() noexcept {
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
}

void FrameRing::interrupt() noexcept {
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_all();
}

}  // namespace vn
