// The real velmora-relay program: a whole link through it, its log, its limits on the command
// line, a clean exit on SIGTERM, and the help and error exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"
#include "relay/server/options.h"
#include "support/relay_process.h"

namespace vn::test {
namespace {

// The status is the raw wait status from pclose, not an exit code, so callers check WIFEXITED
// before they take WEXITSTATUS. If popen fails it stays -1, which WIFEXITED reads as not exited,
// so such a run cannot pass for a clean one.
struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs the binary to its end with output captured; `args` are shell words without quoting.
ProgramRun run_binary(const std::string& args) {
    ProgramRun r;
    // Merging stderr into stdout puts error messages into `out` as well, where the tests look for
    // texts such as "cannot listen".
    const std::string cmd = std::string(VN_RELAY_BIN) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[1024];
    std::size_t n;
    // The pipe is drained to its end before pclose, because a program with more output than the
    // pipe holds would otherwise block and never exit. The loop ends only when the program closes
    // its output, so arguments that leave the relay serving would keep this call waiting.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

TEST(RelayBinary, CarriesAWholeLinkAndLogsEachEventWithoutChatText) {
    RelayProcess relay;
    const RoomCode r = room("radio1");
    TestClient studio(relay.port()), remoto(relay.port());

    ASSERT_TRUE(studio.join(r, ROLE_STUDIO));
    ASSERT_EQ(studio.next_type(), PKT_JOIN_ACK);
    // The studio is still alone in the room here. The packets expected next are JOIN_ACK and
    // PEER_READY for the remoto and PEER_READY for the studio, so a keepalive must bring no reply
    // and must not be kept for the later end.
    ASSERT_TRUE(studio.send(build_keepalive(r)));
    ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
    ASSERT_EQ(remoto.next_type(), PKT_JOIN_ACK);
    ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);

    const std::string secret = "never-in-the-log";
    Bytes chat = packet(PKT_CHAT, r, {2, 'M', 'e'});
    chat.insert(chat.end(), secret.begin(), secret.end());
    const Bytes sent[] = {audio_packet(r, 0, 120), packet(PKT_CUE, r, {1}), chat,
                          audio_packet(r, 1, 120), packet(PKT_CUE, r, {0})};
    // The whole batch is sent before anything is read, and then compared packet by packet, so the
    // relay has to pass on audio, cue and chat in order and byte for byte.
    for (const auto& p : sent)
        ASSERT_TRUE(studio.send(p));
    for (const auto& p : sent)
        EXPECT_EQ(remoto.next(), p);
    for (const auto& p : sent)
        ASSERT_TRUE(remoto.send(p));
    for (const auto& p : sent)
        EXPECT_EQ(studio.next(), p);

    // A BYE ends only the studio's own connection. The remoto keeps its seat, so the second studio
    // is paired at once, and the remoto's next packet is a fresh PEER_READY with nothing before it
    // about the departure.
    ASSERT_TRUE(studio.send(build_bye(r)));
    EXPECT_TRUE(studio.closed_by_relay());
    TestClient studio2(relay.port());
    ASSERT_TRUE(studio2.join(r, ROLE_STUDIO));
    EXPECT_EQ(studio2.next_type(), PKT_JOIN_ACK);
    EXPECT_EQ(studio2.next_type(), PKT_PEER_READY);
    EXPECT_EQ(remoto.next_type(), PKT_PEER_READY);

    remoto.close();
    // This is the last event the test causes. Waiting for it before taking the copy of the log
    // means the searches below run on a log that already holds the earlier events.
    ASSERT_TRUE(relay.wait_for_log("left room 1 as REMOTO"));
    const std::string log = relay.log();
    for (const char* event : {"connected", "joined room 1 as STUDIO", "joined room 1 as REMOTO",
                              "room 1 paired", "left room 1 as STUDIO: BYE"})
        EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
    // The room code is the room's only secret: the log names rooms by number.
    for (const char* secret_text : {secret.c_str(), "RADIO1", "radio1"})
        EXPECT_EQ(log.find(secret_text), std::string::npos) << secret_text << "\n" << log;
}

TEST(RelayBinary, LimitsFromTheCommandLineCloseOffendersAndTheProgramCarriesOn) {
    // The four connections made first fill the limit of 4 exactly. The idle time has to stay well
    // above the join time, because the studio sends nothing while the test waits for the
    // connection that never joins to be closed.
    RelayProcess relay(
        {"--join-timeout", "200ms", "--idle-timeout=400ms", "--max-connections", "4"});
    const RoomCode r = room("live");
    TestClient studio(relay.port()), remoto(relay.port());
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));

