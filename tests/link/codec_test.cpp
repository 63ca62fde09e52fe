// Frame codecs: the zlib fallback's wire format and its checks on what it inflates,
// Opus quality and packet-length checks, and hostile payloads for both.
#include <gtest/gtest.h>
#include <opus/opus.h>

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"
#include "link/opus_codec.h"
#include "link/pcm_codec.h"

namespace {

// Bytes requested from operator new on this thread while armed.
thread_local bool g_count_heap = false;
// Grows only: operator delete subtracts nothing, so this is the sum of all requests and not the
// amount live at one time. Memory that C code takes straight from malloc does not pass through
// operator new and is not counted.
thread_local std::size_t g_heap_bytes = 0;

}  // namespace

// Kept out of line so the compiler pairs malloc/free only inside them.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_count_heap) g_heap_bytes += n;
    // malloc(0) may return null, which would be taken for running out of memory. Asking for one
    // byte keeps a zero-size new valid.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced too, so that memory from malloc above goes back to free
// whichever form the compiler picks.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes zlib_of(const Bytes& raw, int level = 6) {
    // compressBound gives the worst case for this input, so compress2 cannot run out of room. It
    // takes n as the capacity and leaves the real length there for the resize.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
    out.resize(n);
    return out;
}

// expect_size is the room given to uncompress. A stream that inflates to more fails the check,
// while a shorter one comes back shorter, so callers compare the size as well.
Bytes inflate_all(const Bytes& payload, std::size_t expect_size) {
    Bytes out(expect_size);
    uLongf n = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &n, payload.data(), static_cast<uLong>(payload.size())), Z_OK);
    out.resize(n);
    return out;
}

// A zlib stream of `zeros` zero bytes, made without holding them all in memory.
Bytes zip_bomb(std::size_t zeros) {
    // deflateInit reads the allocator pointers from z, and the zeroed fields make zlib use its own
    // defaults.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    static const std::array<std::uint8_t, 1 << 16> block{};
    Bytes out;
    std::array<std::uint8_t, 1 << 14> buf;
    std::size_t left = zeros;
    int ret = Z_OK;
    do {
        const std::size_t take = std::min(left, block.size());
        z.next_in = block.data();
        z.avail_in = static_cast<uInt>(take);
        left -= take;
        // Z_FINISH goes with the last block, which may also be the first: 64 KiB of zeros is one
        // block of 65536, so left is 0 at once. 16 MiB takes 256 passes.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            // A full output buffer may mean that more output is waiting, so deflate is called
            // again until it leaves room in buf. Moving on sooner would overwrite next_in while
            // input is still pending.
            ret = deflate(&z, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(ret, Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

// Adding i >> 8 stops the bytes from repeating every 256: index 0 gives 3 and index 256 gives 4.
// Data shifted by a whole 256-byte block therefore does not compare equal.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3 + (i >> 8));
    return b;
}

// The same arguments give the same frame, so tests call this again to get the expected samples
// instead of keeping a copy. Values run from -amplitude - 1 to amplitude: the default covers the
// full 16-bit range, and 300 gives -301 to 300.
Frame noise_frame(unsigned seed, int amplitude = 32767) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude - 1, amplitude);
    Frame f;
    for (auto& s : f)
        s = static_cast<std::int16_t>(d(rng));
    return f;
}

// ---------------------------------------------------------------- zlib fallback

TEST(PCMCodec, RoundTripIsExact) {
    PCMCodec c;
    Frame extremes{};
    // Cycles through the lowest value, the highest value and -1, whose byte pairs 00 80, ff 7f and
    // ff ff would expose swapped bytes or a lost sign.
    for (std::size_t i = 0; i < extremes.size(); ++i) {
        extremes[i] = static_cast<std::int16_t>(i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : -1);
    }
    for (const Frame& f : {noise_frame(1), noise_frame(2, 300), Frame{}, extremes}) {
        const auto payload = c.encode(f);
        ASSERT_LE(payload.size(), MAX_PAYLOAD);
        EXPECT_EQ(*c.decode(payload), f);
    }
    EXPECT_EQ(c.name(), "PCM+zlib");
}

TEST(PCMCodec, PayloadIsALevelOneZlibStreamOfLittleEndianSamples) {
    PCMCodec c;
    Frame ramp;
    // The sum is done in unsigned std::size_t and wraps for small i. The cast brings it back into
    // range, so i = 0 gives -30000 and i = 1 gives -29963.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i * 37 - 30000);
    for (const Frame& f : {ramp, noise_frame(3), Frame{}}) {
        const auto payload = c.encode(f);
        ASSERT_GE(payload.size(), 2u);
        // 0x78 stands for deflate with a 32 KiB window. 0x01 carries the lowest level mark and
        // makes 0x7801 a multiple of 31, as the zlib header check demands.
        EXPECT_EQ(payload[0], 0x78);
        EXPECT_EQ(payload[1], 0x01);
        // Read back with plain zlib, independent of our decoder.
        const Bytes raw = inflate_all(payload, FRAME_BYTES);
        ASSERT_EQ(raw.size(), FRAME_BYTES);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            // Going through an unsigned type makes the shift and mask plain for negative samples:
            // -30000 is 0x8ad0, stored as d0 then 8a.
            const auto u = static_cast<std::uint16_t>(f[i]);
            ASSERT_EQ(raw[2 * i], u & 0xff) << "sample " << i;
            ASSERT_EQ(raw[2 * i + 1], u >> 8) << "sample " << i;
        }
    }
}

