// Ogg Opus muxing of an end's AUDIO payloads for the relay's listeners.
#include "relay/ogg_opus_muxer.h"

#include <opus.h>

#include <algorithm>
#include <stdexcept>

#include "link/audio_format.h"
#include "link/pcm_codec.h"

namespace vn {

namespace {

// Packs Opus packets into one Ogg stream and tells Opus payloads from zlib-packed fallback audio.
// The constructor makes the two header pages once, and they stay in headers_ as a template.
// add_frame feeds packets to the same libogg stream state, so page numbers run on from those
// headers. headers_for_listener copies the template and renumbers it from the current state, which
// lets one shared run of pages serve listeners who join at different moments. The payload tests at
// the end use no muxer state.
void put_le16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void append_page(std::vector<std::uint8_t>& out, const ogg_page& og) {
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
}

void feed(ogg_stream_state& os, std::vector<std::uint8_t>& bytes, std::int64_t granule,
          std::int64_t packetno, bool bos) {
    ogg_packet op{};
    op.packet = bytes.data();
    op.bytes = static_cast<long>(bytes.size());
    op.b_o_s = bos ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packetno;
    if (ogg_stream_packetin(&os, &op) != 0) throw std::runtime_error("ogg: packetin failed");
}

}  // namespace

// The clamp turns 0 into 1, so the count in add_frame always completes a page; at the upper end,
// 50 packets of 20 ms make one second of audio per page.
OggOpusMuxer::OggOpusMuxer(std::uint32_t serial, std::size_t page_frames)
    : page_frames_(std::clamp<std::size_t>(page_frames, 1, 50)) {
    if (ogg_stream_init(&os_, static_cast<int>(serial)) != 0)
        throw std::runtime_error("ogg: cannot set up a stream");

    std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, CH};
    put_le16(head, PRE_SKIP);
    put_le32(head, SR);
    put_le16(head, 0);  // output gain
    head.push_back(0);  // channel mapping family: mono or stereo, no table
    static constexpr char kVendor[] = "velmora-relay";
    std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le32(tags, sizeof kVendor - 1);
    tags.insert(tags.end(), kVendor, kVendor + sizeof kVendor - 1);
    put_le32(tags, 0);  // no user comments: nothing about the room leaves the relay

    // Each header goes on a page of its own, as players expect.
    ogg_page og;
    feed(os_, head, 0, 0, true);
    while (ogg_stream_flush(&os_, &og) != 0)
        append_page(headers_, og);
    // The first header page ends here. headers_for_listener relies on this offset to find the
    // second page in the joined bytes.
    head_len_ = headers_.size();
    feed(os_, tags, 0, 1, false);
    while (ogg_stream_flush(&os_, &og) != 0)
        append_page(headers_, og);
}

OggOpusMuxer::~OggOpusMuxer() {
    ogg_stream_clear(&os_);
}

OggOpusMuxer::Page OggOpusMuxer::add_frame(std::span<const std::uint8_t> packet) {
    // The granule position covers the samples up to the end of this packet, so it moves before the
    // packet goes in: the first one gets 3840 + 960 = 4800.
    granule_ += PACKET_SAMPLES;
    ogg_packet op{};
    // libogg takes a non-const pointer but copies the bytes into its own buffer without writing to
    // them, so the span need only live for this call.
    op.packet = const_cast<unsigned char*>(packet.data());
    op.bytes = static_cast<long>(packet.size());
    op.granulepos = granule_;
    op.packetno = os_.packetno;
    if (ogg_stream_packetin(&os_, &op) != 0) throw std::runtime_error("ogg: packetin failed");
    if (++gathered_ < page_frames_) return nullptr;
    gathered_ = 0;
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    ogg_page og;
    // The flush can yield several pages, since an Ogg page holds at most 255 lacing values. All of
    // them go into the one returned buffer, in order.
    while (ogg_stream_flush(&os_, &og) != 0)
        append_page(*out, og);
    return out;
}

std::vector<std::uint8_t> OggOpusMuxer::headers_for_listener() const {
    std::vector<std::uint8_t> out = headers_;
    const auto next = static_cast<std::uint32_t>(os_.pageno);
    ogg_page pages[2] = {};
    pages[0].header = out.data();
    // An Ogg page header is 27 fixed bytes plus one lacing byte per segment, and byte 26 holds the
    // segment count. The 19-byte OpusHead packet needs one segment, so its header is 28 bytes and
    // its page 47.
    pages[0].header_len = 27 + out[26];
    pages[0].body = out.data() + pages[0].header_len;
    pages[0].body_len = static_cast<long>(head_len_) - pages[0].header_len;
    pages[1].header = out.data() + head_len_;
    pages[1].header_len = 27 + out[head_len_ + 26];
    pages[1].body = pages[1].header + pages[1].header_len;
    pages[1].body_len = static_cast<long>(out.size() - head_len_) - pages[1].header_len;
    for (int i = 0; i < 2; ++i) {
        // The two pages take the numbers just below the next audio page: when that is 7 they
        // become 5 and 6, and on a fresh muxer, where it is 2, they stay 0 and 1.
        const std::uint32_t seq = next - 2 + static_cast<std::uint32_t>(i);
        for (int b = 0; b < 4; ++b)
            pages[i].header[18 + b] = static_cast<unsigned char>(seq >> (8 * b));
        // The checksum covers the page number, so it must be set after the four number bytes are
        // written; players discard a page whose checksum is wrong.
        ogg_page_checksum_set(&pages[i]);
    }
    return out;
}

bool is_pcm_fallback_payload(std::span<const std::uint8_t> payload) {
    // zlib's two header bytes: deflate method and a check that makes them a multiple of 31.
    if (payload.size() < 2 || (payload[0] & 0x0f) != 8 ||
        ((payload[0] << 8) | payload[1]) % 31 != 0)
        return false;
    // Two matching bytes prove little: 78 9C reads as 30876 = 31 x 996 and passes. The full decode
    // settles it, and a throw simply means the payload is something else.
    try {
        thread_local PCMCodec codec;
        thread_local Frame frame;
        codec.decode_into(payload, frame);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_opus_20ms(std::span<const std::uint8_t> payload) {
    // The empty check must come first, because libopus reads the packet's first byte.
    if (payload.empty() || payload.size() > 1275 * 3) return false;
    // libopus works out the length from the leading bytes without decoding. For a malformed packet
    // it returns a negative error, which cannot equal 960, so the result is false.
    return opus_packet_get_nb_samples(payload.data(), static_cast<opus_int32>(payload.size()),
                                      SR) == OggOpusMuxer::PACKET_SAMPLES;
}

}  // namespace vn
