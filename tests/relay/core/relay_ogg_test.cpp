// The Ogg Opus stream the relay makes of an end's AUDIO: time kept across gaps, breaks and frame
// sizes, checked by decoding every packet with libopus.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "relay/http_test_client.h"
#include "relay/core/ogg_opus_muxer.h"

namespace vn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opus packets of a tone with `ms` frames, as an end's encoder would make them.
std::vector<Bytes> tone_packets(int count, int ms) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    // Opus runs at 48 kHz here, so a millisecond is 48 samples per channel: a 20 ms frame has n =
    // 960, and the interleaved stereo buffer holds 1920 values.
    const int n = 48 * ms;
    std::vector<opus_int16> pcm(2 * static_cast<std::size_t>(n));
    std::vector<Bytes> out;
    for (int f = 0; f < count; ++f) {
        for (int i = 0; i < n; ++i) {
            // Time runs on from frame to frame, so the tone has no jump in phase where one packet
            // ends and the next begins.
            const double t = (f * n + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] =
                static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        }
        unsigned char buf[4000];
        const int len = opus_encode(enc, pcm.data(), n, buf, sizeof buf);
        EXPECT_GT(len, 0);
        out.emplace_back(buf, buf + len);
    }
    opus_encoder_destroy(enc);
    return out;
}

// An Ogg page carries its sequence number in header bytes 18 to 21, lowest byte first: 5, 1, 0, 0
// reads as 261.
std::uint32_t ogg_page_pageno_of(const std::vector<std::uint8_t>& page) {
    return static_cast<std::uint32_t>(page[18] | page[19] << 8 | page[20] << 16 | page[21] << 24);
}

// One event fed to the muxer. Which fields count depends on the kind: seq and ms for Packet,
// silence for Restart, none for Flush.
struct Step {
    enum Kind { Packet, Restart, Flush } kind = Packet;
    std::uint32_t seq = 0;
    int ms = 20;              // Packet: frame size
    std::int64_t silence = 0;  // Restart: samples
};

Step pkt(std::uint32_t seq, int ms = 20) {
    return {Step::Packet, seq, ms, 0};
}
Step restart(std::int64_t silence) {
    return {Step::Restart, 0, 0, silence};
}
Step flush() {
    return {Step::Flush, 0, 0, 0};
}
// Consecutive sequence numbers from `first`. The addition is unsigned and wraps, so
// run(0xfffffffe, 2) ends at 0xffffffff and a following run(1, 3) leaves out just number 0.
std::vector<Step> run(std::uint32_t first, int count, int ms = 20) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i)
        out.push_back(pkt(first + static_cast<std::uint32_t>(i), ms));
    return out;
}
// Joins runs into one script. The left side is taken by value, so a chain of + leaves its operands
// unchanged.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t filled;  // samples of concealment expected
};

