// Command-line parsing of the relay program: accepted forms and refused values.
#include "relay/server/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "link/protocol.h"
#include "relay/core/room_seats.h"

namespace vn {
namespace {

// Checks how the relay's command-line words become a RelayOptions, and that the option table, the
// parser and the help text agree with each other. Most tests hand parse a list of words and read
// the fields back, or expect a RelayOptionError. The later ones loop over relay_option_table, so a
// new row is exercised without a new test as long as sample_value knows its kind of argument. The
// rooms file that loop needs is written to the temporary directory first and removed after the
// last row.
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
    // The TLS ports have defaults even though no certificate is set by default.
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
    // The number 0 and the word "any" are separate requests: 0 stores port 0 and leaves
    // http_any_port false, while "any" sets that flag.
    EXPECT_EQ(parse({"--http-port", "0"}).config.http_port, 0);
    EXPECT_FALSE(parse({"--http-port", "0"}).config.http_any_port);
    EXPECT_TRUE(parse({"--http-port", "any"}).config.http_any_port);
}

TEST(RelayOptions, ReadsTheTlsTokenAndPerAddressOptions) {
    // The certificate and the key are both given because either one alone is refused, as the loop
    // at the end of this test shows.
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
    // The field behind --max-guesses is guess_burst.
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
    // Expected keys are built from upper-case codes while the list below mixes cases, so the sets
    // are equal only if the reader folds case before encoding.
    const auto key = [](std::string_view code) { return pack_room(encode_room(code)); };
    // Traced by line: a comment, " radio1" with a CR to strip, a blank line, "ab" with a tab, a
    // line of spaces, a commented-out code, and "Studio" with no final newline. That leaves three
    // rooms.
    const auto rooms = parse_room_list("# morning show\r\n radio1\r\n\nab\t\n   \n#RADIO2\nStudio");
    EXPECT_EQ(rooms, (std::unordered_set<std::uint64_t>{key("RADIO1"), key("AB"), key("STUDIO")}));

    // A code the console could never join by must not pass unnoticed.
    for (const char* bad : {"radio12\n", "ok\nstudio7b\n", "caff\xc3\xa8\n"})
        EXPECT_THROW(parse_room_list(bad), RelayOptionError) << bad;
    // A rooms file that cannot be read is an error at parse time, not an empty list.
    EXPECT_THROW(parse({"--rooms", "/nonexistent/rooms.txt"}), RelayOptionError);
}

TEST(RelayOptions, ReadsEveryOptionInBothForms) {
    // The two forms alternate from one option to the next, so each appears here in one of them.
    // EveryOptionOfTheTableParsesByItsKind tries both forms on every option that takes a value.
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
    // Fractions of a second are kept as milliseconds: 2.5 s becomes 2500 ms.
    EXPECT_EQ(o.config.idle_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(o.config.join_timeout, std::chrono::milliseconds(200));
    EXPECT_EQ(o.config.queue_audio_packets, 7u);
    EXPECT_EQ(o.config.queue_audio_bytes, 9000u);
    EXPECT_EQ(o.config.queue_control_bytes, 3000u);
    // Zero is a valid send buffer, unlike the counts that RefusesBadInput rejects at 0.
    EXPECT_EQ(o.config.send_buffer, 0u);
    EXPECT_EQ(o.config.threads, 3u);
    EXPECT_TRUE(o.config.proxy_protocol);
    EXPECT_EQ(o.config.node, "edge-1.eu");
    // Without the option, one event loop per core.
    EXPECT_EQ(parse({}).config.threads, 0u);
}

TEST(RelayOptions, TimesTakeSecondsOrMilliseconds) {
    // A number without a unit is in seconds, so "0.2" gives 200. The raw count() is compared,
    // which ties the test to idle_timeout being stored in milliseconds.
    const struct {
        const char* text;
        long long ms;
    } cases[] = {{"30", 30000}, {"30s", 30000}, {"0.2", 200}, {"200ms", 200}, {"1ms", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(parse({"--idle-timeout", c.text}).config.idle_timeout.count(), c.ms) << c.text;
}

TEST(RelayOptions, RefusesBadInput) {
    // Several cases sit just past a limit: 65536 is one more than a 16-bit port can hold, and
    // 67108865 is 64 MiB plus one byte. "--threads 0" is refused although 0 is the stored default,
    // so that default is reached only by leaving the option out. "5m" has a unit that is not
    // taken, "ms" has no number, and "0.1ms" is less than one whole millisecond.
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

// A valid value for each kind of argument the table names.
std::string sample_value(std::string_view argument, const std::string& rooms_file) {
    // The sample has to suit each option of the kind, whatever its range: 1 is valid as a port, a
    // count or a number of threads.
    if (argument == "N") return "1";
    if (argument == "T") return "5s";
    if (argument == "ADDR") return "::1";
    if (argument == "NAME") return "edge-1";
    if (argument == "FILE") return rooms_file;  // a rooms file is a fine certificate path too
    // A new kind of argument in the table fails the test here until it is given a sample.
    ADD_FAILURE() << "no sample for an argument " << argument;
    return "";
}

// The table is what the parser dispatches on: each option must reach a reader of its kind, in
// both forms, and refuse what that kind refuses with a message that names the option.
TEST(RelayOptions, EveryOptionOfTheTableParsesByItsKind) {
    // The process id keeps test processes that run at the same time from writing or removing each
    // other's file.
    const std::string rooms_file =
        ::testing::TempDir() + "vn-options-rooms-" + std::to_string(::getpid()) + ".txt";
    // The stream is a temporary, closed at the end of this statement, so the line is on disk
    // before a parse opens the file. It holds a valid code because a bad one would make --rooms
    // throw.
    std::ofstream(rooms_file) << "RADIO1\n";
    const auto table = relay_option_table();
    // Without a minimum size, an empty table would skip the loop and pass.
    ASSERT_GE(table.size(), 30u);
    for (const RelayOptionInfo& o : table) {
        SCOPED_TRACE(std::string(o.name));
        const std::string name(o.name);
        // The certificate and its key go together.
        std::vector<std::string> partner;
        if (name == "--tls-cert") partner = {"--tls-key", "k.pem"};
        if (name == "--tls-key") partner = {"--tls-cert", "c.pem"};
        // The partner goes after the option under test, and words is a copy, so the caller's list
        // stays as it was.
        auto with_partner = [&](std::vector<std::string> words) {
            words.insert(words.end(), partner.begin(), partner.end());
            return words;
        };
        // The views borrow from words, which must stay alive until the parse returns.
        auto parse_words = [](const std::vector<std::string>& words) {
            const std::vector<std::string_view> args(words.begin(), words.end());
            return parse_relay_options(args);
        };
        // Turns an acceptance into the text "(accepted)", so that one comparison covers both a
        // missing refusal and a wrong message.
        auto refused_message = [&](const std::vector<std::string>& words) -> std::string {
            try {
                parse_words(words);
            } catch (const RelayOptionError& e) {
                return e.what();
            }
            return "(accepted)";
        };
        // An empty argument in the table marks a switch: it stands alone and refuses any "=value".
        if (o.argument.empty()) {
            EXPECT_NO_THROW(parse_words({name}));
            EXPECT_EQ(refused_message({name + "=yes"}), name + " takes no value");
            continue;
        }
        const std::string value = sample_value(o.argument, rooms_file);
        EXPECT_NO_THROW(parse_words(with_partner({name, value})));
        EXPECT_NO_THROW(parse_words(with_partner({name + "=" + value})));
        // No partner is added here: the option has to be the last word, with nothing after it to
        // take as a value.
        EXPECT_EQ(refused_message({name}), name + ": missing value");
        // Kinds other than N and T are tried with an empty value, as in "--bind=".
        const std::string bad = o.argument == "N" ? "x" : o.argument == "T" ? "5m" : "";
        const std::string message = refused_message(with_partner({name + "=" + bad}));
        EXPECT_TRUE(message.starts_with(name)) << message;
    }
    std::remove(rooms_file.c_str());
}

// Each option's block of the help: its own line and the lines that go on from it.
std::string help_block(const std::string& usage, const RelayOptionInfo& o) {
    std::string head = "  ";
    if (o.name == "--help") head += "-h, ";
    head += std::string(o.name);
    if (!o.argument.empty()) head += " " + std::string(o.argument);
    std::istringstream in(usage);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (inside && line.starts_with(std::string(27, ' '))) {
            // Cutting at 26 of the 27 spaces leaves one as a word gap, so a "(default 10s)"
            // wrapped between its two words is still found.
            block += line.substr(26);
            continue;
        }
        // The added space ends the match at a word boundary, so a switch is not confused with a
        // longer name that begins the same way.
        inside = line.starts_with(head + " ");
        if (inside) block = line;
    }
    return block;
}

TEST(RelayOptions, HelpGivesEveryOptionWithItsDefaultInEightyColumns) {
    const std::string usage = relay_usage("velmora-relay");
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);)
        EXPECT_LE(line.size(), 80u) << line;
    for (const RelayOptionInfo& o : relay_option_table()) {
        const std::string block = help_block(usage, o);
        ASSERT_FALSE(block.empty()) << o.name << " is not in\n" << usage;
        // The search text has no closing parenthesis, so the help may say more after the value.
        // Rows with "none", "off" or an empty default need no such note.
        if (o.default_value != "none" && o.default_value != "off" && !o.default_value.empty()) {
            EXPECT_NE(block.find("(default " + o.default_value), std::string::npos) << block;
        }
    }
    // Defaults come from the settings themselves, not from a copy.
    const RelayConfig d;
    // help_block reads only the name and the argument, so the default can be left empty in this
    // hand-made row.
    EXPECT_NE(help_block(usage, {"--queue-audio-bytes", "N", ""})
                  .find("(default " + std::to_string(d.queue_audio_bytes) + ")"),
              std::string::npos);
    EXPECT_NE(help_block(usage, {"--join-timeout", "T", ""}).find("(default 10s)"),
              std::string::npos);
}

}  // namespace
}  // namespace vn
