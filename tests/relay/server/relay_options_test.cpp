// Command-line parsing of the relay program: accepted forms and refused values.
#include "relay/server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "link/protocol.h"
#include "relay/core/room_seats.h"

namespace vn {
namespace {

RelayOptions parse(std::vector<std::string_view> args) {
    return parse_relay_options(args);
}

TEST(RelayOptions, DefaultsAreThoseOfAPublicService) {
    const RelayOptions o = parse({});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.config.port, 7400);
    EXPECT_EQ(o.config.bind_address, "0.0.0.0");
    EXPECT_EQ(o.config.idle_timeout, std::chrono::seconds(30));
    EXPECT_EQ(o.config.join_timeout, std::chrono::seconds(10));
    EXPECT_EQ(o.config.http_port, 7401);
    // On by default, far above what one station behind a NAT opens.
    EXPECT_GE(o.config.max_per_ip, 64u);
    EXPECT_LE(o.config.max_per_ip, 512u);
    EXPECT_GT(o.config.max_rooms_per_ip, 0u);
    EXPECT_GT(o.config.max_listeners_per_ip, 0u);
    EXPECT_EQ(o.config.tls_port, 7443);
    EXPECT_EQ(o.config.https_port, 7444);
    EXPECT_TRUE(o.config.tls_cert.empty());
    EXPECT_FALSE(o.config.listen_by_code);
    EXPECT_TRUE(o.config.allowed_rooms.empty());
}

TEST(RelayOptions, ReadsTheListeningAndAdmissionOptions) {
    const RelayOptions o =
        parse({"--http-port=8000", "--max-listeners", "20", "--max-listeners-per-room=4",
               "--page-frames", "3", "--max-per-ip", "6", "--version"});
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.config.http_port, 8000);
    EXPECT_FALSE(o.config.http_any_port);
    EXPECT_EQ(o.config.max_listeners, 20u);
    EXPECT_EQ(o.config.max_listeners_per_room, 4u);
    EXPECT_EQ(o.config.page_frames, 3u);
    EXPECT_EQ(o.config.max_per_ip, 6u);
    EXPECT_EQ(parse({"--http-port", "0"}).config.http_port, 0);
    EXPECT_FALSE(parse({"--http-port", "0"}).config.http_any_port);
    EXPECT_TRUE(parse({"--http-port", "any"}).config.http_any_port);
}

TEST(RelayOptions, ReadsTheTlsTokenAndPerAddressOptions) {
    const RelayOptions o = parse({"--tls-cert", "c.pem", "--tls-key=k.pem", "--tls-port", "any",
                                  "--https-port", "0", "--port", "0", "--key-file", "/x/key",
                                  "--listen-by-code", "--max-rooms-per-ip", "3",
                                  "--max-listeners-per-ip=0", "--max-guesses", "7"});
    EXPECT_EQ(o.config.tls_cert, "c.pem");
    EXPECT_EQ(o.config.tls_key, "k.pem");
    EXPECT_TRUE(o.config.tls_any_port);
    EXPECT_EQ(o.config.https_port, 0);
    EXPECT_FALSE(o.config.https_any_port);
    EXPECT_EQ(o.config.port, 0);
    EXPECT_FALSE(o.config.any_port);
    EXPECT_EQ(o.key_file, "/x/key");
    EXPECT_TRUE(o.config.listen_by_code);
    EXPECT_EQ(o.config.max_rooms_per_ip, 3u);
    EXPECT_EQ(o.config.max_listeners_per_ip, 0u);
    EXPECT_EQ(o.config.guess_burst, 7u);
    EXPECT_TRUE(parse({"--port", "any"}).config.any_port);
    for (std::vector<std::string_view> bad : {std::vector<std::string_view>{"--tls-cert", "c.pem"},
                                              {"--tls-key", "k.pem"},
                                              {"--listen-by-code=yes"},
                                              {"--tls-port", "some"},
                                              {"--key-file="}})
        EXPECT_THROW(parse(bad), RelayOptionError) << bad[0];
}

TEST(RelayOptions, RoomListsAreEncodedAsTheConsoleJoins) {
    const auto key = [](std::string_view code) { return pack_room(encode_room(code)); };
    const auto rooms = parse_room_list("# morning show\r\n radio1\r\n\nab\t\n   \n#RADIO2\nStudio");
    EXPECT_EQ(rooms, (std::unordered_set<std::uint64_t>{key("RADIO1"), key("AB"), key("STUDIO")}));

    // A code the console could never join by must not pass unnoticed.
    for (const char* bad : {"radio12\n", "ok\nstudio7b\n", "caff\xc3\xa8\n"})
        EXPECT_THROW(parse_room_list(bad), RelayOptionError) << bad;
    EXPECT_THROW(parse({"--rooms", "/nonexistent/rooms.txt"}), RelayOptionError);
}

TEST(RelayOptions, ReadsEveryOptionInBothForms) {
    const RelayOptions o = parse({"--port", "0", "--bind=::1", "--max-connections", "10",
                                  "--max-rooms=5", "--idle-timeout", "2.5s", "--join-timeout=200ms",
                                  "--queue-audio-packets", "7", "--queue-audio-bytes=9000",
                                  "--queue-control-bytes", "3000", "--send-buffer=0", "--threads",
                                  "3", "--proxy-protocol", "--node=edge-1.eu", "-h"});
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
    EXPECT_EQ(o.config.threads, 3u);
    EXPECT_TRUE(o.config.proxy_protocol);
    EXPECT_EQ(o.config.node, "edge-1.eu");
    // Without the option, one event loop per core.
    EXPECT_EQ(parse({}).config.threads, 0u);
}

TEST(RelayOptions, TimesTakeSecondsOrMilliseconds) {
    const struct {
        const char* text;
        long long ms;
    } cases[] = {{"30", 30000}, {"30s", 30000}, {"0.2", 200}, {"200ms", 200}, {"1ms", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(parse({"--idle-timeout", c.text}).config.idle_timeout.count(), c.ms) << c.text;
}

TEST(RelayOptions, RefusesBadInput) {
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
        {"--http-port", "65536"},
        {"--http-port", "anything"},
        {"--page-frames", "0"},
        {"--page-frames", "51"},
        {"--max-listeners", "0"},
        {"--threads", "0"},
        {"--threads", "257"},
        {"--send-buffer", "67108865"},
        {"--proxy-protocol=yes"},
        {"--node", "edge 1"},
        {"--node="},
        {"--verbose"},
        {"stray"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (auto a : args)
            joined += std::string(a) + " ";
        EXPECT_THROW(parse(args), RelayOptionError) << joined;
    }
}

}  // namespace
}  // namespace vn
