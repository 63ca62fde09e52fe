// Two engines in real time through the relay, the relay → remote direction squeezed to
// 64 kbit/s behind 2 s of path buffer (a cellular downlink): the studio's socket to the relay
// never backs up, so only the remote's reports (or the relay's) can tell the studio to step
// down. The remote must keep hearing the studio about as late as on the clean path, and a CUE
// must overtake the queued audio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "link/audio_engine.h"
#include "support/click_tone.h"
#include "support/impairment_proxy.h"
#include "support/relay_process.h"
#include "support/stepped_audio_backend.h"
#include "support/wait.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The delays mean something only at full speed: a sanitizer slows every thread several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(EngineNarrowPath, ASqueezedDownlinkBehindADeepBufferIsReportedAndTheStudioStepsDown) {
    test::RelayProcess relay;
    // The remote connects through the proxy; "back to the client" is the relay → remote way.
    test::ImpairmentProxy proxy(relay.port(), /*uplink=*/true);

    auto dev_studio = std::make_shared<SteppedAudioBackend>();
    auto dev_remote = std::make_shared<SteppedAudioBackend>();
    AudioEngine studio(dev_studio), remote(dev_remote);
    for (AudioEngine* e : {&studio, &remote}) e->set_jbuf(std::make_shared<JitterBuffer>(80));
    std::atomic<Clock::rep> cue_at{0};
    remote.on_cue = [&](bool on) {
        if (on) cue_at.store(Clock::now().time_since_epoch().count());
    };
    if (const char* log = std::getenv("VN_NARROW_LOG")) studio.set_log_file(log);
    studio.start("127.0.0.1", relay.port(), "narrow", ROLE_STUDIO, 128, std::nullopt, std::nullopt);
    remote.start("127.0.0.1", proxy.port(), "narrow", ROLE_REMOTO, 128, std::nullopt, std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return studio.connected && remote.connected; }))
        << "the ends never paired";

    test::Tone tone;
    test::Listener hears;
    hears.from = &tone;
    dev_studio->start_realtime([&](std::uint64_t n, Frame& in) { tone.fill(n, in); },
                               [](std::uint64_t, const Frame&, bool) {});
    dev_remote->start_realtime([](std::uint64_t, Frame& in) { in.fill(0); },
                               [&](std::uint64_t, const Frame& out, bool) { hears.play(out); });

    test::ToneStats clean, squeezed, calm;
    std::this_thread::sleep_for(4s);  // warm-up: the buffers fill, the first clicks come
    hears.begin(&clean);
    std::this_thread::sleep_for(6s);
    clean = hears.end();

    test::Impairment squeeze;
    squeeze.kind = test::Impairment::Kind::Squeeze;
    squeeze.squeeze_kbps = 64;
    squeeze.path_buffer_ms = 2000;
    hears.begin(&squeezed);
    proxy.set(/*toward_target=*/false, squeeze);
    const auto squeeze_from = Clock::now();
    // The least rate sent and why it came down, looked at as the console does; the CUE 5 s in.
    int least_kbps = 1000;
    RateWhy why_least = RateWhy::Chosen;
    bool far_reports = false;
    Clock::time_point cue_sent{};
    while (Clock::now() < squeeze_from + 15s) {
        const LinkCounters c = studio.counters();
        far_reports = far_reports || c.far_reports;
        if (c.send_bitrate_kbps > 0 && c.send_bitrate_kbps < least_kbps) {
            least_kbps = c.send_bitrate_kbps;
            why_least = c.rate_why;
        }
        if (cue_sent == Clock::time_point{} && Clock::now() >= squeeze_from + 5s) {
            cue_sent = Clock::now();
            studio.send_cue(true);
        }
        std::this_thread::sleep_for(20ms);
    }
    const bool cue_came = test::wait_until([&] { return cue_at.load() != 0; }, 10s);
    squeezed = hears.end();
    proxy.set(false, test::Impairment{});

    hears.begin(&calm);
    std::this_thread::sleep_for(10s);
    hears.settle();
    std::this_thread::sleep_for(5s);
    calm = hears.end();
    dev_studio->stop_realtime();
    dev_remote->stop_realtime();
    studio.stop();
    remote.stop();

    // What the studio learnt, and from whom: its own socket never filled.
    EXPECT_TRUE(far_reports) << "the remote's reports never reached the studio";
    EXPECT_TRUE(why_least == RateWhy::FarQueue || why_least == RateWhy::RelayDropped)
        << rate_why_name(why_least);
    EXPECT_LE(least_kbps, 48) << "64 kbit/s carries no more than that and its overhead";
    ASSERT_TRUE(cue_came) << "the CUE never reached the remote";
    const double cue_ms = std::chrono::duration<double, std::milli>(
                              Clock::time_point(Clock::duration(cue_at.load())) - cue_sent)
                              .count();
    ASSERT_FALSE(clean.delays.empty());
    const double clean_ms = median(clean.delays);
    const double worst = squeezed.delays.empty()
                             ? NAN
                             : *std::max_element(squeezed.delays.begin(), squeezed.delays.end());
    std::printf("clean %.0f ms; squeezed: worst %.0f ms, %d of %d windows silent, least %d kbit/s "
                "(%s); CUE after %.0f ms; 10-15 s after: last %.0f ms\n",
                clean_ms, worst, squeezed.dropouts, squeezed.windows, least_kbps,
                rate_why_name(why_least), cue_ms,
                calm.delays_after.empty() ? NAN : calm.delays_after.back());
    if (!kTimed) GTEST_SKIP() << "delays checked in the build without a sanitizer";

    EXPECT_LT(cue_ms, 500.0) << "the CUE waited behind queued audio";
    ASSERT_FALSE(squeezed.delays.empty()) << "no click heard during the squeeze";
    EXPECT_LT(worst, clean_ms + 1000.0) << "the remote fell seconds behind";
    EXPECT_LT(squeezed.dropouts, squeezed.windows / 20) << "over 5 % of the squeeze silent";
    ASSERT_FALSE(calm.delays_after.empty());
    EXPECT_LT(calm.delays_after.back(), clean_ms + 50.0) << "still behind 15 s after the squeeze";
}

}  // namespace
}  // namespace vn
