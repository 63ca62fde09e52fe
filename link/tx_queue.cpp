#include "link/tx_queue.h"

#include <cstring>

namespace vn {

TxQueue::TxQueue()
    : data_(kTxCapacity * kMaxAudioPacket), lens_(kTxCapacity, 0), gens_(kTxCapacity) {}

bool TxQueue::try_push(std::span<const std::uint8_t> pkt, std::uint32_t gen) {
    if (pkt.size() > kMaxAudioPacket) return false;
    {
        std::lock_guard lock(mu_);
        if (count_ == kTxCapacity) return false;
        const std::size_t slot = (head_ + count_) % kTxCapacity;
        std::memcpy(&data_[slot * kMaxAudioPacket], pkt.data(), pkt.size());
        lens_[slot] = pkt.size();
        gens_[slot] = gen;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

std::size_t TxQueue::pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out,
                              std::chrono::milliseconds wait, std::uint32_t gen,
                              const std::atomic<bool>& run) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!cv_.wait_until(lock, until, [&] { return count_ > 0 || !run.load(); })) return 0;
        if (!run.load()) return 0;
        const std::size_t slot = head_;
        head_ = (head_ + 1) % kTxCapacity;
        --count_;
        if (gens_[slot] != gen) continue;
        const std::size_t n = lens_[slot];
        std::memcpy(out.data(), &data_[slot * kMaxAudioPacket], n);
        return n;
    }
}

void TxQueue::wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

}  // namespace vn