TEST(PCMCodec, InflatedLengthDecidesFillCutOrFailure) {
    // Even lengths up to PCM_MAX_INFLATED decode, with short ones filled up with zeros and long
    // ones cut to a frame. Odd lengths fail because they end in half a sample. PCM_MAX_INFLATED +
    // 2 has the same parity as an accepted length, so it tests the limit by itself.
    const struct {
        std::size_t inflated;
        bool ok;
    } cases[] = {
        {0, true},
        {100, true},
        {3838, true},
        {FRAME_BYTES, true},
        {3842, true},
        {PCM_MAX_INFLATED, true},
        {1, false},
        {99, false},
        {3841, false},
        {PCM_MAX_INFLATED + 1, false},
        {PCM_MAX_INFLATED + 2, false},
        {100000, false},
    };
    PCMCodec c;
    for (const auto& tc : cases) {
        SCOPED_TRACE("inflates to " + std::to_string(tc.inflated) + " bytes");
        const Bytes raw = pattern(tc.inflated);
        const Bytes payload = zlib_of(raw);
        Frame out;
        // The marker value serves both outcomes: a failed decode must leave all of it in place,
        // and a short decode must replace it with zeros past the data.
        out.fill(0x5555);
        if (!tc.ok) {
            EXPECT_THROW(c.decode_into(payload, out), CodecError);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto s) { return s == 0x5555; }));
            continue;
        }
        ASSERT_NO_THROW(c.decode_into(payload, out));
        // Counts whole samples taken from the stream: 100 bytes keep 50 samples and the rest must
        // be 0, while 3842 bytes keep just one frame's worth.
        const std::size_t kept = std::min(tc.inflated, FRAME_BYTES) / 2;
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            const std::int16_t want =
                i < kept ? static_cast<std::int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)) : 0;
            ASSERT_EQ(out[i], want) << "sample " << i;
        }
    }
}