// Each case feeds its steps to a fresh muxer, reads the finished stream back as Ogg and decodes
// it. The fill is then checked through the final granule and the number of decoded samples, not by
// asking the muxer.
TEST(OggOpusMuxer, KeepsTimeAcrossGapsBreaksAndFrameSizes) {
    // A gap is filled in units of the lost frames: 0..4 followed by 8..11 lacks three 20 ms
    // frames, 3 * 960 = 2880 samples. Where the script makes a break, nothing is filled and time
    // runs on as if the audio were contiguous, so `filled` is 0.
    const std::vector<Case> cases = {
        {"contiguous", run(0, 10), 0},
        {"frames 5..7 missing", run(0, 5) + run(8, 4), 3 * 960},
        {"a rejoin restarting at 0 after 100 ms", run(0, 6) + std::vector{restart(4800)} + run(0, 5),
         4800},
        {"a rejoin at once", run(40, 6) + std::vector{restart(0)} + run(0, 5), 0},
        {"a rejoin after 3 s is a break", run(0, 4) + std::vector{restart(3 * 48000)} + run(0, 4),
         0},
        {"numbering wraps with one lost", run(0xfffffffe, 2) + run(1, 3), 960},
        {"a jump past the fill bound is a break", run(0, 3) + run(500, 3), 0},
        {"a step back is a break", run(100, 3) + run(50, 3), 0},
        {"10 ms packets, two lost", run(0, 6, 10) + run(8, 6, 10), 2 * 480},
        {"40 ms packets", run(0, 5, 40), 0},
        {"60 ms packets, one lost", run(0, 2, 60) + run(3, 3, 60), 2880},
        {"mixed sizes", run(0, 2, 20) + run(2, 2, 60) + run(4, 3, 10), 0},
        {"the end leaving after 3 frames", run(0, 3) + std::vector{flush()}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, std::vector<Bytes>> made;
        for (int ms : {10, 20, 40, 60})
            made[ms] = tone_packets(12, ms);
        // Next packet to use for each frame size, so that packets of one size enter the stream in
        // the order their encoder made them.
        std::map<int, std::size_t> used;

        OggOpusMuxer mux(7, 7);
        std::vector<OggOpusMuxer::Page> pages;
        std::int64_t sent = 0;
        std::vector<Bytes> sent_packets;
        // Stays 0 in a case without a flush step, which skips the comparison after the loop.
        std::size_t pages_at_flush = 0;
        for (const auto& s : c.steps) {
            if (s.kind == Step::Restart) {
                mux.restart(s.silence);
            } else if (s.kind == Step::Flush) {
                mux.flush(pages);
                pages_at_flush = pages.size();
                // What was gathered is out: nothing is left waiting for more audio.
                EXPECT_FALSE(mux.pending());
            } else {
                const Bytes& p = made[s.ms][used[s.ms]++ % 12];
                ASSERT_TRUE(mux.add_packet(s.seq, p, pages));
                // Samples per channel at 48 kHz, the unit that granules and opus_decode count in
                // too.
                sent += 48 * s.ms;
                sent_packets.push_back(p);
            }
        }
        if (pages_at_flush != 0) {
            EXPECT_EQ(pages_at_flush, pages.size());
        }
        // Closes the stream: the last page must carry the end-of-stream flag tested below.
        mux.finish(pages);
        // Nothing may follow the end.
        EXPECT_FALSE(mux.add_packet(1000, made[20][0], pages));

        // Headers first, then the pages in the order they were made, as someone listening from the
        // start would get them.
        std::string bytes(mux.headers().begin(), mux.headers().end());
        for (const auto& p : pages)
            bytes.append(p->begin(), p->end());
        const OggRead r = read_ogg(bytes);
        ASSERT_FALSE(r.bad);
        EXPECT_EQ(r.holes, 0);
        EXPECT_TRUE(r.first_page_bos);
        EXPECT_TRUE(r.last_page_eos);
        for (std::size_t i = 0; i < r.page_seqs.size(); ++i)
            EXPECT_EQ(r.page_seqs[i], i);
        // The first two packets are the Opus identification and comment headers. More than the
        // sent packets may follow, since concealment and the closing packet are packets as well.
        ASSERT_GE(r.packets.size(), 2u + sent_packets.size());

        // Every packet decodes; the real ones come through unchanged and in order.
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
        ASSERT_EQ(err, OPUS_OK);
        // Room for 120 ms in stereo, the longest an Opus packet can last: 5760 samples per
        // channel.
        std::vector<opus_int16> out(5760 * 2);
        std::int64_t decoded = 0;
        std::size_t real = 0;
        for (std::size_t i = 2; i < r.packets.size(); ++i) {
            const auto& p = r.packets[i];
            const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(),
                                      5760, 0);
            ASSERT_GT(n, 0) << "packet " << i << " does not decode";
            decoded += n;
            // Moves on only when the next expected packet turns up. Concealment in between is
            // passed over, while a lost, altered or swapped packet leaves `real` short of the
            // total.
            if (real < sent_packets.size() && p == sent_packets[real]) ++real;
        }
        opus_decoder_destroy(dec);
        EXPECT_EQ(real, sent_packets.size());
        // Decoding covers the last page's granule; the closing packet beyond it is trimmed.
        const std::int64_t end = r.page_granules.back();
        // With frames 5..7 missing, nine packets were sent, 8640 samples, and 2880 filled: the
        // last granule must be PRE_SKIP + 11520, and the decoded count between 11520 and 12480.
        EXPECT_EQ(end, OggOpusMuxer::PRE_SKIP + sent + c.filled);
        EXPECT_GE(decoded, sent + c.filled);
        EXPECT_LE(decoded, sent + c.filled + 960);
    }
}

