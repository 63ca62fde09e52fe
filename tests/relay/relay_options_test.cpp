// Command-line parsing of the relay program: accepted forms and refused values.
#include "relay/relay_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn {
namespace {

// Feeds an argument list straight to the parser, with no program name in front, so the tests check
// the returned options or the thrown error without starting a relay.
RelayOptions parse(std::vector<std::string_view> args) {
    return parse_relay_options(args);
}

TEST(RelayOptions, DefaultsAreThoseOfAPublicService) {
    const RelayOptions o = parse({});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.config.port, 7400);
    // The wildcard address accepts IPv4 clients on every interface, where a loopback default would
    // reach only the same machine.
    EXPECT_EQ(o.config.bind_address, "0.0.0.0");
    EXPECT_EQ(o.config.idle_timeout, std::chrono::seconds(30));
    EXPECT_EQ(o.config.join_timeout, std::chrono::seconds(10));
}

TEST(RelayOptions, ReadsEveryOptionInBothForms) {
    // Mixes "--name value" with "--name=value", and puts -h last to show that asking for help
    // keeps the values read before it. Zero is valid for --port and --send-buffer, unlike the
    // limits refused below.
    const RelayOptions o = parse({"--port", "0", "--bind=::1", "--max-connections", "10",
                                  "--max-rooms=5", "--idle-timeout", "2.5s", "--join-timeout=200ms",
                                  "--queue-audio-packets", "7", "--queue-audio-bytes=9000",
                                  "--queue-control-bytes", "3000", "--send-buffer=0", "-h"});
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.config.port, 0);
    EXPECT_EQ(o.config.bind_address, "::1");
    EXPECT_EQ(o.config.max_connections, 10u);
    EXPECT_EQ(o.config.max_rooms, 5u);
    EXPECT_EQ(o.config.idle_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(o.config.join_timeout, std::chrono::milliseconds(200));
    EXPECT_EQ(o.config.queue_audio_packets, 7u);
    EXPECT_EQ(o.config.queue_audio_bytes, 9000u);
    EXPECT_EQ(o.config.queue_control_bytes, 3000u);
    EXPECT_EQ(o.config.send_buffer, 0u);
}

TEST(RelayOptions, TimesTakeSecondsOrMilliseconds) {
    const struct {
        const char* text;
        // A bare number counts as seconds, so "0.2" gives 0.2 * 1000 = 200 ms.
        long long ms;
    } cases[] = {{"30", 30000}, {"30s", 30000}, {"0.2", 200}, {"200ms", 200}, {"1ms", 1}};
    // count() drops the unit, so these numbers match only while idle_timeout is held in
    // milliseconds.
    for (const auto& c : cases)
        EXPECT_EQ(parse({"--idle-timeout", c.text}).config.idle_timeout.count(), c.ms) << c.text;
}

TEST(RelayOptions, RefusesBadInput) {
    // Covers both sides of the limits: 65536 is one more than 16 bits hold, and 0.1ms is less than
    // one whole millisecond.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "80x"},
        {"--port"},
        {"--port="},
        {"--max-rooms", "0"},
        {"--max-connections", "0"},
        {"--idle-timeout", "0"},
        {"--idle-timeout", "-3s"},
        {"--join-timeout", "5m"},
        {"--join-timeout", "ms"},
        {"--join-timeout", "0.1ms"},
        {"--bind", ""},
        {"--queue-audio-packets", "0"},
        {"--verbose"},
        {"stray"},
    };
    for (const auto& args : cases) {
        // Names the failing arguments, since one assertion serves every case.
        std::string joined;
        for (auto a : args)
            joined += std::string(a) + " ";
        EXPECT_THROW(parse(args), RelayOptionError) << joined;
    }
}

}  // namespace
}  // namespace vn
