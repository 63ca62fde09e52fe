/*
 * Passes packets from one producer to one consumer through a ring of fixed slots. write_ and read_
 * only count up; modulo kTxCapacity they pick the slot, and their difference is the fill. The
 * producer advances write_ after filling a slot, the consumer advances read_ after copying it out.
 * An idle consumer raises sleeping_ and waits on sem_, which try_push or wake releases on finding
 * the flag up.
 */
#include "link/tx_queue.h"

#include <cstring>

namespace vn {

using Clock = std::chrono::steady_clock;

TxQueue::TxQueue() : data_(kTxCapacity * kMaxAudioPacket), slots_(kTxCapacity) {}

bool TxQueue::try_push(std::span<const std::uint8_t> pkt, std::uint32_t gen) {
    if (pkt.size() > kMaxAudioPacket) return false;
    const std::size_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) == kTxCapacity) return false;
    const std::size_t i = w % kTxCapacity;
    std::memcpy(&data_[i * kMaxAudioPacket], pkt.data(), pkt.size());
    slots_[i] = Slot{pkt.size(), gen, Clock::now().time_since_epoch().count()};
    // Stored only after the slot is filled. Sequential consistency pairs with the consumer, which
    // raises sleeping_ and then rereads write_: either it sees this packet or the exchange below
    // sees the flag, so no wake-up is lost.
    write_.store(w + 1, std::memory_order_seq_cst);
    if (sleeping_.exchange(false, std::memory_order_seq_cst)) sem_.release();
    return true;
}

std::size_t TxQueue::size() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
}

Clock::duration TxQueue::oldest_age() const {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return Clock::duration::zero();
    return Clock::now() - Clock::time_point(Clock::duration(slots_[r % kTxCapacity].queued));
}

std::size_t TxQueue::pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out,
                              std::chrono::milliseconds wait, std::uint32_t gen,
                              const std::atomic<bool>& run, Clock::duration max_age,
                              std::uint64_t* aged) {
    const auto until = Clock::now() + wait;
    for (;;) {
        if (!run.load()) return 0;
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r != write_.load(std::memory_order_acquire)) {
            const Slot s = slots_[r % kTxCapacity];
            std::size_t n = 0;
            const bool stale =
                Clock::now() - Clock::time_point(Clock::duration(s.queued)) > max_age;
            // A stale packet, or one of another gen, leaves n at 0: its slot is freed and the next
            // packet is tried at once, before the deadline is looked at. Only stale packets of
            // this gen are counted.
            if (s.gen == gen && !stale) {
                n = s.len;
                std::memcpy(out.data(), &data_[(r % kTxCapacity) * kMaxAudioPacket], n);
            } else if (s.gen == gen && aged) {
                ++*aged;
            }
            read_.store(r + 1, std::memory_order_release);
            if (n > 0) return n;
            continue;
        }
        if (Clock::now() >= until) return 0;
        // Tokens left from earlier wake-ups go first, so at most one is ever pending.
        while (sem_.try_acquire()) {
        }
        sleeping_.store(true, std::memory_order_seq_cst);
        if (read_.load(std::memory_order_relaxed) != write_.load(std::memory_order_seq_cst) ||
            !run.load()) {
            sleeping_.store(false);
            continue;
        }
        (void)sem_.try_acquire_until(until);
        sleeping_.store(false);
    }
}

// Clear run before calling this: pop_wait rechecks run after raising sleeping_, so it either
// notices the change or gets the token.
void TxQueue::wake() {
    if (sleeping_.exchange(false, std::memory_order_seq_cst)) sem_.release();
}

}  // namespace vn
