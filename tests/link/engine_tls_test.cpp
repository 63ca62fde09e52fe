// Engines through the real relay binary with TLS: an end on TLS and one on plain TCP meet in
// one room and carry audio, both learn the room's listen token and a listener with it hears
// the room; a certificate that fails its check ends the link with its own reason, at the
// first connection and on a rejoin; a certificate swapped by SIGHUP leaves a running link be.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/audio_engine.h"
#include "link/jitter_buffer.h"
#include "support/relay_process.h"
#include "support/stepped_audio_backend.h"
#include "support/test_pki.h"
#include "support/ports.h"
#include "support/wait.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::wait_until;

Frame tone(std::uint32_t k) {
    Frame f{};
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i)
        f[i] = static_cast<std::int16_t>(
            9000 * std::sin(0.05 * static_cast<double>(k * FRAME_SAMPLES + i)));
    return f;
}

// One engine on stepped devices with its reports recorded.
struct End {
    std::shared_ptr<SteppedAudioBackend> dev = std::make_shared<SteppedAudioBackend>();
    std::unique_ptr<AudioEngine> eng = std::make_unique<AudioEngine>(dev);
    std::mutex mu;
    std::vector<std::string> tokens;
    std::vector<LinkStatus> states;
    std::optional<std::string> connect_failed;

    explicit End(TlsSettings tls = {}) {
        eng->set_force_pcm(true);
        eng->set_drift_control(false);
        AudioEngine::Timing t;
        t.backoff_first = 50ms;
        t.backoff_max = 200ms;
        eng->set_timing(t);
        eng->set_jbuf(std::make_shared<JitterBuffer>(80));
        eng->set_tls(tls);
        eng->on_listen_token = [this](const std::string& tok) {
            std::lock_guard g(mu);
            tokens.push_back(tok);
        };
        eng->on_state = [this](const LinkStatus& st) {
            std::lock_guard g(mu);
            states.push_back(st);
        };
        eng->on_connect_failed = [this](const std::string& e) {
            std::lock_guard g(mu);
            connect_failed = e;
        };
    }
    ~End() { eng.reset(); }

    void start(const std::string& host, int port, std::uint8_t role) {
        eng->start(host, port, "radio1", role, DEFAULT_BITRATE, std::nullopt, std::nullopt);
    }
    std::optional<std::string> token() {
        std::lock_guard g(mu);
        if (tokens.empty()) return std::nullopt;
        return tokens.back();
    }
    bool saw_reason(LinkState state, LinkReason reason) {
        std::lock_guard g(mu);
        for (const auto& s : states)
            if (s.state == state && s.reason == reason) return true;
        return false;
    }
    Frame step(const Frame& in = Frame{}) {
        Frame out{};
        dev->step(in, out);
        ++stepped;
        return out;
    }
    // Blocks captured so far: each one is sent as one AUDIO packet unless the queue drops it.
    std::uint64_t stepped = 0;
};

// Audio from one end arrives intact and in order at the other, after whatever the other end
// held already (the silence its peer sent while stepping). Playout starts from a dry buffer
// with a short fade, so only the first block's start may differ. The wait counts every block
// the sender captured, not only these: silence sent earlier may still be on its way, and
// counting it would start playing before the last tones arrived.
void carries_audio(End& from, End& to, std::uint32_t first) {
    constexpr std::uint32_t N = 10;
    constexpr std::size_t kFade = 240 * CH;
    const auto faded_in = [](const Frame& out, const Frame& want) {
        return std::equal(out.begin() + kFade, out.end(), want.begin() + kFade);
    };
    for (std::uint32_t k = 0; k < N; ++k)
        from.step(tone(first + k));
    const auto all_in = [&] {
        return to.eng->counters().received + from.eng->counters().tx_dropped >= from.stepped;
    };
    ASSERT_TRUE(wait_until(all_in)) << "received " << to.eng->counters().received << " of "
                                    << from.stepped;
    ASSERT_EQ(from.eng->counters().tx_dropped, 0u) << "the sender dropped a tone";
    std::uint32_t matched = 0;
    for (std::size_t i = 0; i < 1000 && matched < N; ++i) {
        const Frame out = to.step();
        const Frame want = tone(first + matched);
        if (matched == 0 ? faded_in(out, want) : out == want)
            ++matched;
        else
            ASSERT_EQ(matched, 0u) << "block " << matched << " did not follow in order";
    }
    EXPECT_EQ(matched, N);
}

// The status line of a plain GET on the relay's HTTP port, and whether audio bytes follow.
std::pair<std::string, std::size_t> http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {"connect failed", 0};
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    const auto end = Clock::now() + 5s;
    char buf[4096];
    while (Clock::now() < end && got.size() < 2000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto eol = got.find("\r\n");
    const auto body = got.find("\r\n\r\n");
    return {got.substr(0, eol), body == std::string::npos ? 0 : got.size() - body - 4};
}

// `tls_port` 0: any free port, as the relay reports it (a port looked up beforehand can be
// taken by someone else before the relay binds it).
std::unique_ptr<test::RelayProcess> tls_relay(const test::TestPki::Files& files, int tls_port) {
    auto relay = std::make_unique<test::RelayProcess>(std::vector<std::string>{
        "--port", "any", "--tls-cert", files.cert, "--tls-key", files.key, "--tls-port",
        tls_port == 0 ? std::string("any") : std::to_string(tls_port), "--https-port", "any"});
    if (!relay->wait_for_log("listening for TLS"))
        throw std::runtime_error("no TLS port; stderr:\n" + relay->log());
    return relay;
}

