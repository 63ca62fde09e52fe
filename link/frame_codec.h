// Frame codecs: one 20 ms frame to an AUDIO payload and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "link/audio_format.h"

namespace vn {

// True when libopus can be used in this build.
extern const bool HAS_OPUS;

inline constexpr int BITRATES[] = {64, 96, 128, 192, 256, 320};
inline constexpr int DEFAULT_BITRATE = 128;
// Room for any payload either codec makes from one frame.
inline constexpr std::size_t MAX_PAYLOAD = 4096;

class CodecError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The encoder side and the decoder side share no state, so one thread may encode
// while another decodes; neither side may be used by two threads at once.
class FrameCodec {
  public:
    virtual ~FrameCodec() = default;
    // Encodes into out, returns the payload size. Throws CodecError.
    virtual std::size_t encode_into(const Frame& pcm, std::span<std::uint8_t> out) = 0;
    // Decodes into out. Throws CodecError; out may have been written to when it does.
    virtual void decode_into(std::span<const std::uint8_t> data, Frame& out) = 0;
    virtual std::string_view name() const = 0;

    // For the output callback: no exception and no allocation. False: the packet could not
    // be decoded (out may have been written to).
    virtual bool decode_frame(std::span<const std::uint8_t> data, Frame& out) noexcept;
    // The decoder's own concealment of one missing frame; false where it has none.
    virtual bool conceal_into(Frame& /*out*/) noexcept { return false; }
    // The encoder's bit rate from the next frame on; false where it cannot change.
    virtual bool set_bitrate(int /*kbps*/) noexcept { return false; }
    // The encoder's bit rate now; 0 where it has none (the fallback codec).
    virtual int bitrate_kbps() const noexcept { return 0; }

    std::vector<std::uint8_t> encode(const Frame& pcm);
    std::unique_ptr<Frame> decode(std::span<const std::uint8_t> data);
};

// Opus when available and allowed, otherwise the zlib fallback. Throws CodecError.
std::unique_ptr<FrameCodec> make_codec(int bitrate_kbps, bool allow_opus = true);

}  // namespace vn
