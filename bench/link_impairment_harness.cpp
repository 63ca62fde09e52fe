// Two engines in real time through the relay binary, one end's uplink through the
// impairment proxy, phase by phase: clean, stalls, jitter, a squeeze, each followed by a calm
// spell. End A sends a steady 440 Hz tone with a 1 ms click every 1.5 s; end B's output is
// cut into 10 ms windows. Per phase it prints the windows that went silent (dropouts), the
// frames B concealed, the capture-to-playout delay of the clicks (min/median/max), B's
// playout target and the bit rate A sent.
//
//   link_impairment_harness [--scale 1.0] [--phases 0,1,6,7] [--trace]
//   (scale < 1 shortens every phase; --phases runs only those, by number from the warm-up;
//   --trace prints both ends' counters every second)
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
#include "support/impairment_proxy.h"
#include "support/stepped_audio_backend.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn::Frame;
using vn::test::Impairment;

// 75 blocks of 20 ms make the 1.5 s between clicks. A real delay has to stay below that for a
// click to be matched to its own capture time.
constexpr int kClickEvery = 75;  // blocks
constexpr double kToneAmp = 8000.0;
constexpr double kClickAmp = 20000.0;
// Lies between the tone's peak of 8000, which must not count as a click, and the 20000 the click
// adds on top of the tone.
constexpr int kClickThreshold = 14000;
// A 10 ms window holds more than four periods of the 440 Hz tone, so intact audio peaks near 8000,
// far above this limit.
constexpr int kSilent = 400;  // a 10 ms window whose peak stays below this is a dropout

// Both times are in seconds from the start of the phase and are multiplied by the scale. A
// settle_s of 0 puts nearly the whole phase into the "after" figures.
struct Phase {
    const char* name;
    Impairment im;
    double seconds;
    double settle_s;  // figures from here on also reported apart ("after")
};

// Figures of one phase. What falls after the settling time is counted in both the total and the
// "after" member.
struct Stats {
    int windows = 0, dropouts = 0, dropouts_after = 0;
    std::vector<double> delays, delays_after;
};