TEST(PCMCodec, RejectsWhatIsNotACompleteStream) {
    PCMCodec c;
    const Bytes good = c.encode(noise_frame(4));
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        // XOR with a nonzero value always changes the byte. At index 1 it turns 0x01 into 0x5b,
        // and 0x785b is not a multiple of 31, so the header check fails.
        b[at] ^= 0x5a;
        return b;
    };
    Bytes raw_deflate = good;  // the deflate data without the zlib wrapping
    // Drops the two header bytes only; the checksum stays at the end.
    raw_deflate.erase(raw_deflate.begin(), raw_deflate.begin() + 2);
    // Each entry breaks the stream in a different way. The preset dictionary header 0x7820 is a
    // multiple of 31 and so passes the header check, which leaves the dictionary flag as the
    // reason to refuse it.
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"empty", {}},
        {"header only", {0x78, 0x01}},
        {"cut inside the data", cut(good.size() / 2)},
        {"cut inside the checksum", cut(good.size() - 1)},
        {"damaged data", flipped(good.size() / 2)},
        {"damaged checksum", flipped(good.size() - 1)},
        {"bad header check", flipped(1)},
        {"not zlib but raw deflate", raw_deflate},
        {"gzip", {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"needs a preset dictionary", {0x78, 0x20, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const auto& tc : cases) {
        Frame out;
        // The first and last samples are checked afterwards to show that a failed decode does not
        // write a partial frame.
        out.fill(0x1234);
        EXPECT_THROW(c.decode_into(tc.payload, out), CodecError) << tc.name;
        EXPECT_EQ(out[0], 0x1234) << tc.name;
        EXPECT_EQ(out.back(), 0x1234) << tc.name;
    }
    // The codec is still good after all that.
    EXPECT_EQ(*c.decode(good), noise_frame(4));
}

TEST(PCMCodec, IgnoresBytesAfterTheStream) {
    PCMCodec c;
    const Frame f = noise_frame(5, 1000);
    Bytes payload = c.encode(f);
    // The last tail is itself a complete stream, so the decoder must stop at the end of the first
    // one and not join the two.
    for (const Bytes& tail :
         {Bytes{0}, Bytes{'j', 'u', 'n', 'k'}, pattern(5000), c.encode(Frame{})}) {
        Bytes p = payload;
        p.insert(p.end(), tail.begin(), tail.end());
        EXPECT_EQ(*c.decode(p), f) << tail.size() << " trailing bytes";
    }
}

TEST(PCMCodec, ZipBombFailsWithoutInflatingIntoMemory) {
    PCMCodec c;
    // Even lengths: without a bound they would pass as over-long frames and be cut.
    for (const std::size_t zeros : {std::size_t{64} << 10, std::size_t{16} << 20}) {
        const Bytes bomb = zip_bomb(zeros);
        // Confirms that the input really is tiny for what it expands to: 64 KiB of zeros must fit
        // in fewer than 131 bytes or so.
        ASSERT_LT(bomb.size(), zeros / 500);
        Frame out;
        // The counter is armed just around decode_into. The bomb is built before, and the gtest
        // checks come after disarming, because their messages may allocate too. That is also why a
        // plain try block is used here.
        g_heap_bytes = 0;
        g_count_heap = true;
        bool threw = false;
        try {
            c.decode_into(bomb, out);
        } catch (const CodecError&) {
            threw = true;
        }
        g_count_heap = false;
        EXPECT_TRUE(threw) << zeros << " zero bytes in " << bomb.size();
        // The limit leaves room for small allocations, such as an exception's text, but is far
        // below even the smaller bomb's 64 KiB.
        EXPECT_LT(g_heap_bytes, 4096u) << zeros << " zero bytes in " << bomb.size();
    }
}

TEST(PCMCodec, TooSmallOutputFailsEncoding) {
    PCMCodec c;
    // Full-range noise hardly compresses, so a frame of it cannot fit in 100 bytes. The round trip
    // below shows that the failed call leaves the codec usable.
    std::array<std::uint8_t, 100> small;
    EXPECT_THROW(c.encode_into(noise_frame(6), small), CodecError);
    EXPECT_EQ(*c.decode(c.encode(noise_frame(7))), noise_frame(7));
}

// ---------------------------------------------------------------- Opus

struct ToneStats {
    // Zero when fewer than two rising zero crossings were found.
    double freq_hz;
    double level_db;  // decoded RMS relative to the source RMS
    // Error is taken sample by sample against the source, so a wrong level or a time shift lowers
    // this figure as much as added noise does.
    double snr_db;
};

// Encodes `frames` frames of a 1 kHz tone (left at `amp_l`, right at `amp_r` of full
// scale) and measures the decoded tone of one channel after the codec's start-up.
std::array<ToneStats, 2> opus_tone(int bitrate, int frames, double amp_l, double amp_r) {
    OpusCodec c(bitrate);
    std::array<std::vector<double>, 2> src, dec;
    for (int f = 0; f < frames; ++f) {
        Frame in;
        for (int i = 0; i < FRAME_SAMP; ++i) {
            // Time runs on across frames, so the sine has no phase jump at frame borders.
            const double t = static_cast<double>(f * FRAME_SAMP + i) / SR;
            const double s = std::sin(2 * std::numbers::pi * 1000.0 * t);
            in[2 * i] = static_cast<std::int16_t>(std::lround(amp_l * 32767 * s));
            in[2 * i + 1] = static_cast<std::int16_t>(std::lround(amp_r * 32767 * s));
            // The rounded samples are kept as the reference, so rounding to 16 bits does not count
            // as codec noise.
            src[0].push_back(in[2 * i]);
            src[1].push_back(in[2 * i + 1]);
        }
        const auto out = c.decode(c.encode(in));
        for (int i = 0; i < FRAME_SAMP; ++i) {
            dec[0].push_back((*out)[2 * i]);
            dec[1].push_back((*out)[2 * i + 1]);
        }
    }
    // The decoded signal lags the source by the encoder's look-ahead.
    int err = 0;
    // This encoder codes nothing and is made only to ask for the look-ahead, in samples per
    // channel. The value has to match the encoder inside OpusCodec, or the source and decoded
    // samples compared below would not line up.
    OpusEncoder* probe = opus_encoder_create(SR, CH, OPUS_APPLICATION_AUDIO, &err);
    opus_int32 delay = 0;
    opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&delay));
    opus_encoder_destroy(probe);
    std::array<ToneStats, 2> res{};
    const std::size_t skip = 10 * FRAME_SAMP;  // encoder start-up
    // Ten frames are skipped at the start and two are left at the end, so that d[n + delay] stays
    // inside the decoded data. frames must be above 12: 60 leaves 48 to measure.
    const std::size_t len = static_cast<std::size_t>(frames - 12) * FRAME_SAMP;
    for (int ch = 0; ch < 2; ++ch) {
        const auto& s = src[ch];
        const auto& d = dec[ch];
        double noise = 0;
        for (std::size_t n = skip; n < skip + len; ++n) {
            const double e = d[n + delay] - s[n];
            noise += e * e;
        }
        double sig = 0, dsig = 0;
        for (std::size_t n = skip; n < skip + len; ++n) {
            sig += s[n] * s[n];
            dsig += d[n + delay] * d[n + delay];
        }
        // Frequency from the first and last rising zero crossings, interpolated.
        double first = -1, last = -1;
        int crossings = 0;
        for (std::size_t n = skip; n + 1 < skip + len; ++n) {
            if (d[n] < 0 && d[n + 1] >= 0) {
                // Draws a straight line between the two samples: with -3 at n and 1 at n + 1, the
                // crossing is at n + 0.75. The delay is not needed here, because a shift does not
                // change the period.
                const double at = static_cast<double>(n) + d[n] / (d[n] - d[n + 1]);
                if (first < 0) first = at;
                last = at;
                ++crossings;
            }
        }
        // Crossings bound the periods, so there is one period fewer than crossings: three of them
        // spanning 96 samples at 48 kHz give 2 * 48000 / 96 = 1000 Hz.
        res[ch].freq_hz = crossings > 1 ? (crossings - 1) * SR / (last - first) : 0;
        // Both sums are energies over the same number of samples, so the factor is 10 and not 20.
        res[ch].level_db = 10 * std::log10(dsig / sig);
        res[ch].snr_db = 10 * std::log10(sig / noise);
    }
    return res;
}