TEST(OggOpusMuxer, TakesOnlyValidOpusPackets) {
    OggOpusMuxer mux(1, 7);
    std::vector<OggOpusMuxer::Page> pages;
    // Empty; a code 3 packet with no frame count; 20 frames of 20 ms (over 120 ms).
    for (const Bytes& bad : {Bytes{}, Bytes{0xfb}, Bytes{0xfb, 20}})
        EXPECT_FALSE(mux.add_packet(0, bad, pages));
    EXPECT_TRUE(pages.empty());
    // The low two bits of the TOC byte give the packing. 0xfc ends in 00, one frame; 0xfb ends in
    // 11, where the next byte holds the frame count: 6 * 960 = 5760, exactly the 120 ms limit and
    // so still valid.
    EXPECT_EQ(opus_packet_samples(Bytes{0xfc}), 960);       // a lone TOC byte: one lost frame
    EXPECT_EQ(opus_packet_samples(Bytes{0xfb, 6}), 5760);   // six 20 ms frames
}

TEST(OggOpusMuxer, ALateListenersPagesAreRenumberedFromTwo) {
    const auto frames = tone_packets(30, 20);
    OggOpusMuxer mux(0x1234, 5);
    std::vector<OggOpusMuxer::Page> pages;
    for (std::uint32_t i = 0; i < 12; ++i)
        mux.add_packet(i, frames[i], pages);
    // Number of the next page to come out. Above 2, audio pages have already gone by, so the
    // renumbering below really changes something.
    const std::uint32_t first = mux.next_page();
    ASSERT_GT(first, 2u);
    std::string late(mux.headers().begin(), mux.headers().end());
    pages.clear();
    for (std::uint32_t i = 12; i < 30; ++i)
        mux.add_packet(i, frames[i], pages);
    ASSERT_FALSE(pages.empty());
    for (const auto& p : pages) {
        // The largest Ogg page header: 27 fixed bytes and a table of up to 255 segment sizes.
        std::uint8_t header[27 + 255];
        // The page numbered `first` becomes 2, right after header pages 0 and 1, and later ones
        // keep their distance. The rewritten header lands in its own buffer; the body is appended
        // from the page itself, starting at hl.
        const std::size_t hl = renumber_page_header(*p, ogg_page_pageno_of(*p) - first + 2, header);
        late.append(reinterpret_cast<const char*>(header), hl);
        late.append(p->begin() + static_cast<long>(hl), p->end());
    }
    const OggRead r = read_ogg(late);
    ASSERT_FALSE(r.bad);  // checksums hold after the rewrite
    for (std::size_t i = 0; i < r.page_seqs.size(); ++i)
        EXPECT_EQ(r.page_seqs[i], i);
    // The page the listener joined in the middle of comes whole: frames 10..29.
    ASSERT_EQ(r.packets.size(), 2u + 20u);
    // Frames 10 and 11 were added before the join but were still waiting in an unfinished page, so
    // they reach the listener too.
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(r.packets[2 + i], frames[10 + i]);
}

}  // namespace
}  // namespace vn::test
