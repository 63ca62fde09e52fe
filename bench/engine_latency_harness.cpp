// Capture-to-playout delay of a link: two engines on real-time stepped devices talk through
// the relay on loopback; a click goes into one end and is timed where it comes out of the
// other. Also gives the CPU an engine takes per second of audio, and the receiver's playout
// target and the worst lateness it saw, so that a delay above the floor can be told apart
// from a target the path raised.
//
//   engine_latency_harness [--depth 40] [--codec opus|pcm]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "link/audio_engine.h"
#include "support/stepped_audio_backend.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn::Frame;

constexpr int kClickEvery = 25;  // blocks: one click each 500 ms
constexpr int kClicks = 10;
// Offsets of the receiving device's block clock from the sender's: two sound cards never
// tick together, and where one ticks within the other's block moves the delay by up to
// one block.
constexpr int kPhasesMs[] = {2, 7, 12, 17};
constexpr int kWarmupBlocks = 50;
constexpr int kClickSamples = 48;  // 1 ms burst
constexpr double kClickAmp = 20000.0;
constexpr int kThreshold = 6000;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
    std::vector<double> delays_ms;
    double cpu_per_engine = 0;  // CPU seconds per second of audio
    int lost = 0;
    float target_max = 0, worst_late_max = 0;  // the receiver's, while the clicks played
    std::uint64_t concealed = 0;
};

Result run(int port, int jitter_ms, bool pcm, int phase_ms, const std::string& room) {
    auto dev_a = std::make_shared<vn::SteppedAudioBackend>();
    auto dev_b = std::make_shared<vn::SteppedAudioBackend>();
    vn::AudioEngine a(dev_a), b(dev_b);
    for (vn::AudioEngine* e : {&a, &b}) {
        e->set_force_pcm(pcm);
        e->set_jbuf(std::make_shared<vn::JitterBuffer>(jitter_ms));
    }
    a.start("127.0.0.1", port, room, vn::ROLE_STUDIO, vn::DEFAULT_BITRATE, std::nullopt,
            std::nullopt);
    b.start("127.0.0.1", port, room, vn::ROLE_REMOTO, vn::DEFAULT_BITRATE, std::nullopt,
            std::nullopt);
    const auto ready_by = Clock::now() + 5s;
    while (!(a.connected && b.connected) && Clock::now() < ready_by) {
        std::this_thread::sleep_for(1ms);
    }
    if (!(a.connected && b.connected)) {
        std::fprintf(stderr, "the peers never became ready\n");
        std::exit(1);
    }

    std::mutex mu;
    std::vector<Clock::time_point> sent;  // capture time of each click
    std::vector<double> delays;
    bool in_click = false;
    const int last_block = kWarmupBlocks + kClicks * kClickEvery;

    dev_a->start_realtime(
        [&](std::uint64_t n, Frame& in) {
            const int k = static_cast<int>(n);
            if (k < kWarmupBlocks || k >= last_block || (k - kWarmupBlocks) % kClickEvery) return;
            for (int i = 0; i < kClickSamples; ++i) {
                const auto v = static_cast<std::int16_t>(
                    kClickAmp * std::sin(2 * std::numbers::pi * 3000.0 * i / vn::SR));
                in[static_cast<std::size_t>(i) * 2] = v;
                in[static_cast<std::size_t>(i) * 2 + 1] = v;
            }
            // The block is handed over when its last sample has been captured, so its first
            // sample, the click, was captured one block earlier.
            std::lock_guard g(mu);
            sent.push_back(Clock::now() - std::chrono::milliseconds(vn::FRAME_MS));
        },
        nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
    dev_b->start_realtime(nullptr, [&](std::uint64_t, const Frame& out, bool) {
        // The device plays a block once the one before it is out: one block after the
        // callback has filled it.
        const auto now = Clock::now() + std::chrono::milliseconds(vn::FRAME_MS);
        int at = -1;
        for (int i = 0; i < vn::FRAME_SAMP; ++i) {
            if (std::abs(out[static_cast<std::size_t>(i) * 2]) >= kThreshold) {
                at = i;
                break;
            }
        }
        std::lock_guard g(mu);
        if (at < 0) {
            in_click = false;
            return;
        }
        if (in_click || sent.empty()) return;
        in_click = true;
        const auto played = now + std::chrono::microseconds(at * 1000000LL / vn::SR);
        delays.push_back(std::chrono::duration<double, std::milli>(played - sent.back()).count());
    });

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    float target_max = 0, worst_max = 0;
    while (dev_a->blocks() < static_cast<std::uint64_t>(last_block + kClickEvery)) {
        std::this_thread::sleep_for(10ms);
        if (dev_a->blocks() < static_cast<std::uint64_t>(kWarmupBlocks)) continue;
        const vn::LinkCounters c = b.counters();
        target_max = std::max(target_max, c.target_ms);
        worst_max = std::max(worst_max, c.worst_late_ms);
    }
    const std::uint64_t concealed = b.counters().concealed;
    const double audio_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    dev_a->stop_realtime();
    dev_b->stop_realtime();
    a.stop();
    b.stop();

    Result r;
    std::lock_guard g(mu);
    r.delays_ms = delays;
    r.lost = static_cast<int>(sent.size()) - static_cast<int>(delays.size());
    r.cpu_per_engine = cpu / 2.0 / audio_s;
    r.target_max = target_max;
    r.worst_late_max = worst_max;
    r.concealed = concealed;
    return r;
}

void report(const char* codec, int depth, const Result& r) {
    const double floor_ms = vn::FRAME_MS + (depth / vn::FRAME_MS) * vn::FRAME_MS + vn::FRAME_MS;
    if (r.delays_ms.empty()) {
        std::printf("%-8s %5d ms  floor %5.0f ms  no click came through\n", codec, depth, floor_ms);
        return;
    }
    auto d = r.delays_ms;
    std::sort(d.begin(), d.end());
    double sum = 0;
    for (double x : d)
        sum += x;
    const double mean = sum / static_cast<double>(d.size());
    std::printf(
        "%-8s %5d ms  floor %5.0f ms  delay mean %6.1f  min %6.1f  median %6.1f  max %6.1f ms"
        "  (mean - floor %+5.1f ms, %zu clicks, %d lost)  CPU/engine %.2f%%"
        "  target max %.0f ms, worst late %.0f ms, concealed %llu\n",
        codec, depth, floor_ms, mean, d.front(), d[d.size() / 2], d.back(), mean - floor_ms,
        d.size(), r.lost, r.cpu_per_engine * 100.0, static_cast<double>(r.target_max),
        static_cast<double>(r.worst_late_max), static_cast<unsigned long long>(r.concealed));
}

}  // namespace

