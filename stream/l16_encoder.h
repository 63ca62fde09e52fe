// Raw PCM for the stream when MP3 is not used: audio/L16, big-endian samples.
#pragma once

#include "stream/chunk_encoder.h"

namespace vn {

inline constexpr std::string_view L16_CONTENT_TYPE = "audio/L16;rate=48000;channels=2";

class L16Encoder : public ChunkEncoder {
  public:
    std::string_view content_type() const override { return L16_CONTENT_TYPE; }
    bool encode(const Frame& frame, std::vector<std::uint8_t>& out) override;
};

}  // namespace vn