    TestClient never_joins(relay.port());
    TestClient bad_length(relay.port());
    // Read as a big-endian length, the bytes give 1 * 65536 + 0 * 256 + 1 = 65537.
    ASSERT_TRUE(bad_length.send_raw(Bytes{0, 1, 0, 1}));  // 65537
    EXPECT_TRUE(bad_length.closed_by_relay());
    EXPECT_TRUE(never_joins.closed_by_relay());
    EXPECT_TRUE(relay.wait_for_log("bad frame length 65537"));
    EXPECT_TRUE(relay.wait_for_log("no JOIN within 200 ms"));

    // A reset end while audio flows to it: the program must not die of SIGPIPE.
    for (std::uint32_t seq = 0; seq < 50; ++seq)
        ASSERT_TRUE(studio.send(audio_packet(r, seq, 300)));
    remoto.reset();
    // Each send is asserted, so the studio's connection must outlive the loss of its peer.
    for (std::uint32_t seq = 50; seq < 300; ++seq)
        ASSERT_TRUE(studio.send(audio_packet(r, seq, 300)));
    ASSERT_TRUE(relay.wait_for_log("as REMOTO"));

    // The studio went on talking; a silent studio is dropped after the idle time.
    EXPECT_TRUE(studio.closed_by_relay(5s));
    EXPECT_TRUE(relay.wait_for_log("silent for 400 ms"));
    // Signal 0 delivers nothing; kill only reports whether the process exists.
    EXPECT_EQ(::kill(relay.pid(), 0), 0) << "relay is gone";

    // Still serving.
    TestClient a(relay.port()), b(relay.port());
    ASSERT_TRUE(a.join(r, ROLE_STUDIO));
    ASSERT_TRUE(b.join(r, ROLE_REMOTO));
    EXPECT_EQ(a.next_type(), PKT_JOIN_ACK);
    // PEER_READY at the first end depends on the second having joined, so it also confirms the
    // second JOIN.
    EXPECT_EQ(a.next_type(), PKT_PEER_READY);
}

TEST(RelayBinary, RoomsFileAndPerAddressLimitFromTheCommandLine) {
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string path =
        ::testing::TempDir() + "vn-relay-rooms-" + std::to_string(::getpid()) + ".txt";
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The list has a comment line and a mixed-case code. The joins below use "radio1" and
        // "RADIO1", so the case of the letters must not matter.
        std::fputs("# tonight\nRadio1\n", f);
        std::fclose(f);
    }
    RelayProcess relay({"--rooms", path, "--max-per-ip", "2"});
    // The file is gone before the first JOIN, so the relay must work from what it read at startup.
    std::remove(path.c_str());
    {
        TestClient listed(relay.port()), other(relay.port());
        ASSERT_TRUE(listed.join(room("radio1"), ROLE_STUDIO));
        EXPECT_EQ(listed.next_type(), PKT_JOIN_ACK);
        ASSERT_TRUE(other.join(room("radio2"), ROLE_STUDIO));
        EXPECT_TRUE(other.closed_by_relay());
        EXPECT_TRUE(relay.wait_for_log("room not in the rooms list"));
        // `other` has gone: `listed` and `third` take this address's two places.
        TestClient third(relay.port()), fourth(relay.port());
        EXPECT_TRUE(fourth.closed_by_relay());
        EXPECT_TRUE(relay.wait_for_log("limit of 2 connections per address reached"));
        ASSERT_TRUE(third.join(room("RADIO1"), ROLE_REMOTO));
        EXPECT_EQ(third.next_type(), PKT_JOIN_ACK);
    }
    const std::string log = relay.log();
    EXPECT_EQ(log.find("RADIO"), std::string::npos) << log;
}

TEST(RelayBinary, SigtermClosesConnectionsAndExitsWithStatusZero) {
    RelayProcess relay;
    TestClient client(relay.port());
    ASSERT_TRUE(client.join(room("bye"), ROLE_STUDIO));
    ASSERT_EQ(client.next_type(), PKT_JOIN_ACK);
    relay.stop();
    EXPECT_TRUE(client.closed_by_relay());
    // WIFEXITED tells a handled SIGTERM from the signal's default action, which would end the
    // process by signal and leave no exit status.
    ASSERT_TRUE(WIFEXITED(relay.wait_status())) << relay.log();
    EXPECT_EQ(WEXITSTATUS(relay.wait_status()), 0);
    EXPECT_NE(relay.log().find("stopping on SIGTERM"), std::string::npos);
}

