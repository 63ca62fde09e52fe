// Ogg Opus muxing of an end's AUDIO payloads for the relay's listeners.
#include "relay/core/ogg_opus_muxer.h"

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/audio_format.h"
#include "link/byte_order.h"
#include "link/pcm_codec.h"

namespace vn {

namespace {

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
    feed(os_, tags, 0, 1, false);
    while (ogg_stream_flush(&os_, &og) != 0)
        append_page(headers_, og);
}

OggOpusMuxer::~OggOpusMuxer() {
    ogg_stream_clear(&os_);
}

void OggOpusMuxer::put(std::span<const std::uint8_t> packet, int samples, bool eos) {
    granule_ += samples;
    gathered_ += samples;
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(packet.data());
    op.bytes = static_cast<long>(packet.size());
    op.granulepos = granule_;
    op.packetno = os_.packetno;
    op.e_o_s = eos ? 1 : 0;
    if (ogg_stream_packetin(&os_, &op) != 0) throw std::runtime_error("ogg: packetin failed");
}

void OggOpusMuxer::fill(std::int64_t samples) {
    // Code 3 packets of zero-length frames in the last packet's mode: a decoder conceals each
    // frame. At most 120 ms per packet. The frame size is the mode's, which may be shorter than
    // a packet (an encoder makes 60 ms of three 20 ms frames).
    const int frame = std::max(120, opus_packet_get_samples_per_frame(&last_toc_, 48000));
    const std::int64_t frames = std::min(samples, MAX_FILL_SAMPLES) / frame;
    const int per_packet = std::max(1, std::min(48, 5760 / frame));
    for (std::int64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<std::int64_t>(per_packet, frames - done));
        const std::uint8_t packet[2] = {static_cast<std::uint8_t>((last_toc_ & 0xfc) | 3),
                                        static_cast<std::uint8_t>(n)};
        put(packet, n * frame, false);
        done += n;
    }
}

void OggOpusMuxer::page_out(std::vector<Page>& pages) {
    if (gathered_ >= static_cast<std::int64_t>(page_frames_) * PACKET_SAMPLES) flush(pages);
}

bool OggOpusMuxer::add_packet(std::uint32_t seq, std::span<const std::uint8_t> payload,
                              std::vector<Page>& pages) {
    if (finished_) return false;
    const int samples = opus_packet_samples(payload);
    if (samples == 0) return false;
    if (have_last_) {
        // Unsigned: numbering wraps after 2^32 - 1. A step back, or one further than a fill
        // covers, is a break: the packet follows at once.
        const std::uint32_t missing = seq - last_seq_ - 1;
        if (missing > 0 && missing <= static_cast<std::uint32_t>(MAX_FILL_SAMPLES / last_samples_))
            fill(static_cast<std::int64_t>(missing) * last_samples_);
    } else if (owed_fill_ > 0) {
        fill(owed_fill_);
    }
    owed_fill_ = 0;
    page_out(pages);
    put(payload, samples, false);
    have_last_ = true;
    last_seq_ = seq;
    last_toc_ = payload[0];
    last_samples_ = samples;
    page_out(pages);
    return true;
}

void OggOpusMuxer::restart(std::int64_t silence) {
    // Only once something was heard: a concealment packet takes the mode of a real one.
    if (!have_last_ && granule_ == PRE_SKIP) return;
    have_last_ = false;
    // A longer silence is a break, as a long hole in one end's numbering is.
    owed_fill_ = silence > 0 && silence <= MAX_FILL_SAMPLES ? silence : 0;
}

void OggOpusMuxer::flush(std::vector<Page>& pages) {
    if (os_.lacing_fill == 0) return;
    gathered_ = 0;
    ogg_page og;
    while (ogg_stream_flush(&os_, &og) != 0) {
        auto out = std::make_shared<std::vector<std::uint8_t>>();
        append_page(*out, og);
        pages.push_back(std::move(out));
    }
}

void OggOpusMuxer::finish(std::vector<Page>& pages) {
    if (finished_) return;
    finished_ = true;
    if (pending()) {
        // The packets already gathered close the stream: their last page carries the mark.
        os_.e_o_s = 1;
        flush(pages);
        return;
    }
    // Nothing left to carry the mark: one concealed frame does, trimmed away by the page's
    // granule position, so the stream ends on the time it had.
    const std::uint8_t packet[1] = {
        static_cast<std::uint8_t>(granule_ == PRE_SKIP ? 0xfc : last_toc_ & 0xfc)};
    put(packet, 0, true);
    flush(pages);
}

std::size_t renumber_page_header(std::span<const std::uint8_t> page, std::uint32_t seq,
                                 std::uint8_t* header_out) {
    const std::size_t header_len = 27 + page[26];
    std::memcpy(header_out, page.data(), header_len);
    ogg_page og{};
    og.header = header_out;
    og.header_len = static_cast<long>(header_len);
    og.body = const_cast<unsigned char*>(page.data() + header_len);
    og.body_len = static_cast<long>(page.size() - header_len);
    for (int b = 0; b < 4; ++b)
        header_out[18 + b] = static_cast<unsigned char>(seq >> (8 * b));
    ogg_page_checksum_set(&og);
    return header_len;
}

bool is_pcm_fallback_payload(std::span<const std::uint8_t> payload) {
    // zlib's two header bytes: deflate method and a check that makes them a multiple of 31.
    if (payload.size() < 2 || (payload[0] & 0x0f) != 8 ||
        get_be16(payload.data()) % 31 != 0)
        return false;
    try {
        thread_local PCMCodec codec;
        thread_local Frame frame;
        codec.decode_into(payload, frame);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int opus_packet_samples(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > 65536) return 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    const int n = opus_packet_parse(payload.data(), static_cast<opus_int32>(payload.size()),
                                    nullptr, frames, sizes, nullptr);
    if (n <= 0) return 0;
    const int samples = n * opus_packet_get_samples_per_frame(payload.data(), 48000);
    return samples > 5760 ? 0 : samples;
}

}  // namespace vn