TEST(OpusCodec, ToneComesBackAtItsFrequencyAndLevel) {
    // The channels differ by a factor of four, about 12 dB, so swapped or mixed channels would
    // miss the 0.5 dB level limit.
    const auto r = opus_tone(128, 60, 0.5, 0.125);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch == 0 ? "left" : "right");
        std::printf("1 kHz at 128 kbps, %s: %.2f Hz, level %+.2f dB, SNR %.1f dB\n",
                    ch == 0 ? "left" : "right", r[ch].freq_hz, r[ch].level_db, r[ch].snr_db);
        EXPECT_NEAR(r[ch].freq_hz, 1000.0, 1.0);
        EXPECT_NEAR(r[ch].level_db, 0.0, 0.5);
        EXPECT_GT(r[ch].snr_db, 30.0);
    }
}

TEST(OpusCodec, BitRateIsApplied) {
    // Noise is hard to code, so the encoder spends about what it is allowed.
    for (const int kbps : BITRATES) {
        OpusCodec c(kbps);
        std::size_t total = 0;
        const int frames = 50;
        for (int f = 0; f < frames; ++f) {
            const auto p = c.encode(noise_frame(static_cast<unsigned>(f), 8000));
            ASSERT_LE(p.size(), MAX_PAYLOAD);
            total += p.size();
        }
        const double avg = static_cast<double>(total) / frames;
        // Bytes per packet at the nominal rate: 128 kbps with 20 ms frames is 128000 * 0.02 / 8 =
        // 320, so the average has to lie between 240 and 400.
        const double want = kbps * 1000.0 * FRAME_MS / 1000.0 / 8.0;
        EXPECT_GT(avg, 0.75 * want) << kbps << " kbps";
        EXPECT_LT(avg, 1.25 * want) << kbps << " kbps";
    }
}

