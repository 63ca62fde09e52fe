// One LAME MP3 encoder for the stream: constant 128 kbps from 48 kHz stereo, quality 3.
#pragma once

#include <array>
#include <vector>

#include "stream/chunk_encoder.h"

struct lame_global_struct;

namespace vn {

inline constexpr std::string_view MP3_CONTENT_TYPE = "audio/mpeg";
inline constexpr int MP3_KBPS = 128;

class Mp3Encoder : public ChunkEncoder {
  public:
    Mp3Encoder();  // throws std::runtime_error when LAME cannot be set up
    ~Mp3Encoder() override;
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;

    std::string_view content_type() const override { return MP3_CONTENT_TYPE; }
    bool encode(const Frame& frame, std::vector<std::uint8_t>& out) override;

  private:
    lame_global_struct* gf_ = nullptr;
    Frame pcm_{};  // LAME takes a non-const pointer; it gets a copy to work on
    std::vector<unsigned char> buf_;
};

}  // namespace vn
