// Received AUDIO packets from a connection's receive thread to the output callback: a
// single-producer single-consumer ring of fixed slots, so neither side locks, waits or
// allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "link/frame_codec.h"

namespace vn {

class PacketRing {
  public:
    struct Packet {
        std::uint32_t seq = 0;
        std::uint16_t len = 0;
        double arrival_ms = 0.0;  // steady clock
        std::array<std::uint8_t, MAX_PAYLOAD> bytes{};
    };

    explicit PacketRing(std::size_t slots = 256) : slots_(slots) {}

    // Producer only. False (the packet is lost) when the ring is full or it is too large.
    bool push(std::uint32_t seq, std::span<const std::uint8_t> payload, double arrival_ms) {
        if (payload.size() > MAX_PAYLOAD) return false;
        const std::size_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == slots_.size()) return false;
        Packet& p = slots_[w % slots_.size()];
        p.seq = seq;
        p.len = static_cast<std::uint16_t>(payload.size());
        p.arrival_ms = arrival_ms;
        std::memcpy(p.bytes.data(), payload.data(), payload.size());
        write_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Consumer only: the oldest packet, or null. It stays valid until pop().
    const Packet* front() const {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[r % slots_.size()];
    }
    void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    std::size_t size() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }

  private:
    std::vector<Packet> slots_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace vn
