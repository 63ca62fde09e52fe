// The codec-independent parts: allocation wrappers, the codec choice and HAS_OPUS.
#include "link/frame_codec.h"

#include "link/opus_codec.h"
#include "link/pcm_codec.h"

namespace vn {

// libopus is linked in, not loaded at run time: if it is missing the program does not
// start at all, so there is nothing to probe. A constant also keeps HAS_OPUS valid
// during other files' static initialisation.
const bool HAS_OPUS = true;

std::vector<std::uint8_t> FrameCodec::encode(const Frame& pcm) {
    std::vector<std::uint8_t> out(MAX_PAYLOAD);
    out.resize(encode_into(pcm, out));
    return out;
}

std::unique_ptr<Frame> FrameCodec::decode(std::span<const std::uint8_t> data) {
    auto frame = std::make_unique<Frame>();
    decode_into(data, *frame);
    return frame;
}

std::unique_ptr<FrameCodec> make_codec(int bitrate_kbps, bool allow_opus) {
    if (HAS_OPUS && allow_opus) return std::make_unique<OpusCodec>(bitrate_kbps);
    return std::make_unique<PCMCodec>();
}

bool FrameCodec::decode_frame(std::span<const std::uint8_t> data, Frame& out) noexcept {
    try {
        decode_into(data, out);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vn
