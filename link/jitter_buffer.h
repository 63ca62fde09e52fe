// Receive buffer between the network and the output device, ordered by sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/audio_format.h"

namespace vn {

inline constexpr int JITTER_TARGET_MS = 80;
inline constexpr int JITTER_DEPTHS[] = {40, 60, 80, 100, 120, 160};

class JitterBuffer {
public:
    explicit JitterBuffer(int target_ms = JITTER_TARGET_MS);
    void push(std::uint32_t seq, const Frame& frame);
    std::optional<Frame> pop();
    std::size_t level() const;  // frames held, no lock
    int latency_ms() const { return static_cast<int>(level()) * FRAME_MS; }
    void reset();
    int target() const;  // frames
};

}  // namespace vn
