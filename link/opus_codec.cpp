// Thin wrapper over libopus; its defaults (complexity, VBR, FEC, DTX) are left alone.
#include "link/opus_codec.h"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <string>

namespace vn {

namespace {

[[noreturn]] void fail(const char* what, int err) {
    throw CodecError(std::string(what) + ": " + opus_strerror(err));
}

}  // namespace

void OpusCodec::EncoderDeleter::operator()(OpusEncoder* e) const {
    opus_encoder_destroy(e);
}
void OpusCodec::DecoderDeleter::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

OpusCodec::OpusCodec(int bitrate_kbps) {
    // libopus takes 6 to 510 kbps; checking first also keeps the product in range.
    if (bitrate_kbps < 6 || bitrate_kbps > 510) {
        throw CodecError("Opus bit rate out of range: " + std::to_string(bitrate_kbps) + " kbps");
    }
    int err = OPUS_OK;
    _enc.reset(opus_encoder_create(SR, CH, OPUS_APPLICATION_AUDIO, &err));
    // A throw from here on leaks nothing, as the members already built free what they hold.
    if (err != OPUS_OK || !_enc) fail("Opus encoder", err);
    err = opus_encoder_ctl(_enc.get(), OPUS_SET_BITRATE(bitrate_kbps * 1000));
    if (err != OPUS_OK) fail("Opus bit rate", err);
    // Stored only once libopus has accepted the rate, so bitrate_kbps() reports one really in use.
    _kbps.store(bitrate_kbps, std::memory_order_relaxed);
    _dec.reset(opus_decoder_create(SR, CH, &err));
    if (err != OPUS_OK || !_dec) fail("Opus decoder", err);
}

OpusCodec::~OpusCodec() = default;

std::size_t OpusCodec::encode_into(const Frame& pcm, std::span<std::uint8_t> out) {
    // libopus takes a 32-bit size, so a larger buffer is offered only in part, not refused.
    const auto room = static_cast<opus_int32>(std::min<std::size_t>(out.size(), INT_MAX));
    const opus_int32 n = opus_encode(_enc.get(), pcm.data(), FRAME_SAMP, out.data(), room);
    // Negative results are error codes, such as a buffer too small; otherwise n is the number of
    // bytes written.
    if (n < 0) fail("Opus encode", n);
    return static_cast<std::size_t>(n);
}

void OpusCodec::decode_into(std::span<const std::uint8_t> data, Frame& out) {
    // An empty packet would make libopus conceal a loss instead of decoding anything.
    if (data.empty()) throw CodecError("Opus decode: empty packet");
    if (data.size() > INT_MAX) throw CodecError("Opus decode: packet too large");
    const auto len = static_cast<opus_int32>(data.size());
    // Checked before decoding so that a packet of another length never touches out.
    const int samples = opus_packet_get_nb_samples(data.data(), len, SR);
    if (samples < 0) fail("Opus decode", samples);
    // The count is per channel and read from the packet's header, so the decoder's state is
    // untouched by a refusal. At 48 kHz a 20 ms packet gives 960; one of 10 ms gives 480 and is
    // refused.
    if (samples != FRAME_SAMP) {
        throw CodecError("Opus decode: packet of " + std::to_string(samples) +
                         " samples per channel, not " + std::to_string(FRAME_SAMP));
    }
    // The final 0 asks for normal decoding, not for recovery of an earlier frame from FEC data.
    const int n = opus_decode(_dec.get(), data.data(), len, out.data(), FRAME_SAMP, 0);
    if (n < 0) fail("Opus decode", n);
    if (n != FRAME_SAMP) throw CodecError("Opus decode: short frame");
}

bool OpusCodec::decode_frame(std::span<const std::uint8_t> data, Frame& out) noexcept {
    if (data.empty() || data.size() > INT_MAX) return false;
    const auto len = static_cast<opus_int32>(data.size());
    // The same checks as decode_into, without throwing. Error codes are negative, so this one
    // comparison rejects them along with wrong lengths.
    if (opus_packet_get_nb_samples(data.data(), len, SR) != FRAME_SAMP) return false;
    return opus_decode(_dec.get(), data.data(), len, out.data(), FRAME_SAMP, 0) == FRAME_SAMP;
}

bool OpusCodec::conceal_into(Frame& out) noexcept {
    // A null packet of length 0 makes libopus fill in a lost one. This advances the decoder, so it
    // must be called in the lost frame's turn.
    return opus_decode(_dec.get(), nullptr, 0, out.data(), FRAME_SAMP, 0) == FRAME_SAMP;
}

bool OpusCodec::set_bitrate(int kbps) noexcept {
    if (kbps < 6 || kbps > 510) return false;
    if (opus_encoder_ctl(_enc.get(), OPUS_SET_BITRATE(kbps * 1000)) != OPUS_OK) return false;
    // Down there stereo halves what each channel gets; one channel keeps speech clear. The
    // decoder makes stereo of it whatever was sent.
    opus_encoder_ctl(_enc.get(),
                     OPUS_SET_FORCE_CHANNELS(kbps <= kMonoKbps ? 1 : OPUS_AUTO));
    _kbps.store(kbps, std::memory_order_relaxed);
    return true;
}

}  // namespace vn
