// Ogg Opus for the relay's listeners: an end's AUDIO payloads (one 20 ms Opus packet each) put
// into Ogg pages as they are, without decoding. One muxer per listened end; every listener of
// that end gets the same page bytes, after header pages made for it alone.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vn {

class OggOpusMuxer {
  public:
    using Page = std::shared_ptr<const std::vector<std::uint8_t>>;

    // Samples a decoder drops at its start. Listeners join mid-stream, so their decoder starts
    // cold; 80 ms lets it settle before anything is heard.
    static constexpr int PRE_SKIP = 3840;
    static constexpr int PACKET_SAMPLES = 960;

    // `page_frames` packets go into each page (1 to 50).
    OggOpusMuxer(std::uint32_t serial, std::size_t page_frames);
    ~OggOpusMuxer();
    OggOpusMuxer(const OggOpusMuxer&) = delete;
    OggOpusMuxer& operator=(const OggOpusMuxer&) = delete;

    // Adds one 20 ms packet. Returns the bytes of the page it completed, or null while the page
    // is still gathering.
    Page add_frame(std::span<const std::uint8_t> packet);

    // The identification and comment header pages for a listener that joins now, numbered so
    // that the next page add_frame returns follows them without a gap.
    std::vector<std::uint8_t> headers_for_listener() const;

    std::size_t page_frames() const { return page_frames_; }

  private:
    ogg_stream_state os_{};
    std::vector<std::uint8_t> headers_;  // both header pages as first made (pages 0 and 1)
    std::size_t head_len_ = 0;           // bytes of the first of them
    std::size_t page_frames_;
    std::size_t gathered_ = 0;
    std::int64_t granule_ = PRE_SKIP;
};

// True when the payload is a whole zlib stream of the fallback codec rather than Opus: the two
// can look alike in their first bytes, so the stream is inflated to be sure.
bool is_pcm_fallback_payload(std::span<const std::uint8_t> payload);

// True when the payload is an Opus packet of exactly 20 ms at 48 kHz.
bool is_opus_20ms(std::span<const std::uint8_t> payload);

}  // namespace vn