TEST(RelayBinary, HelpAndBadArguments) {
    const ProgramRun help = run_binary("--help");
    ASSERT_TRUE(WIFEXITED(help.status));
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    // Every option of the table, each at the start of its line.
    for (const RelayOptionInfo& option : relay_option_table())
        EXPECT_TRUE(help.out.find("  " + std::string(option.name) + " ") != std::string::npos ||
                    help.out.find(", " + std::string(option.name) + " ") != std::string::npos)
            << option.name << "\n" << help.out;

    const ProgramRun version = run_binary("--version");
    ASSERT_TRUE(WIFEXITED(version.status));
    EXPECT_EQ(WEXITSTATUS(version.status), 0);
    EXPECT_EQ(version.out, std::string("velmora-relay ") + VN_VERSION + "\n");

    // Each entry must make the program exit by itself with a non-zero status; a crash fails the
    // WIFEXITED check. The cases include values just outside a range, such as port 65536 where
    // 65535 is the highest, an option without its value, a certificate without its key, and files
    // that do not exist.
    for (const char* args :
         {"--port 70000", "--frobnicate", "--idle-timeout", "extra", "--port 0 --bind 999.1.1.1",
          "--tls-cert /nonexistent/cert.pem", "--port 0 --http-port 0 --tls-port any "
          "--tls-cert /nonexistent/cert.pem --tls-key /nonexistent/key.pem",
          "--port 0 --http-port 0 --key-file /nonexistent/dir/key",
          "--http-port 65536", "--http-port some", "--rooms /nonexistent/rooms.txt",
          "--page-frames 0", "--max-per-ip -1"}) {
        const ProgramRun bad = run_binary(args);
        ASSERT_TRUE(WIFEXITED(bad.status)) << args;
        EXPECT_NE(WEXITSTATUS(bad.status), 0) << args << "\n" << bad.out;
    }
}

TEST(RelayBinary, APortInUseIsAnErrorNotASilentRun) {
    RelayProcess first;
    const ProgramRun second = run_binary("--bind 127.0.0.1 --port " + std::to_string(first.port()));
    ASSERT_TRUE(WIFEXITED(second.status));
    EXPECT_EQ(WEXITSTATUS(second.status), 1);
    EXPECT_NE(second.out.find("cannot listen"), std::string::npos) << second.out;
}


TEST(RelayBinary, TheListenKeyFileKeepsListeningUrlsAcrossRestarts) {
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vn-key-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string key = (dir / "listen.key").string();
    std::string tokens[2];
    // The relay is destroyed at the end of each pass, which makes the second pass a restart. The
    // directory starts empty, so the first run has to create the key file and the second has to
    // read it back.
    for (auto& token : tokens) {
        RelayProcess relay({"--key-file", key});
        TestClient end(relay.port());
        ASSERT_TRUE(end.join(room("keep"), ROLE_STUDIO));
        const Bytes ack = end.next();
        ASSERT_EQ(ack.size(), 41u) << "the type byte, the listen token and the guest key";
        token.assign(ack.begin() + 1, ack.end());
        EXPECT_EQ(relay.log().find(token.substr(0, 20)), std::string::npos)
            << "the token reached the log";
        // The 41 bytes are 1 type byte and two parts of 20, so offset 20 in the saved string is
        // where the guest key starts. The parts are searched for separately, since either could be
        // logged without the other.
        EXPECT_EQ(relay.log().find(token.substr(20)), std::string::npos)
            << "the guest key reached the log";
    }
    EXPECT_EQ(tokens[0], tokens[1]);
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must allow only the
    // owner to read and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    {
        // Without a key file, a key of its own for the run, and the log says so.
        RelayProcess relay;
        EXPECT_TRUE(relay.wait_for_log("no key file"));
    }
    std::filesystem::remove_all(dir);
}

TEST(RelayBinary, SighupReloadsTheCertificateAndTheRelayRunsOn) {
    char tmpl[] = "/tmp/vn-hup-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // Each run of this command writes a new key and a matching self-signed certificate to the same
    // two paths, so the second run gives the reload a pair that really differs.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                             "-nodes -days 2 -subj /CN=localhost -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Every port free ones: the same test runs at once with other loop counts.
    RelayProcess relay({"--port", "any", "--tls-port", "any", "--https-port", "any", "--tls-cert",
                        cert, "--tls-key", key});
    // Waiting for the TLS listener keeps the files from being replaced while the relay is still
    // starting with the first pair. SIGHUP follows only once both new files are complete, so the
    // reload cannot meet a certificate and key that do not match.
    EXPECT_TRUE(relay.wait_for_log("listening for TLS on"));
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
    EXPECT_TRUE(relay.wait_for_log("TLS certificate and key reloaded")) << relay.log();
    TestClient end(relay.port());
    ASSERT_TRUE(end.join(room("hup"), ROLE_STUDIO));
    EXPECT_EQ(end.next_type(), PKT_JOIN_ACK);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vn::test
