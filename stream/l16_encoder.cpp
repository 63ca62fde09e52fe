// Interleaved 16-bit samples in network byte order, as audio/L16 defines them.
#include "stream/l16_encoder.h"

namespace vn {

bool L16Encoder::encode(const Frame& frame, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + FRAME_BYTES);
    std::uint8_t* p = out.data() + at;
    for (std::int16_t s : frame) {
        const auto u = static_cast<std::uint16_t>(s);
        *p++ = static_cast<std::uint8_t>(u >> 8);
        *p++ = static_cast<std::uint8_t>(u & 0xff);
    }
    return true;
}

}  // namespace vn
