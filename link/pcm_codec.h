// The fallback frame codec: the frame's samples as 16-bit little-endian bytes in a
// zlib stream (level 1).
#pragma once

#include <cstddef>
#include <memory>

#include "link/frame_codec.h"

namespace vn {

// Most inflated bytes a payload may hold. Up to this much the first FRAME_BYTES are
// kept; beyond it the payload is refused, so a small payload can never make the
// decoder inflate megabytes.
inline constexpr std::size_t PCM_MAX_INFLATED = 2 * FRAME_BYTES;

class PCMCodec final : public FrameCodec {
  public:
    // Throws CodecError when zlib cannot set up its streams.
    PCMCodec();
    ~PCMCodec() override;
    PCMCodec(const PCMCodec&) = delete;
    PCMCodec& operator=(const PCMCodec&) = delete;

    std::size_t encode_into(const Frame& pcm, std::span<std::uint8_t> out) override;
    // Bytes after the end of the stream are ignored. Fails on an empty, damaged or cut
    // stream, an odd number of bytes, or more than PCM_MAX_INFLATED bytes. Fewer than
    // FRAME_BYTES are filled up with silence. Leaves out untouched when it fails.
    void decode_into(std::span<const std::uint8_t> data, Frame& out) override;
    std::string_view name() const override { return "PCM+zlib"; }

  private:
    // zlib state kept from frame to frame so that neither audio path allocates; one
    // stream per direction, as encoding and decoding run on different threads.
    struct Streams;
    std::unique_ptr<Streams> _z;
};

}  // namespace vn
