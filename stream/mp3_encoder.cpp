// LAME behind ChunkEncoder. Everything not set here keeps LAME's default.
#include "stream/mp3_encoder.h"

#include <lame/lame.h>

#include <stdexcept>

namespace vn {

namespace {
// LAME's own worst case for one call: 1.25 x samples + 7200.
constexpr int MP3_BUF = FRAME_SAMP * 5 / 4 + 7200;
}  // namespace

Mp3Encoder::Mp3Encoder() : buf_(MP3_BUF) {
    gf_ = lame_init();
    if (gf_ == nullptr) throw std::runtime_error("MP3 encoder unavailable");
    // The chain stops at the first refused setting; lame_init_params comes last because it acts on
    // the values set before it.
    const bool ok = lame_set_in_samplerate(gf_, SR) == 0 && lame_set_num_channels(gf_, CH) == 0 &&
                    lame_set_VBR(gf_, vbr_off) == 0 && lame_set_brate(gf_, MP3_KBPS) == 0 &&
                    lame_set_quality(gf_, 3) == 0 && lame_init_params(gf_) >= 0;
    if (!ok) {
        // A constructor that throws never gets its destructor run, so the handle must be released
        // here.
        lame_close(gf_);
        throw std::runtime_error("MP3 encoder settings refused");
    }
}

Mp3Encoder::~Mp3Encoder() {
    lame_close(gf_);
}

bool Mp3Encoder::encode(const Frame& frame, std::vector<std::uint8_t>& out) {
    pcm_ = frame;
    // LAME wants the sample count per channel here, not the interleaved total.
    const int n = lame_encode_buffer_interleaved(gf_, pcm_.data(), FRAME_SAMP, buf_.data(),
                                                 static_cast<int>(buf_.size()));
    if (n < 0) return false;
    // n is 0 while LAME is still gathering samples; out then stays unchanged and the call still
    // counts as a success.
    out.insert(out.end(), buf_.begin(), buf_.begin() + n);
    return true;
}

}  // namespace vn
