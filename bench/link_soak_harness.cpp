// Soak of a long link: two engines on stepped devices linked through the relay binary on
// loopback. Phase 1 runs the two ends' clocks apart (faster than real time) and follows
// each end's receive delay, rate correction, underruns and concealed frames; phase 2, in
// real time, stops the relay for a while (SIGSTOP, then SIGCONT) and times how long the
// delay takes to come back. Memory is read before and after each phase.
//
//   link_soak_harness [--minutes 60] [--skew-ppm 200] [--speed 0] [--stall-s 2]
//                     [--after-s 70] [--report-s 300]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>

#include "bench/proc_stats.h"
#include "link/audio_engine.h"
#include "support/stepped_audio_backend.h"
#include "tests/support/relay_process.h"

namespace {

using vn::bench::rss_kib;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    double minutes = 60;
    double skew_ppm = 200;
    double speed = 0;  // 0: lockstep, as fast as the machine goes
    double stall_s = 2;
    double after_s = 70;
    double report_s = 300;
};

vn::Frame tone(std::uint64_t k, double hz) {
    vn::Frame f{};
    for (int i = 0; i < vn::FRAME_SAMP; ++i) {
        const double t = (static_cast<double>(k) * vn::FRAME_SAMP + i) / vn::SR;
        const auto v = static_cast<std::int16_t>(
            std::lround(8000.0 * std::sin(2 * std::numbers::pi * hz * t)));
        f[static_cast<std::size_t>(i) * 2] = v;
        f[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    return f;
}

// One end: its stepped device, its engine, and its own clock (blocks are `period` apart in
// the harness's virtual time).
struct End {
    std::shared_ptr<vn::SteppedAudioBackend> dev = std::make_shared<vn::SteppedAudioBackend>();
    vn::AudioEngine eng{dev};
    double period_us = 20000;
    double next_us = 0;
    std::uint64_t blocks = 0;
    double hz = 440;
    float worst = 0;  // largest |delay - held| seen while measuring
    double expect_ppm = 0;   // the correction the clocks call for
    int worst_pitch = 0;     // largest |correction - expect_ppm| after 10 s

    void step() {
        vn::Frame out{};
        dev->step(tone(blocks++, hz), out);
        next_us += period_us;
    }
    float off() const {
        const auto c = eng.counters();
        return c.held_delay_ms > 0 ? std::abs(c.delay_ms - c.held_delay_ms) : 0.0f;
    }
};

// Virtual time in microseconds, read by the engines through their clock.
std::atomic<std::int64_t> g_virtual_us{0};

Clock::time_point virtual_now() {
    return Clock::time_point(std::chrono::microseconds(g_virtual_us.load()));
}

void print_end(const char* name, const End& e) {
    const auto c = e.eng.counters();
    std::printf(
        "  %s: delay %6.2f ms (held %6.2f) corr %+5d ppm fill %2zu | underruns %llu "
        "concealed %llu late %llu dropped %llu compressed %llu ms tx-drop %llu\n",
        name, static_cast<double>(c.delay_ms), static_cast<double>(c.held_delay_ms),
        c.correction_ppm, c.fill, static_cast<unsigned long long>(c.underruns),
        static_cast<unsigned long long>(c.concealed), static_cast<unsigned long long>(c.late),
        static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.compressed_ms),
        static_cast<unsigned long long>(c.tx_dropped));
}

// Steps both ends on their own clocks until `until_us` of virtual time, at `speed` times
// real time. With `lockstep`, as fast as the machine goes instead: after each block the
// harness waits (100 ms at most) until the other end has received it, so the network adds
// no delay of its own and only the clocks differ. `each_second(t_s)` runs once per virtual
// second.
template <class F>
void run(End& a, End& b, double from_us, double until_us, double speed, bool lockstep,
         F each_second) {
    const auto real0 = Clock::now();
    double next_second = std::ceil(from_us / 1e6) * 1e6;
    while (std::min(a.next_us, b.next_us) < until_us) {
        End& e = a.next_us <= b.next_us ? a : b;
        End& other = &e == &a ? b : a;
        const double t = e.next_us;
        if (!lockstep) {
            std::this_thread::sleep_until(
                real0 +
                std::chrono::microseconds(static_cast<std::int64_t>((t - from_us) / speed)));
        }
        g_virtual_us.store(static_cast<std::int64_t>(t));
        // Packets reach the other end's buffer only at its next output block: its count of
        // packets received is what shows one arrived.
        const std::uint64_t before = other.eng.counters().received;
        e.step();
        if (lockstep) {
            const auto limit = Clock::now() + 100ms;
            while (other.eng.counters().received <= before && Clock::now() < limit)
                std::this_thread::sleep_for(20us);
        }
        if (t >= next_second) {
            each_second(t / 1e6);
            next_second += 1e6;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const double v = std::atof(argv[i + 1]);
        if (k == "--minutes")
            o.minutes = v;
        else if (k == "--skew-ppm")
            o.skew_ppm = v;
        else if (k == "--speed")
            o.speed = v;
        else if (k == "--stall-s")
            o.stall_s = v;
        else if (k == "--after-s")
            o.after_s = v;
        else if (k == "--report-s")
            o.report_s = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }

    vn::test::RelayProcess relay;
    End a, b;
    a.hz = 440;
    b.hz = 550;
    // A runs fast and B slow by half the skew each: A's audio piles up at B, B's runs short
    // at A.
    a.period_us = 20000.0 / (1 + o.skew_ppm * 0.5e-6);
    b.period_us = 20000.0 / (1 - o.skew_ppm * 0.5e-6);
    // A plays B's slow audio on its fast clock: it must play slower (negative), B faster.
    a.expect_ppm = -o.skew_ppm;
    b.expect_ppm = o.skew_ppm;
    for (End* e : {&a, &b}) {
        e->eng.set_jbuf(std::make_shared<vn::JitterBuffer>(vn::JITTER_TARGET_MS));
        e->eng.set_clock(virtual_now);
    }
    a.eng.start("127.0.0.1", relay.port(), "soak", vn::ROLE_STUDIO, vn::DEFAULT_BITRATE,
                std::nullopt, std::nullopt);
    b.eng.start("127.0.0.1", relay.port(), "soak", vn::ROLE_REMOTO, vn::DEFAULT_BITRATE,
                std::nullopt, std::nullopt);
    const auto deadline = Clock::now() + 10s;
    while (!(a.eng.connected && b.eng.connected) && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (!(a.eng.connected && b.eng.connected)) {
        std::fprintf(stderr, "the ends did not pair\n%s", relay.log().c_str());
        return 1;
    }
    std::printf(
        "codec %s, jitter target %d ms, skew %.0f ppm (A fast, B slow), %.0f min at "
        "%.0fx\n",
        a.eng.codec_name().c_str(), vn::JITTER_TARGET_MS, o.skew_ppm, o.minutes, o.speed);

    // Phase 1: the clocks apart.
    const long rss0 = rss_kib(0), relay0 = rss_kib(relay.pid());
    const double settle_s = 5;
    const double end_us = o.minutes * 60e6;
    const auto real0 = Clock::now();
    run(a, b, 0, end_us, o.speed, o.speed <= 0, [&](double t) {
        if (t >= settle_s) {
            a.worst = std::max(a.worst, a.off());
            b.worst = std::max(b.worst, b.off());
        }
        if (t >= 10) {
            for (End* e : {&a, &b}) {
                const double d = e->eng.counters().correction_ppm - e->expect_ppm;
                e->worst_pitch = std::max(e->worst_pitch, static_cast<int>(std::lround(std::abs(d))));
            }
        }
        const auto ti = static_cast<long>(std::lround(t));
        if (ti % static_cast<long>(o.report_s) == 0 || ti <= 3) {
            std::printf("t=%5lds  rss %ld KiB, relay %ld KiB\n", ti, rss_kib(0),
                        rss_kib(relay.pid()));
            print_end("A (receives the slow end)", a);
            print_end("B (receives the fast end)", b);
            std::fflush(stdout);
        }
    });
    const double real_s = std::chrono::duration<double>(Clock::now() - real0).count();
    const auto ca = a.eng.counters(), cb = b.eng.counters();
    std::printf(
        "phase 1: %.0f min of link in %.0f s; worst |delay - held| after %.0f s: A %.2f "
        "ms, B %.2f ms; underruns A %llu B %llu; concealed A %llu B %llu\n",
        o.minutes, real_s, settle_s, static_cast<double>(a.worst), static_cast<double>(b.worst),
        static_cast<unsigned long long>(ca.underruns),
        static_cast<unsigned long long>(cb.underruns),
        static_cast<unsigned long long>(ca.concealed),
        static_cast<unsigned long long>(cb.concealed));
    std::printf("pitch: worst |correction - clock difference| after 10 s: A %d ppm (of %+.0f), "
                "B %d ppm (of %+.0f)\n",
                a.worst_pitch, a.expect_ppm, b.worst_pitch, b.expect_ppm);
    std::printf("memory: harness %ld -> %ld KiB, relay %ld -> %ld KiB\n", rss0, rss_kib(0), relay0,
                rss_kib(relay.pid()));

    // Phase 2: in real time, the relay stops for stall_s.
    const long rss1 = rss_kib(0);
    const double t0 = std::max(a.next_us, b.next_us);
    a.next_us = b.next_us = t0;
    const double stall_at = t0 + 10e6, resume_at = stall_at + o.stall_s * 1e6;
    bool stopped = false, resumed = false;
    double last_off_a = -1, last_off_b = -1;  // last second either was more than 20 ms off
    run(a, b, t0, resume_at + o.after_s * 1e6, 1.0, false, [&](double t) {
        if (!stopped && t * 1e6 >= stall_at) {
            ::kill(relay.pid(), SIGSTOP);
            stopped = true;
            std::printf("t=%.0fs relay stopped\n", t);
        }
        if (stopped && !resumed && t * 1e6 >= resume_at) {
            ::kill(relay.pid(), SIGCONT);
            resumed = true;
            std::printf("t=%.0fs relay continues\n", t);
        }
        if (resumed) {
            if (a.off() > 20) last_off_a = t - resume_at / 1e6;
            if (b.off() > 20) last_off_b = t - resume_at / 1e6;
        }
        const auto ti = static_cast<long>(std::lround(t - t0 / 1e6));
        if (stopped && (ti % 5 == 0 || !resumed)) {
            std::printf("t=+%lds (state A %s, B %s)\n", ti, vn::link_state_name(a.eng.state()),
                        vn::link_state_name(b.eng.state()));
            print_end("A", a);
            print_end("B", b);
            std::fflush(stdout);
        }
    });
    ::kill(relay.pid(), SIGCONT);
    std::printf(
        "phase 2: after a %.0f s stall the delay is within 20 ms of the held delay "
        "from %.0f s (A) and %.0f s (B) after the relay continued (0: never off)\n",
        o.stall_s, std::max(0.0, last_off_a + 1), std::max(0.0, last_off_b + 1));
    std::printf("memory: harness %ld -> %ld KiB\n", rss1, rss_kib(0));
    print_end("A", a);
    print_end("B", b);
    a.eng.stop();
    b.eng.stop();
    return 0;
}
