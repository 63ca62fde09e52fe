// Cost of one 20 ms frame through each codec, with plain libopus and zlib calls on the
// same frame beside ours to show what the wrappers add.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

#include "link/frame_codec.h"
#include "link/opus_codec.h"
#include "link/pcm_codec.h"

namespace {

using vn::Frame;

// Something like programme audio: a few partials and a little noise, unequal channels.
const Frame& music() {
    // Built once, at the first call, with a fixed seed, so the benchmarks in a run work on the
    // same samples.
    static const Frame f = [] {
        Frame m;
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 300.0);
        for (int i = 0; i < vn::FRAME_SAMP; ++i) {
            const double t = static_cast<double>(i) / vn::SR;
            double l = 0, r = 0;
            // Partials at 220, 440, 660, 880 and 1100 Hz, each weaker by 1/k. The left peak is at
            // most 6000 * (1 + 1/2 + 1/3 + 1/4 + 1/5) = 13700, which leaves wide room for the
            // noise within 16 bits, so no clamp is needed. The phase shift of 0.3 * k makes the
            // right channel differ in more than level.
            for (int k = 1; k <= 5; ++k) {
                const double w = 2 * std::numbers::pi * 220.0 * k * t;
                l += 6000.0 / k * std::sin(w);
                r += 5000.0 / k * std::sin(w + 0.3 * k);
            }
            m[2 * i] = static_cast<std::int16_t>(std::lround(l + noise(rng)));
            m[2 * i + 1] = static_cast<std::int16_t>(std::lround(r + noise(rng)));
        }
        return m;
    }();
    return f;
}

// Owns a bare libopus encoder for the comparison runs and frees it at the end of the scope. The
// rate comes in kbit/s and libopus wants bit/s: 64 becomes 64000.
struct DirectEncoder {
    OpusEncoder* enc;
    explicit DirectEncoder(int kbps) {
        int err = 0;
        enc = opus_encoder_create(vn::SR, vn::CH, OPUS_APPLICATION_AUDIO, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(kbps * 1000));
    }
    ~DirectEncoder() { opus_encoder_destroy(enc); }
};

// A packet from an encoder that has settled, as the decoder sees mid-stream.
std::vector<std::uint8_t> settled_packet(int kbps) {
    vn::OpusCodec c(kbps);
    std::vector<std::uint8_t> p;
    // Each round overwrites the packet, so only the twentieth, after 400 ms of audio, is returned.
    for (int i = 0; i < 20; ++i)
        p = c.encode(music());
    return p;
}

