// Cost of the jitter buffer's operations as the receive thread and the output callback
// use them.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "link/jitter_buffer.h"

namespace {

// Steady playback: one frame in, one frame out, target frames held.
void BM_JitterPushPop(benchmark::State& st) {
    vn::JitterBuffer jb(static_cast<int>(st.range(0)));
    vn::Frame f{};
    std::uint32_t seq = 0;
    for (; seq < static_cast<std::uint32_t>(jb.target()); ++seq)
        jb.push(seq, f);
    for (auto _ : st) {
        jb.push(seq++, f);
        auto out = jb.pop();
        benchmark::DoNotOptimize(out);
    }
}

// Nobody pops (reception off): every push drops the oldest frame.
void BM_JitterPushFull(benchmark::State& st) {
    vn::JitterBuffer jb(80);
    vn::Frame f{};
    std::uint32_t seq = 0;
    for (; seq < jb.capacity(); ++seq)
        jb.push(seq, f);
    for (auto _ : st)
        jb.push(seq++, f);
}

// The output callback while the buffer refills.
void BM_JitterPopFilling(benchmark::State& st) {
    vn::JitterBuffer jb(80);
    vn::Frame f{};
    jb.push(0, f);
    for (auto _ : st) {
        auto out = jb.pop();
        benchmark::DoNotOptimize(out);
    }
}

// A renumbered sender: every push starts the buffer over.
void BM_JitterRestart(benchmark::State& st) {
    vn::JitterBuffer jb(80);
    vn::Frame f{};
    std::uint32_t seq = 0;
    for (auto _ : st) {
        jb.push(seq, f);
        seq += 1000;
    }
}

}  // namespace

BENCHMARK(BM_JitterPushPop)->Arg(40)->Arg(80)->Arg(160);
BENCHMARK(BM_JitterPushFull);
BENCHMARK(BM_JitterPopFilling);
BENCHMARK(BM_JitterRestart);

BENCHMARK_MAIN();
