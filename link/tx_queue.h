// AUDIO packets from the input callback to the transmit thread, for a whole session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "link/frame_codec.h"
#include "link/protocol.h"

namespace vn {

inline constexpr std::size_t kMaxAudioPacket = HDR_AUDIO + MAX_PAYLOAD;
inline constexpr std::size_t kTxCapacity = 120;

// Every slot is allocated up front, and the lock is held only to copy a packet in or out,
// never across I/O. Each packet carries the number of the connection it was made for: one
// made for an earlier connection is thrown away, never sent into the next one.
class TxQueue {
  public:
    TxQueue();

    // Never waits; a full queue drops the new packet.
    bool try_push(std::span<const std::uint8_t> pkt, std::uint32_t gen);

    // Copies the oldest packet of connection `gen` into out; 0 on time-out or once `run`
    // is cleared (woken by wake()).
    std::size_t pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out,
                         std::chrono::milliseconds wait, std::uint32_t gen,
                         const std::atomic<bool>& run);

    void wake();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> lens_;
    std::vector<std::uint32_t> gens_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace vn