Bytes opus_packet(int samples_per_channel) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(SR, CH, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    // The length sets the packet's duration: at 48 kHz, 480 samples per channel are 10 ms and 120
    // are 2.5 ms.
    std::vector<opus_int16> pcm(static_cast<std::size_t>(samples_per_channel) * CH, 1000);
    Bytes out(4000);
    const int n = opus_encode(enc, pcm.data(), samples_per_channel, out.data(),
                              static_cast<opus_int32>(out.size()));
    opus_encoder_destroy(enc);
    EXPECT_GT(n, 0);
    // opus_encode reports errors as negative numbers, and EXPECT_GT does not stop the function.
    // Without the clamp, an error would turn into a huge size.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// Two 10 ms frames in one packet: 20 ms in all.
Bytes two_ten_ms_frames() {
    // The repacketizer keeps pointers to the packets and does not copy them, so a and b must live
    // until opus_repacketizer_out has run. It also joins only packets of the same configuration,
    // which two identical encodes provide.
    const Bytes a = opus_packet(480), b = opus_packet(480);
    OpusRepacketizer* rp = opus_repacketizer_create();
    EXPECT_EQ(opus_repacketizer_cat(rp, a.data(), static_cast<opus_int32>(a.size())), OPUS_OK);
    EXPECT_EQ(opus_repacketizer_cat(rp, b.data(), static_cast<opus_int32>(b.size())), OPUS_OK);
    Bytes out(4000);
    const int n = opus_repacketizer_out(rp, out.data(), static_cast<opus_int32>(out.size()));
    opus_repacketizer_destroy(rp);
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

TEST(OpusCodec, OnlyTwentyMillisecondPacketsDecode) {
    // The total duration decides, not the number of frames: two 10 ms frames pass while a single
    // one fails.
    const struct {
        const char* name;
        Bytes packet;
        bool ok;
    } cases[] = {
        {"20 ms", opus_packet(960), true},   {"two 10 ms frames", two_ten_ms_frames(), true},
        {"2.5 ms", opus_packet(120), false}, {"10 ms", opus_packet(480), false},
        {"40 ms", opus_packet(1920), false}, {"60 ms", opus_packet(2880), false},
    };
    OpusCodec c;
    for (const auto& tc : cases) {
        Frame out;
        if (tc.ok) {
            EXPECT_NO_THROW(c.decode_into(tc.packet, out)) << tc.name;
        } else {
            EXPECT_THROW(c.decode_into(tc.packet, out), CodecError) << tc.name;
        }
    }
}

TEST(OpusCodec, RejectsGarbage) {
    // The low two bits of the first byte give the frame layout. In 0xfa ff 01 the first frame
    // claims 255 + 4 * 1 = 259 bytes that are not there. In 0xfb 30 the count is 48, and 48 * 20
    // ms = 960 ms is far over the 120 ms a packet may hold.
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"empty", {}},
        {"code 3 with no frames", {0xfb, 0x00}},
        {"code 2 with a length past the end", {0xfa, 0xff, 0x01}},
        {"one byte of 10 ms", {0x00}},
        {"code 3, 48 frames of 20 ms", {0xfb, 0x30}},
    };
    OpusCodec c;
    for (const auto& tc : cases) {
        Frame out;
        EXPECT_THROW(c.decode_into(tc.packet, out), CodecError) << tc.name;
    }
    EXPECT_EQ(c.name(), "Opus");
}

