// The device callbacks never allocate, free, lock a mutex or yield: every such call made on a
// callback's thread while it runs is counted, through a link with everything the console does
// to a running engine (buffer and sink swaps, reception toggled, drift control with
// time-scale changes, concealment of late audio).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "link/audio_engine.h"
#include "support/relay_process.h"
#include "support/stepped_audio_backend.h"
#include "support/wait.h"

namespace {

thread_local bool t_in_callback = false;
std::atomic<int> g_violations{0};

void note() {
    if (t_in_callback) g_violations.fetch_add(1, std::memory_order_relaxed);
}

using LockFn = int (*)(pthread_mutex_t*);
using YieldFn = int (*)();
// Looked up before main, never on a callback's thread.
const LockFn g_real_lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
const YieldFn g_real_yield = reinterpret_cast<YieldFn>(dlsym(RTLD_NEXT, "sched_yield"));

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    note();
    return g_real_lock(m);
}

extern "C" int sched_yield() {
    note();
    return g_real_yield ? g_real_yield() : 0;
}

void* operator new(std::size_t n) {
    note();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    note();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    note();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    note();
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
    if (p) note();
    std::free(p);
}
void operator delete[](void* p) noexcept {
    if (p) note();
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    if (p) note();
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    if (p) note();
    std::free(p);
}

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::wait_until;

struct CallbackScope {
    CallbackScope() { t_in_callback = true; }
    ~CallbackScope() { t_in_callback = false; }
};

// The stepped devices, with every callback run inside a CallbackScope.
class WatchedBackend : public AudioBackend {
  public:
    std::shared_ptr<SteppedAudioBackend> dev = std::make_shared<SteppedAudioBackend>();

    std::unique_ptr<AudioStream> open_input(std::optional<int> d, InputCallback cb) override {
        return dev->open_input(d, [cb = std::move(cb)](const std::int16_t* in, unsigned long n) {
            CallbackScope s;
            cb(in, n);
        });
    }
    std::unique_ptr<AudioStream> open_output(std::optional<int> d, OutputCallback cb) override {
        return dev->open_output(d, [cb = std::move(cb)](std::int16_t* out, unsigned long n) {
            CallbackScope s;
            cb(out, n);
        });
    }
    std::vector<DeviceInfo> devices() override { return dev->devices(); }
    std::vector<HostApiInfo> host_apis() override { return dev->host_apis(); }
    std::optional<int> default_input() override { return dev->default_input(); }
    std::optional<int> default_output() override { return dev->default_output(); }
};

// A stream sink that keeps nothing: the real one is a lock-free ring of its own.
class CountingSink : public FrameSink {
  public:
    void push_pcm(const Frame&) override { frames.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> frames{0};
};

Frame sine_block(std::uint32_t k) {
    Frame f{};
    for (int i = 0; i < FRAME_SAMP; ++i) {
        const double t = static_cast<double>(k * FRAME_SAMP + static_cast<std::uint32_t>(i)) / SR;
        const auto v = static_cast<std::int16_t>(std::lround(9000.0 * std::sin(2 * std::numbers::pi * 330.0 * t)));
        f[static_cast<std::size_t>(i) * 2] = v;
        f[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    return f;
}

// Each hook, called on a callback's thread, is counted; off it, it is not. (Under TSan the
// sanitizer's own allocator and lock interceptors take the calls, so the link test below
// proves the point in the other builds.)
TEST(RealtimeCallbacks, TheHookSeesWhatItLooksFor) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "TSan interposes allocation and locks itself";
#endif
    const auto counted = [](const auto& action) {
        g_violations = 0;
        {
            CallbackScope s;
            action();
        }
        const int n = g_violations.exchange(0);
        action();  // off a callback's thread: not counted
        EXPECT_EQ(g_violations.exchange(0), 0);
        return n;
    };
    EXPECT_EQ(counted([] { delete new int(3); }), 2) << "allocation and free";
    EXPECT_EQ(counted([] {
                  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
                  pthread_mutex_lock(&m);
                  pthread_mutex_unlock(&m);
              }),
              1)
        << "a mutex";
    EXPECT_EQ(counted([] { std::this_thread::yield(); }), 1) << "a yield";
}

TEST(RealtimeCallbacks, NeitherCallbackAllocatesLocksOrYieldsThroughALink) {
    test::RelayProcess relay;
    auto wa = std::make_shared<WatchedBackend>();
    auto wb = std::make_shared<WatchedBackend>();
    AudioEngine a(wa), b(wb);
    a.set_drift_control(true);
    b.set_drift_control(true);
    a.set_jbuf(std::make_shared<JitterBuffer>(40));
    b.set_jbuf(std::make_shared<JitterBuffer>(40));
    auto sink = std::make_shared<CountingSink>();
    b.set_stream_server(sink);
    a.start("127.0.0.1", relay.port(), "rt1", ROLE_STUDIO, DEFAULT_BITRATE, std::nullopt,
            std::nullopt);
    b.start("127.0.0.1", relay.port(), "rt1", ROLE_REMOTO, DEFAULT_BITRATE, std::nullopt,
            std::nullopt);
    ASSERT_TRUE(wait_until([&] { return a.connected && b.connected; })) << relay.log();

    g_violations = 0;
    Frame out{};
    std::uint32_t k = 0;
    float loudest = 0.0f;
    for (int round = 0; round < 600; ++round) {
        // The sender runs ahead in bursts and pauses, so the receiver meets late audio,
        // concealment, refills and time-scale changes.
        const int burst = (round % 40 < 5) ? 0 : (round % 7 == 0 ? 4 : 1);
        for (int i = 0; i < burst; ++i)
            wa->dev->step(sine_block(k++), out);
        if (round % 5 == 0) std::this_thread::sleep_for(2ms);  // let packets through
        wb->dev->step(Frame{}, out);
        loudest = std::max(loudest, block_peak(out));
        if (round % 97 == 50) b.receive_enabled = false;
        if (round % 97 == 60) b.receive_enabled = true;
        if (round % 70 == 35) b.set_jbuf(std::make_shared<JitterBuffer>(round % 140 ? 60 : 40));
        if (round % 30 == 15)
            b.set_stream_server(round % 60 ? nullptr : std::make_shared<CountingSink>());
    }
    a.stop();
    b.stop();
    EXPECT_EQ(g_violations.load(), 0)
        << "a device callback allocated, freed, locked a mutex or yielded";
    EXPECT_GT(b.counters().received, 300u) << "the fixture carried too little audio";
    EXPECT_GT(loudest, 0.1f) << "the receiver never played the tone";
    EXPECT_GT(b.counters().concealed, 0u) << "the fixture never made the receiver conceal";
}

}  // namespace
}  // namespace vn