// Takes a copy, because sorting would otherwise disturb the caller's order. An empty list gives
// NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    std::vector<int> only;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) trace = true;
        // The options below take a value, so the last argument can't be one of them; --trace is
        // checked first and may stand last.
        if (i + 1 >= argc) continue;
        if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--phases") == 0) {
            // strtol stops behind each number and a comma is stepped over, so "0,1,6" gives three
            // entries. Any other character ends the list: "0,1;6" keeps 0 and 1.
            for (const char* p = argv[i + 1]; *p;) {
                char* end = nullptr;
                only.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p) break;
            }
        }
    }

    vn::test::RelayProcess relay;
    // A connects to the proxy and B straight to the relay, so the impairment acts on A's side of
    // the path.
    vn::test::ImpairmentProxy proxy(relay.port(), true);
    auto dev_a = std::make_shared<vn::SteppedAudioBackend>();
    auto dev_b = std::make_shared<vn::SteppedAudioBackend>();
    vn::AudioEngine a(dev_a), b(dev_b);
    for (vn::AudioEngine* e : {&a, &b}) e->set_jbuf(std::make_shared<vn::JitterBuffer>(80));
    a.start("127.0.0.1", proxy.port(), "imp1", vn::ROLE_REMOTO, 128, std::nullopt, std::nullopt);
    b.start("127.0.0.1", relay.port(), "imp1", vn::ROLE_STUDIO, 128, std::nullopt, std::nullopt);
    const auto ready_by = Clock::now() + 10s;
    while (!(a.connected && b.connected) && Clock::now() < ready_by) std::this_thread::sleep_for(1ms);
    if (!(a.connected && b.connected)) {
        std::fprintf(stderr, "the peers never became ready\n");
        return 1;
    }

    // Guards clicks, cur, after and the figures behind cur, which the device callbacks and the
    // phase loop below share.
    std::mutex mu;
    std::vector<Clock::time_point> clicks;  // capture time of each click
    Stats* cur = nullptr;
    bool after = false;
    bool in_click = false;
    dev_a->start_realtime(
        [&](std::uint64_t n, Frame& in) {
            for (int i = 0; i < vn::FRAME_SAMP; ++i) {
                // Time runs on from the block number, so the tone has no jump at block borders
                // that could look like a click.
                const double t = (static_cast<double>(n) * vn::FRAME_SAMP + i) / vn::SR;
                double v = kToneAmp * std::sin(2 * std::numbers::pi * 440.0 * t);
                // The first 48 samples, 1 ms, of every 75th block carry a 3 kHz burst on top of
                // the tone.
                if (n % kClickEvery == 0 && i < 48) v += kClickAmp * std::sin(2 * std::numbers::pi * 3000.0 * i / vn::SR);
                in[static_cast<std::size_t>(i) * 2] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
                in[static_cast<std::size_t>(i) * 2 + 1] = in[static_cast<std::size_t>(i) * 2];
            }
            if (n % kClickEvery == 0) {
                // Its first sample was captured one block before the block is handed over.
                std::lock_guard g(mu);
                clicks.push_back(Clock::now() - 20ms);
            }
        },
        nullptr);
    // Shifts B's block clock by 7 ms against A's, so that the two devices don't tick together.
    std::this_thread::sleep_for(7ms);
    dev_b->start_realtime(nullptr, [&](std::uint64_t, const Frame& out, bool) {
        const auto now = Clock::now() + 20ms;  // played one block after it was filled
        std::lock_guard g(mu);
        // Output between phases belongs to no phase and isn't counted.
        if (!cur) return;
        // Each 20 ms block is two windows of 480 samples. The left channel is enough, since A
        // sends the same signal on both.
        for (int w = 0; w < 2; ++w) {
            int peak = 0;
            for (int i = w * 480; i < (w + 1) * 480; ++i)
                peak = std::max(peak, std::abs(static_cast<int>(out[static_cast<std::size_t>(i) * 2])));
            ++cur->windows;
            if (peak < kSilent) {
                ++cur->dropouts;
                if (after) ++cur->dropouts_after;
            }
        }
        int at = -1;
        for (int i = 0; i < vn::FRAME_SAMP; ++i)
            if (std::abs(out[static_cast<std::size_t>(i) * 2]) >= kClickThreshold) {
                at = i;
                break;
            }
        if (at < 0) {
            in_click = false;
            return;
        }
        // A click that runs over a block border is timed once: the flag stays set until a block
        // without a loud sample clears it.
        if (in_click) return;
        in_click = true;
        // Adds the click's place in the block: sample 480 is played 10 ms after the first one.
        const auto played = now + std::chrono::microseconds(at * 1000000LL / vn::SR);
        // The latest click captured at least 50 ms before: delays stay under the 1.5 s spacing.
        for (auto it = clicks.rbegin(); it != clicks.rend(); ++it) {
            // Searching from the newest capture keeps lost clicks from shifting the matches. With
            // captures at 0, 1500 and 3000 ms and a click heard at 3120 ms, the delay is 120 ms
            // even if the one from 1500 never came out.
            if (*it <= played - 50ms) {
                const double d = std::chrono::duration<double, std::milli>(played - *it).count();
                cur->delays.push_back(d);
                if (after) cur->delays_after.push_back(d);
                break;
            }
        }
    });

    Impairment stall;
    stall.kind = Impairment::Kind::Stall;
    Impairment jitter;
    jitter.kind = Impairment::Kind::Jitter;
    Impairment squeeze;
    squeeze.kind = Impairment::Kind::Squeeze;
    // The position in this table, from 0 for the warm-up to 7, is the number that --phases takes.
    const Phase phases[] = {
        {"warm-up", {}, 10, 0},
        {"clean", {}, 30, 10},
        {"stall 150 ms / 2 s", stall, 90, 30},
        {"calm after stalls", {}, 40, 30},
        {"jitter 0-100 ms", jitter, 60, 20},
        {"calm after jitter", {}, 20, 10},
        {"squeeze 64 kbit/s", squeeze, 25, 0},
        {"calm after squeeze", {}, 15, 10},
    };
    std::printf("%-20s %8s %9s %9s %9s  %-26s %-26s %-13s %s\n", "phase", "windows", "dropouts",
                "(after)", "concealed", "delay min/med/max ms", "(after) min/med/max", "target ms",
                "kbit/s sent  B held/smoothed ms");
    int index = -1;
    for (const Phase& ph : phases) {
        // Counted before the skip, so the numbers stay tied to the table whichever phases run.
        ++index;
        if (!only.empty() && std::find(only.begin(), only.end(), index) == only.end()) continue;
        Stats st;
        proxy.set(ph.im);
        // The engine's count runs on through all phases; the start value is subtracted when the
        // row is printed.
        const std::uint64_t conc0 = b.counters().concealed;
        {
            // Pointer and flag change under one lock, so no block is counted for the new phase
            // with the old flag.
            std::lock_guard g(mu);
            cur = &st;
            after = false;
        }
        const auto t0 = Clock::now();
        int kmin = 1000, kmax = 0;
        float tmin = 1e9f, tmax = 0;
        int ticks = 0;
        while (Clock::now() - t0 < std::chrono::duration<double>(ph.seconds * scale)) {
            // The ranges of bit rate and target come from readings about 100 ms apart; a shorter
            // swing between two readings doesn't show.
            std::this_thread::sleep_for(100ms);
            const auto c = a.counters();
            const auto cb = b.counters();
            kmin = std::min(kmin, c.send_bitrate_kbps);
            kmax = std::max(kmax, c.send_bitrate_kbps);
            tmin = std::min(tmin, cb.target_ms);
            tmax = std::max(tmax, cb.target_ms);
            // Every tenth reading gives about one line a second. Without --trace the counter
            // doesn't advance.
            if (trace && ++ticks % 10 == 0) {
                int silent = 0;
                {
                    std::lock_guard g(mu);
                    silent = st.dropouts;
                }
                std::printf("  %5.1f s  A: %3d kbit/s, %llu dropped for age  B: target %.0f (worst late %.0f), "
                            "held %.0f, delay %.0f, fill %zu, %+d ppm, concealed %llu, silent windows %d\n",
                            std::chrono::duration<double>(Clock::now() - t0).count(), c.send_bitrate_kbps,
                            static_cast<unsigned long long>(c.tx_dropped), static_cast<double>(cb.target_ms),
                            static_cast<double>(cb.worst_late_ms), static_cast<double>(cb.held_delay_ms),
                            static_cast<double>(cb.delay_ms), cb.fill, cb.correction_ppm,
                            static_cast<unsigned long long>(cb.concealed), silent);
            }
            // Set at the first reading past the settling time, so the "after" figures can begin up
            // to about 100 ms late.
            if (Clock::now() - t0 >= std::chrono::duration<double>(ph.settle_s * scale)) {
                std::lock_guard g(mu);
                after = true;
            }
        }
        Stats done;
        {
            // Copying the figures and detaching cur belong under one lock: st ends with this round
            // of the loop, and the output callback must not write to it afterwards.
            std::lock_guard g(mu);
            done = st;
            cur = nullptr;
        }
        // Gives min/median/max in whole milliseconds, such as "95/110/180", or "-" when no click
        // was heard.
        const auto mm = [](const std::vector<double>& v) {
            char s[64];
            if (v.empty()) return std::string("-");
            std::snprintf(s, sizeof s, "%.0f/%.0f/%.0f", *std::min_element(v.begin(), v.end()),
                          median(v), *std::max_element(v.begin(), v.end()));
            return std::string(s);
        };
        const auto cb_end = b.counters();
        // The column widths match the heading printed before the loop; change both together.
        std::printf("%-20s %8d %9d %9d %9llu  %-26s %-26s %4.0f-%-8.0f %d-%-8d %.1f/%.1f\n", ph.name, done.windows,
                    done.dropouts, done.dropouts_after,
                    static_cast<unsigned long long>(b.counters().concealed - conc0),
                    mm(done.delays).c_str(), mm(done.delays_after).c_str(),
                    static_cast<double>(tmin), static_cast<double>(tmax), kmin, kmax,
                    static_cast<double>(cb_end.held_delay_ms), static_cast<double>(cb_end.delay_ms));
        std::fflush(stdout);
    }
    // The devices stop before the engines and before main returns, because their callbacks use
    // main's local variables by reference.
    dev_a->stop_realtime();
    dev_b->stop_realtime();
    a.stop();
    b.stop();
    return 0;
}
