// Multi-byte fields in network order (big-endian), read and written byte by byte so that
// neither alignment nor the host's order matters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vn {

// The first `n` bytes of `in` (at most 8) as one big-endian number.
constexpr std::uint64_t get_be(const std::uint8_t* in, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | in[i];
    return v;
}

constexpr std::uint16_t get_be16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(get_be(in, 2));
}

constexpr std::uint32_t get_be32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(get_be(in, 4));
}

constexpr void put_be16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

constexpr void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace vn