// The argument is the bit rate in kbit/s. The codec is set up outside the timed loop, and
// payload_bytes is the size of the last packet, not a mean.
void BM_OpusEncode(benchmark::State& st) {
    vn::OpusCodec c(static_cast<int>(st.range(0)));
    std::array<std::uint8_t, vn::MAX_PAYLOAD> out;
    std::size_t bytes = 0;
    for (auto _ : st) {
        bytes = c.encode_into(music(), out);
        // Makes the compiler treat the buffer as used, so it can't drop the work that fills it.
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["payload_bytes"] = static_cast<double>(bytes);
}

// Counterpart of BM_OpusEncode: same frame, same rate and same output size, but straight into
// libopus.
void BM_OpusEncodeLibopus(benchmark::State& st) {
    DirectEncoder e(static_cast<int>(st.range(0)));
    std::array<std::uint8_t, vn::MAX_PAYLOAD> out;
    opus_int32 bytes = 0;
    for (auto _ : st) {
        // libopus counts the frame size in samples per channel, hence FRAME_SAMP and not the
        // length of the interleaved array.
        bytes = opus_encode(e.enc, music().data(), vn::FRAME_SAMP, out.data(),
                            static_cast<opus_int32>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["payload_bytes"] = bytes;
}

// The packet is made before the loop, so only decoding is timed. The same packet is decoded each
// time while the decoder's state carries on.
void BM_OpusDecode(benchmark::State& st) {
    const auto packet = settled_packet(static_cast<int>(st.range(0)));
    vn::OpusCodec c(static_cast<int>(st.range(0)));
    Frame out;
    for (auto _ : st) {
        c.decode_into(packet, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_OpusDecodeLibopus(benchmark::State& st) {
    const auto packet = settled_packet(static_cast<int>(st.range(0)));
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(vn::SR, vn::CH, &err);
    Frame out;
    for (auto _ : st) {
        // The last argument, 0, asks for a normal decode and not for in-band error correction
        // data.
        const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()),
                                  out.data(), vn::FRAME_SAMP, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    opus_decoder_destroy(dec);
}

// CPU time of the calling thread, in nanoseconds: time spent waiting while other threads run isn't
// counted.
double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Needs at least one value and reorders the vector. nth_element puts only the middle value in its
// place, which is cheaper than a full sort; with an even count it is the upper of the two middle
// ones, so index 2 of 4.
double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Ours and plain libopus call by call, in alternating order, each timed in thread CPU
// time: on a shared machine both see the same conditions, so the ratio holds up where
// separate runs drift by more than the difference being measured.
template <class Ours, class Lib>
void paired(benchmark::State& st, Ours ours, Lib lib) {
    std::vector<double> t_ours, t_lib;
    bool flip = false;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            // With flip false, ours runs at k = 0 and the library at k = 1; with flip true the
            // order is reversed. Each iteration thus times one call of each, and any gain from
            // running second is shared evenly between them.
            const bool run_ours = (k == 0) != flip;
            const double t0 = thread_cpu_ns();
            if (run_ours) {
                ours();
            } else {
                lib();
            }
            (run_ours ? t_ours : t_lib).push_back(thread_cpu_ns() - t0);
        }
        flip = !flip;
    }
    // Medians keep a few disturbed calls from moving the result. With 55 us for ours and 50 us for
    // the library, extra_pct is (55 / 50 - 1) * 100 = 10.
    const double a = median(t_ours), b = median(t_lib);
    st.counters["ours_us"] = a / 1000;
    st.counters["libopus_us"] = b / 1000;
    st.counters["extra_pct"] = (a / b - 1) * 100;
}

// Each side keeps its own encoder state and sees the same frames. They can share the output buffer
// because the calls run one after the other.
void BM_OpusEncodePaired(benchmark::State& st) {
    const int kbps = static_cast<int>(st.range(0));
    vn::OpusCodec c(kbps);
    DirectEncoder e(kbps);
    std::array<std::uint8_t, vn::MAX_PAYLOAD> out;
    paired(
        st, [&] { benchmark::DoNotOptimize(c.encode_into(music(), out)); },
        [&] {
            benchmark::DoNotOptimize(opus_encode(e.enc, music().data(), vn::FRAME_SAMP, out.data(),
                                                 static_cast<opus_int32>(out.size())));
        });
}

void BM_OpusDecodePaired(benchmark::State& st) {
    // Both decoders get this one packet, so the difference comes from the calls and not from the
    // data.
    const auto packet = settled_packet(static_cast<int>(st.range(0)));
    vn::OpusCodec c(static_cast<int>(st.range(0)));
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(vn::SR, vn::CH, &err);
    Frame out;
    paired(
        st,
        [&] {
            c.decode_into(packet, out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            benchmark::DoNotOptimize(opus_decode(dec, packet.data(),
                                                 static_cast<opus_int32>(packet.size()), out.data(),
                                                 vn::FRAME_SAMP, 0));
        });
    opus_decoder_destroy(dec);
}

// The allocating convenience forms, for comparison with the *_into forms above.
void BM_OpusEncodeVector(benchmark::State& st) {
    vn::OpusCodec c(static_cast<int>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(c.encode(music()));
}

// The payload size depends on how well the frame compresses, so it holds for this test signal
// only.
void BM_PcmEncode(benchmark::State& st) {
    vn::PCMCodec c;
    std::array<std::uint8_t, vn::MAX_PAYLOAD> out;
    std::size_t bytes = 0;
    for (auto _ : st) {
        bytes = c.encode_into(music(), out);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["payload_bytes"] = static_cast<double>(bytes);
}

// One-shot zlib call: sets up and tears down its stream every frame.
void BM_PcmEncodeCompress2(benchmark::State& st) {
    std::array<std::uint8_t, vn::MAX_PAYLOAD> out;
    for (auto _ : st) {
        // compress2 reads n as the room in the buffer and overwrites it with the compressed
        // length, so it must be set again for each call. Level 1 is zlib's fastest.
        uLongf n = out.size();
        compress2(out.data(), &n, reinterpret_cast<const Bytef*>(music().data()), vn::FRAME_BYTES,
                  1);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PcmDecode(benchmark::State& st) {
    vn::PCMCodec c;
    const auto payload = c.encode(music());
    Frame out;
    for (auto _ : st) {
        c.decode_into(payload, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PcmDecodeUncompress(benchmark::State& st) {
    vn::PCMCodec c;
    const auto payload = c.encode(music());
    Frame out;
    for (auto _ : st) {
        // Also read and overwritten by the call: the room for one raw frame goes in, the decoded
        // length comes out. Passing the payload straight to uncompress relies on the PCM codec
        // producing a plain zlib stream.
        uLongf n = vn::FRAME_BYTES;
        uncompress(reinterpret_cast<Bytef*>(out.data()), &n, payload.data(), payload.size());
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

// The arguments are bit rates in kbit/s, read back through st.range(0); one low and one high rate
// show how the cost grows.
BENCHMARK(BM_OpusEncode)->Arg(64)->Arg(320);
BENCHMARK(BM_OpusEncodeLibopus)->Arg(64)->Arg(320);
BENCHMARK(BM_OpusDecode)->Arg(64)->Arg(320);
BENCHMARK(BM_OpusDecodeLibopus)->Arg(64)->Arg(320);
BENCHMARK(BM_OpusEncodePaired)->Arg(64)->Arg(320);
BENCHMARK(BM_OpusDecodePaired)->Arg(64)->Arg(320);
// Runs at 128 only, so its figures have no direct partner among the 64 and 320 rows above.
BENCHMARK(BM_OpusEncodeVector)->Arg(128);
BENCHMARK(BM_PcmEncode);
BENCHMARK(BM_PcmEncodeCompress2);
BENCHMARK(BM_PcmDecode);
BENCHMARK(BM_PcmDecodeUncompress);

BENCHMARK_MAIN();
