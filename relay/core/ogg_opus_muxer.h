// Ogg Opus for the relay's listeners: an end's AUDIO payloads (Opus packets of any frame size)
// put into Ogg pages as they are, without decoding. One muxer per listened end; every listener of
// that end gets the same page bytes, after header pages made for it alone.
//
// Time is kept: a gap in the AUDIO numbering becomes concealment packets (zero-length Opus frames,
// which a decoder conceals), so the stream's clock follows the sender's; a longer hole is a break
// that the stream does not pretend to fill.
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
    // The frame size a page's length is counted in.
    static constexpr int PACKET_SAMPLES = 960;
    // Longest hole filled with concealment (2 s): a player has long run dry by then, and filling
    // more would only add that much delay to every listener.
    static constexpr std::int64_t MAX_FILL_SAMPLES = 2 * 48000;

    // A page is closed once it holds `page_frames` x 20 ms of audio (1 to 50).
    OggOpusMuxer(std::uint32_t serial, std::size_t page_frames);
    ~OggOpusMuxer();
    OggOpusMuxer(const OggOpusMuxer&) = delete;
    OggOpusMuxer& operator=(const OggOpusMuxer&) = delete;

    // Adds one AUDIO payload sent under `seq`. Appends to `pages` every page this completes (a
    // filled gap may complete several). False, with nothing added, when the payload is not a
    // valid Opus packet.
    bool add_packet(std::uint32_t seq, std::span<const std::uint8_t> payload,
                    std::vector<Page>& pages);
    // The next packet starts a new numbering (another end took the role): `silence` samples
    // passed meanwhile, filled with concealment when it is at most MAX_FILL_SAMPLES.
    void restart(std::int64_t silence);
    // Closes the page being gathered early (the end went quiet or left); nothing when empty.
    void flush(std::vector<Page>& pages);
    // Adds the last page, marked end of stream. Nothing can be added afterwards.
    void finish(std::vector<Page>& pages);

    // The identification and comment header pages for a listener that joins now (pages 0 and
    // 1); its first audio page is next_page(), which it is to see as page 2.
    const std::vector<std::uint8_t>& headers() const { return headers_; }
    std::uint32_t next_page() const { return static_cast<std::uint32_t>(os_.pageno); }

    // Granule position of the last packet added (48 kHz samples, pre-skip included).
    std::int64_t granule() const { return granule_; }
    bool pending() const { return os_.lacing_fill > 0; }
    bool finished() const { return finished_; }
    std::size_t page_frames() const { return page_frames_; }

  private:
    void put(std::span<const std::uint8_t> packet, int samples, bool eos);
    void fill(std::int64_t samples);
    void page_out(std::vector<Page>& pages);

    ogg_stream_state os_{};
    std::vector<std::uint8_t> headers_;  // both header pages (pages 0 and 1)
    std::size_t page_frames_;
    std::int64_t gathered_ = 0;  // samples in the page being gathered
    std::int64_t granule_ = PRE_SKIP;
    bool have_last_ = false;
    std::uint32_t last_seq_ = 0;
    std::uint8_t last_toc_ = 0;
    int last_samples_ = PACKET_SAMPLES;
    std::int64_t owed_fill_ = 0;  // silence from a restart, filled before the next packet
    bool finished_ = false;
};

// Samples (at 48 kHz) in a valid Opus packet, or 0 when the bytes are not one.
int opus_packet_samples(std::span<const std::uint8_t> payload);

// Every Page holds exactly one Ogg page.
// Rewrites an Ogg page's sequence number (and checksum) into `header_out`, which must hold the
// page's header (27 bytes plus its segment table); the body is not copied. Returns the header's
// length. For listeners whose numbering started later than the stream's.
std::size_t renumber_page_header(std::span<const std::uint8_t> page, std::uint32_t seq,
                                 std::uint8_t* header_out);

// True when the payload is a whole zlib stream of the fallback codec rather than Opus: the two
// can look alike in their first bytes, so the stream is inflated to be sure.
bool is_pcm_fallback_payload(std::span<const std::uint8_t> payload);

}  // namespace vn
