// The one audio frame every codec, buffer and device stream works in:
// 20 ms of 48 kHz, 16-bit, interleaved stereo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vn {

inline constexpr int SR = 48000;
inline constexpr int CH = 2;
inline constexpr int FRAME_SAMP = 960;  // samples per channel
inline constexpr int FRAME_MS = 20;
inline constexpr std::size_t FRAME_SAMPLES = static_cast<std::size_t>(FRAME_SAMP) * CH;
inline constexpr std::size_t FRAME_BYTES = FRAME_SAMPLES * sizeof(std::int16_t);

using Frame = std::array<std::int16_t, FRAME_SAMPLES>;

// Largest absolute sample divided by 32767 (so -32768 reads a hair above 1.0).
inline float block_peak(std::span<const std::int16_t> samples) {
    int m = 0;
    for (std::int16_t s : samples) {
        const int a = s < 0 ? -static_cast<int>(s) : static_cast<int>(s);
        if (a > m) m = a;
    }
    return static_cast<float>(m) / 32767.0f;
}

}  // namespace vn
