// PortAudio for real: the engine's monitor and a link on the devices of a JACK server with
// the dummy driver (the test script starts one and sets VN_REQUIRE_JACK=1).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "link/audio_engine.h"
#include "link/portaudio_backend.h"
#include "support/relay_process.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct JackDevices {
    int in = -1;
    int out = -1;
};

std::optional<JackDevices> find_jack(PortAudioBackend& pa) {
    int api = -1;
    for (const HostApiInfo& h : pa.host_apis()) {
        if (h.name.find("JACK") != std::string::npos) api = h.index;
    }
    if (api < 0) return std::nullopt;
    JackDevices d;
    for (const DeviceInfo& dev : pa.devices()) {
        if (dev.host_api != api) continue;
        if (d.in < 0 && dev.max_input_channels >= CH) d.in = dev.index;
        if (d.out < 0 && dev.max_output_channels >= CH) d.out = dev.index;
    }
    if (d.in < 0 || d.out < 0) return std::nullopt;
    return d;
}

// Seconds that the next `blocks` input and output callbacks take, or nothing when they
// do not all come within the bound.
std::optional<double> time_blocks(const PortAudioBackend& pa, std::uint64_t blocks) {
    const auto in0 = pa.input_callbacks();
    const auto out0 = pa.output_callbacks();
    const auto t0 = Clock::now();
    const auto limit = t0 + 10s;
    while (pa.input_callbacks() < in0 + blocks || pa.output_callbacks() < out0 + blocks) {
        if (Clock::now() > limit) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void expect_fifty_per_second(const PortAudioBackend& pa) {
    // Let the streams settle, then time 50 blocks: one second at 50 blocks a second.
    ASSERT_TRUE(time_blocks(pa, 5)) << "the callbacks do not run";
    const auto secs = time_blocks(pa, 50);
    ASSERT_TRUE(secs) << "fewer than 50 blocks in 10 s";
    EXPECT_GT(*secs, 0.7);
    EXPECT_LT(*secs, 1.5);
}

TEST(PortAudioJack, MonitorAndLinkRunInRealTimeAndLeaveNoStreamOpen) {
    auto pa = std::make_shared<PortAudioBackend>();
    ASSERT_EQ(pa->init_error(), "");
    const char* req = std::getenv("VN_REQUIRE_JACK");
    const auto jack = find_jack(*pa);
    if (!jack) {
        if (req && std::string(req) == "1") {
            FAIL() << "VN_REQUIRE_JACK=1 but PortAudio sees no JACK device with " << CH
                   << " input and output channels (is jackd running, JACK_DEFAULT_SERVER set?)";
        }
        GTEST_SKIP() << "no JACK server";
    }
    EXPECT_FALSE(pa->devices().empty());

    AudioEngine eng(pa);
    eng.start_monitor(jack->in, jack->out);
    EXPECT_EQ(pa->open_streams(), 2);
    expect_fifty_per_second(*pa);
    eng.stop_monitor();
    EXPECT_EQ(pa->open_streams(), 0);

    test::RelayProcess relay;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("link " + std::to_string(round));
        eng.start("127.0.0.1", relay.port(), "jack", ROLE_STUDIO, DEFAULT_BITRATE, jack->in,
                  jack->out);
        EXPECT_TRUE(eng.running);
        EXPECT_EQ(pa->open_streams(), 2);
        expect_fifty_per_second(*pa);
        eng.stop();
        EXPECT_EQ(pa->open_streams(), 0);
    }

    // An index that is not a device fails the start and leaves nothing open.
    EXPECT_THROW(
        eng.start("127.0.0.1", relay.port(), "jack", ROLE_STUDIO, DEFAULT_BITRATE, 9999, jack->out),
        StartError);
    EXPECT_FALSE(eng.running);
    EXPECT_EQ(pa->open_streams(), 0);
}

}  // namespace
}  // namespace vn
