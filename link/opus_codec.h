// The Opus frame codec: 48 kHz stereo, general-audio mode, one 20 ms packet per frame.
#pragma once

#include <atomic>
#include <memory>

#include "link/frame_codec.h"

struct OpusEncoder;
struct OpusDecoder;

namespace vn {

class OpusCodec final : public FrameCodec {
  public:
    // At this bit rate and below the encoder sends one channel.
    static constexpr int kMonoKbps = 24;

    // Throws CodecError when libopus refuses the encoder, the decoder or the bit rate.
    explicit OpusCodec(int bitrate_kbps = DEFAULT_BITRATE);
    ~OpusCodec() override;
    OpusCodec(const OpusCodec&) = delete;
    OpusCodec& operator=(const OpusCodec&) = delete;

    std::size_t encode_into(const Frame& pcm, std::span<std::uint8_t> out) override;
    // Fails on an empty packet, a packet libopus rejects, or one that is not 20 ms long.
    void decode_into(std::span<const std::uint8_t> data, Frame& out) override;
    std::string_view name() const override { return "Opus"; }
    bool decode_frame(std::span<const std::uint8_t> data, Frame& out) noexcept override;
    // libopus's packet-loss concealment for one frame.
    bool conceal_into(Frame& out) noexcept override;
    bool set_bitrate(int kbps) noexcept override;
    int bitrate_kbps() const noexcept override { return _kbps.load(std::memory_order_relaxed); }

  private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* e) const;
    };
    struct DecoderDeleter {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusEncoder, EncoderDeleter> _enc;
    std::unique_ptr<OpusDecoder, DecoderDeleter> _dec;
    std::atomic<int> _kbps{0};
};

}  // namespace vn
