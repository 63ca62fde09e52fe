// Steps many relay tests share: pairing two ends, and Opus audio as an end's engine sends it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "link/opus_codec.h"
#include "relay/relay_test_client.h"

namespace vn::test {

// Joins `first` then `second` (the other role) to room `r` and checks the whole handshake.
template <class First, class Second>
void pair_up(First& first, std::uint8_t first_role, Second& second, const RoomCode& r) {
    ASSERT_TRUE(first.join(r, first_role));
    ASSERT_EQ(first.next_type(), PKT_JOIN_ACK);
    ASSERT_TRUE(second.join(r, static_cast<std::uint8_t>(1 - first_role)));
    ASSERT_EQ(second.next_type(), PKT_JOIN_ACK);
    ASSERT_EQ(second.next_type(), PKT_PEER_READY);
    ASSERT_EQ(first.next_type(), PKT_PEER_READY);
}

template <class Studio, class Remoto>
void pair_up(Studio& studio, Remoto& remoto, const RoomCode& r) {
    pair_up(studio, ROLE_STUDIO, remoto, r);
}

// Opus payloads of a tone (frames first .. first + count - 1).
inline std::vector<Bytes> opus_tone(int count, double hz = 1000.0, double amplitude = 12000.0,
                                    int first = 0) {
    OpusCodec codec;
    std::vector<Bytes> out;
    for (int f = first; f < first + count; ++f) {
        Frame pcm;
        for (int i = 0; i < FRAME_SAMP; ++i) {
            const double t = (f * FRAME_SAMP + i) / double(SR);
            pcm[2 * i] = pcm[2 * i + 1] =
                static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
        }
        out.push_back(codec.encode(pcm));
    }
    return out;
}

// An AUDIO packet carrying `payload`.
inline Bytes audio_with(const RoomCode& r, std::uint32_t seq,
                        std::span<const std::uint8_t> payload) {
    Bytes p(HDR_AUDIO + payload.size());
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(p.data(), HDR_AUDIO), r, seq);
    std::copy(payload.begin(), payload.end(), p.begin() + HDR_AUDIO);
    return p;
}

}  // namespace vn::test
