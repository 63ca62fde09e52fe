// AUDIO packets from the input callback to the transmit thread, for a whole session: a
// single-producer single-consumer ring of fixed slots, so the input callback never locks,
// waits or allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <span>
#include <vector>

#include "link/frame_codec.h"
#include "link/protocol.h"

namespace vn {

inline constexpr std::size_t kMaxAudioPacket = HDR_AUDIO + MAX_PAYLOAD;
inline constexpr std::size_t kTxCapacity = 120;

// Each packet carries the number of the connection it was made for: one made for an earlier
// connection is thrown away, never sent into the next one. One producer (the input
// callback) and one consumer at a time (the current connection's transmit thread).
class TxQueue {
  public:
    TxQueue();

    // Producer. Never waits; a full queue drops the new packet.
    bool try_push(std::span<const std::uint8_t> pkt, std::uint32_t gen);

    // Consumer. Copies the oldest packet of connection `gen` into out; 0 on time-out or once
    // `run` is cleared (woken by wake()). A packet queued longer than `max_age` is dropped
    // (counted in *aged) rather than sent late.
    std::size_t pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out,
                         std::chrono::milliseconds wait, std::uint32_t gen,
                         const std::atomic<bool>& run,
                         std::chrono::steady_clock::duration max_age =
                             std::chrono::steady_clock::duration::max(),
                         std::uint64_t* aged = nullptr);

    // Packets waiting, and how long the oldest has waited (consumer).
    std::size_t size() const;
    std::chrono::steady_clock::duration oldest_age() const;

    void wake();

  private:
    struct Slot {
        std::size_t len = 0;
        std::uint32_t gen = 0;
        std::chrono::steady_clock::rep queued = 0;
    };
    std::vector<std::uint8_t> data_;
    std::vector<Slot> slots_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
    // The consumer sleeps on sem_ only after raising sleeping_; a producer wakes it once.
    std::atomic<bool> sleeping_{false};
    std::counting_semaphore<4> sem_{0};
};

}  // namespace vn
