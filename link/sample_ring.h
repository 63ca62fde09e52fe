// A single-producer, single-consumer ring of interleaved stereo 16-bit frames. The producer
// is a device callback: push never locks, allocates or waits, and a block that does not fit
// is refused whole (the caller counts it), so the callback never stalls on a slow consumer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vn {

class SampleRing {
  public:
    static constexpr int kChannels = 2;

    explicit SampleRing(std::size_t capacity_frames)
        : cap_(capacity_frames), buf_(std::make_unique<std::int16_t[]>(capacity_frames * kChannels)) {}

    std::size_t capacity() const { return cap_; }

    // Producer side. False (nothing written) when the block does not fit.
    bool push(const std::int16_t* frames, std::size_t n) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        if (cap_ - (head - tail) < n) return false;
        copy_in(head % cap_, frames, n);
        head_.store(head + n, std::memory_order_release);
        return true;
    }

    // Consumer side: up to max frames into out; returns how many.
    std::size_t pop(std::int16_t* out, std::size_t max) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t n = std::min(max, head - tail);
        const std::size_t at = tail % cap_;
        const std::size_t first = std::min(n, cap_ - at);
        std::copy_n(buf_.get() + at * kChannels, first * kChannels, out);
        std::copy_n(buf_.get(), (n - first) * kChannels, out + first * kChannels);
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    // Consumer side: forgets everything queued now.
    void discard() noexcept { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

    std::size_t queued() const noexcept {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

  private:
    void copy_in(std::size_t at, const std::int16_t* frames, std::size_t n) noexcept {
        const std::size_t first = std::min(n, cap_ - at);
        std::copy_n(frames, first * kChannels, buf_.get() + at * kChannels);
        std::copy_n(frames + first * kChannels, (n - first) * kChannels, buf_.get());
    }

    const std::size_t cap_;
    std::unique_ptr<std::int16_t[]> buf_;
    // Counters run freely; their difference is the fill.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace vn