class EngineTls : public ::testing::Test {
  protected:
    test::TestPki pki;
    test::TestPki::Files files = pki.issue("relay", {"localhost"}, {"127.0.0.1"});
    std::unique_ptr<test::RelayProcess> relay = tls_relay(files, 0);
    int tls_port = relay->reported_port("listening for TLS on ");
    TlsSettings trusted{true, pki.ca_file()};
};

TEST_F(EngineTls, TlsAndPlainEndsShareARoomAndItsListenToken) {
    End studio(trusted), remote;
    studio.start("127.0.0.1", tls_port, ROLE_STUDIO);
    remote.start("127.0.0.1", relay->port(), ROLE_REMOTO);
    ASSERT_TRUE(wait_until([&] { return studio.eng->connected && remote.eng->connected; }))
        << relay->log();
    carries_audio(studio, remote, 0);
    carries_audio(remote, studio, 100);

    // Both ends were told the same token: 20 upper-case hex digits.
    ASSERT_TRUE(studio.token() && remote.token());
    EXPECT_EQ(*studio.token(), *remote.token());
    EXPECT_EQ(studio.token()->size(), 20u);
    EXPECT_EQ(studio.token()->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(relay->log().find(*studio.token()), std::string::npos) << "the token is logged";

    // A listener with the token hears the room (the relay serves Opus: the remote end comes
    // back with it); by room code it finds nothing.
    remote.eng->stop();
    remote.eng->set_force_pcm(false);
    remote.start("127.0.0.1", relay->port(), ROLE_REMOTO);
    ASSERT_TRUE(wait_until([&] { return remote.eng->connected.load(); }));
    ASSERT_EQ(remote.token(), studio.token());
    for (std::uint32_t k = 0; k < 25; ++k)
        remote.step(tone(k));
    const auto [status, bytes] = http_get(relay->http_port(), "/" + *studio.token() + "/stream");
    EXPECT_NE(status.find(" 200"), std::string::npos) << status;
    EXPECT_GT(bytes, 0u);
    EXPECT_NE(http_get(relay->http_port(), "/RADIO1/stream").first.find(" 404"),
              std::string::npos);
}

TEST_F(EngineTls, RefusedCertificatesEndTheFirstConnectionWithTheirReason) {
    test::TestPki other("Other CA");
    const struct {
        const char* name;
        std::string host;
        TlsSettings tls;
        LinkReason reason;
    } cases[] = {
        // The certificate names 127.0.0.1 and localhost, not this address.
        {"another name", "127.0.0.2", trusted, LinkReason::CertWrongName},
        {"another CA", "127.0.0.1", TlsSettings{true, other.ca_file()},
         LinkReason::CertUntrusted},
        {"TLS to the plain port", "127.0.0.1", trusted, LinkReason::TlsFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End end(c.tls);
        const int port = c.reason == LinkReason::TlsFailed ? relay->port() : tls_port;
        end.start(c.host, port, ROLE_STUDIO);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard g(end.mu);
            return end.connect_failed.has_value();
        }));
        EXPECT_TRUE(end.saw_reason(LinkState::Idle, c.reason));
        EXPECT_FALSE(end.eng->running.load());
        EXPECT_FALSE(end.token()) << "nothing was joined";
        EXPECT_EQ(end.dev->open_streams(), 0);
    }
}

TEST_F(EngineTls, SighupSwapsTheCertificateUnderARunningLink) {
    End studio(trusted), remote(trusted);
    studio.start("localhost", tls_port, ROLE_STUDIO);
    remote.start("127.0.0.1", tls_port, ROLE_REMOTO);
    ASSERT_TRUE(wait_until([&] { return studio.eng->connected && remote.eng->connected; }))
        << relay->log();
    carries_audio(studio, remote, 0);

    // A renewal: new files in place, then SIGHUP.
    const auto renewed = pki.issue("renewed", {"localhost"}, {"127.0.0.1"});
    std::filesystem::copy_file(renewed.cert, files.cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.key, files.key,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::kill(relay->pid(), SIGHUP), 0);
    ASSERT_TRUE(relay->wait_for_log("reloaded")) << relay->log();

    carries_audio(remote, studio, 50);
    carries_audio(studio, remote, 80);
    EXPECT_EQ(studio.eng->counters().rejoins + remote.eng->counters().rejoins, 0u);
    // And a new end is checked against the renewed certificate.
    End late(trusted);
    late.start("localhost", tls_port, ROLE_STUDIO);
    ASSERT_TRUE(wait_until([&] { return late.eng->relay_reached.load(); }));
}

TEST_F(EngineTls, ACertificateRefusedOnARejoinIsTheReasonShown) {
    End studio(trusted);
    studio.start("127.0.0.1", tls_port, ROLE_STUDIO);
    ASSERT_TRUE(wait_until([&] { return studio.eng->relay_reached.load(); })) << relay->log();

    // The relay comes back on the same port with a certificate for another name.
    relay->kill();
    relay.reset();
    const auto wrong = pki.issue("wrong", {"relay.example.org"}, {"10.9.9.9"});
    relay = tls_relay(wrong, tls_port);
    ASSERT_TRUE(wait_until([&] {
        return studio.saw_reason(LinkState::Rejoining, LinkReason::CertWrongName);
    }));
    EXPECT_TRUE(studio.eng->running.load()) << "a link once made keeps trying";
    EXPECT_FALSE(studio.eng->relay_reached.load()) << "no plain fall-back";
}

}  // namespace
}  // namespace vn