int main(int argc, char** argv) {
    int only_depth = 0;
    std::string only_codec;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--depth") == 0) only_depth = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--codec") == 0) only_codec = argv[i + 1];
    }
    vn::test::RelayProcess relay;
    std::printf(
        "capture-to-playout delay through the relay on loopback "
        "(%d clicks at each of %zu clock phases per row)\n",
        kClicks, std::size(kPhasesMs));
    int n = 0;
    for (const bool pcm : {false, true}) {
        if (!only_codec.empty() && (only_codec == "pcm") != pcm) continue;
        const char* codec = pcm ? "PCM+zlib" : (vn::HAS_OPUS ? "Opus" : "PCM+zlib");
        for (const int depth : {40, 80, 160}) {
            if (only_depth > 0 && depth != only_depth) continue;
            Result all;
            double cpu = 0;
            for (const int phase : kPhasesMs) {
                const Result r = run(relay.port(), depth, pcm, phase, "lat" + std::to_string(n++));
                all.delays_ms.insert(all.delays_ms.end(), r.delays_ms.begin(), r.delays_ms.end());
                all.lost += r.lost;
                cpu += r.cpu_per_engine;
                all.target_max = std::max(all.target_max, r.target_max);
                all.worst_late_max = std::max(all.worst_late_max, r.worst_late_max);
                all.concealed += r.concealed;
            }
            all.cpu_per_engine = cpu / static_cast<double>(std::size(kPhasesMs));
            report(codec, depth, all);
        }
    }
    return 0;
}