// Random payloads: each either decodes or fails with CodecError (and never crashes,
// which the sanitizer builds would show).
template <class Codec>
void random_payloads(Codec& c, std::span<const std::uint8_t> prefix, int rounds, int* decoded) {
    // The fixed seed makes a run repeatable.
    std::mt19937 rng(1234);
    // The random length can be 0, so a payload may be just the prefix, or empty when there is
    // none.
    std::uniform_int_distribution<int> len(0, 1500), byte(0, 255);
    for (int r = 0; r < rounds; ++r) {
        Bytes p(prefix.begin(), prefix.end());
        const int n = len(rng);
        for (int i = 0; i < n; ++i)
            p.push_back(static_cast<std::uint8_t>(byte(rng)));
        Frame out;
        try {
            // Only CodecError is caught, so an exception of another type leaves this function and
            // fails the test.
            c.decode_into(p, out);
            ++*decoded;
        } catch (const CodecError&) {
        }
    }
}

TEST(Codecs, RandomPayloadsNeverCrash) {
    int decoded = 0;
    OpusCodec opus;
    random_payloads(opus, {}, 3000, &decoded);
    EXPECT_GT(decoded, 0);  // some random bytes are valid 20 ms packets
    PCMCodec pcm;
    // The two bytes the encoder itself writes. With them in front, the random data gets past the
    // header check and reaches the inflating code.
    const std::uint8_t header[] = {0x78, 0x01};
    int pcm_decoded = 0;
    random_payloads(pcm, {}, 1000, &pcm_decoded);
    random_payloads(pcm, header, 1000, &pcm_decoded);
    // To decode, random data would have to form a finished stream whose checksum also matches.
    EXPECT_EQ(pcm_decoded, 0);
    EXPECT_EQ(*pcm.decode(pcm.encode(noise_frame(8))), noise_frame(8));
}

// The input callback encodes while the receive thread decodes, on one codec object.
TEST(Codecs, EncodeAndDecodeOnTwoThreadsAtOnce) {
    for (const bool opus : {true, false}) {
        SCOPED_TRACE(opus ? "Opus" : "PCM+zlib");
        // The payloads come from a separate codec before the thread starts, so shared is the one
        // codec that both threads use.
        auto sender = make_codec(128, opus);
        auto shared = make_codec(128, opus);
        std::vector<Bytes> payloads;
        for (unsigned f = 0; f < 100; ++f)
            payloads.push_back(sender->encode(noise_frame(f, 4000)));
        // Written by the encoding thread alone and read after join, as mismatches is by this
        // thread, so neither needs a lock.
        int failures = 0;
        std::thread enc([&] {
            for (unsigned f = 0; f < 100; ++f) {
                // These seeds differ from those of the payloads, so encoder data leaking into a
                // decode would show up as a wrong frame.
                if (shared->encode(noise_frame(f + 1000, 4000)).empty()) ++failures;
            }
        });
        int mismatches = 0;
        for (unsigned f = 0; f < 100; ++f) {
            const auto out = shared->decode(payloads[f]);
            // Opus is lossy, so exact samples can be compared for the fallback only.
            if (!opus && *out != noise_frame(f, 4000)) ++mismatches;
        }
        enc.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Codecs, MakeCodecPicksOpusWhenAllowed) {
    EXPECT_TRUE(HAS_OPUS);
    EXPECT_EQ(make_codec(128, true)->name(), "Opus");
    EXPECT_EQ(make_codec(128, false)->name(), "PCM+zlib");
    EXPECT_EQ(make_codec(128)->name(), "Opus");
    // The fallback has no bit rate, so any value does.
    EXPECT_EQ(make_codec(0, false)->name(), "PCM+zlib");
    // 5 and 511 lie just outside the 6 to 510 kbps range of Opus. The last value would overflow 32
    // bits when turned into bits per second. The error must come from make_codec itself, not from
    // a later encode.
    for (const int bad : {0, -128, 5, 511, 1'000'000'000}) {
        EXPECT_THROW(make_codec(bad, true), CodecError) << bad << " kbps";
    }
    for (const int ok : BITRATES)
        EXPECT_NO_THROW(OpusCodec{ok}) << ok << " kbps";
}

}  // namespace
}  // namespace vn
