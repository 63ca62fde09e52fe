// What the stream server's encode thread turns each played frame into: the bytes
// every client receives for that frame, and the media type that names them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "link/audio_format.h"

namespace vn {

class ChunkEncoder {
  public:
    virtual ~ChunkEncoder() = default;
    // The Content-Type of the response.
    virtual std::string_view content_type() const = 0;
    // Appends the bytes for one frame to out (possibly none: an encoder may hold
    // samples back). Returns false when the encoder failed and the frame is lost.
    virtual bool encode(const Frame& frame, std::vector<std::uint8_t>& out) = 0;
};

}  // namespace vn
