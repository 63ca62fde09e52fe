// Listening over HTTPS: the stream through a verified TLS connection, the handshake's bound, and
// ffprobe on the https URL.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>

#include "link/opus_codec.h"
#include "relay/net/asio.h"
#include "relay/http_test_client.h"
#include "relay/relay_fixture.h"
#include "relay/core/room_seats.h"
#include "relay/relay_test_client.h"
#include "relay/relay_tls_support.h"

namespace vn::test {
namespace {

// Certificate and key are files of the caller's RelayPki, and each test declares its pki before
// the relay, so it is destroyed after it. Tests adjust the returned copy, such as threads or
// http_head_timeout, before they build the Relay.
RelayConfig https_config(const RelayPki& pki) {
    RelayConfig cfg;
    cfg.tls_cert = pki.file("server.pem");
    cfg.tls_key = pki.file("server.key");
    // The space cannot stand raw in an HTTP request line, so a request path that carries this key
    // has to escape it.
    cfg.listen_key = "https test";
    cfg.page_frames = 2;
    return cfg;
}

// A paired room whose STUDIO end sends Opus in real time until the object goes.
class Tone {
  public:
    // Both joins finish before the threads start. After that only sender_ uses studio_ and only
    // reader_ uses remoto_, so neither client is shared between running threads. The threads start
    // even when a join failed, which is why callers check ok() first.
    Tone(std::uint16_t port, std::string_view code) : studio_(port), remoto_(port) {
        const RoomCode r = room(code);
        ok_ = studio_.join(r, ROLE_STUDIO) && studio_.next_type() == PKT_JOIN_ACK &&
              remoto_.join(r, ROLE_REMOTO) && remoto_.next_type() == PKT_JOIN_ACK;
        sender_ = std::thread([this, r] {
            OpusCodec codec;
            // The frame cap ends the sender even without stop_: 3000 frames at 20 ms apiece are at
            // least 60 s of tone.
            for (std::uint32_t f = 0; !stop_ && f < 3000; ++f) {
                Frame pcm;
                // Samples are interleaved stereo with the same value left and right. The phase
                // comes from the absolute sample index f * FRAME_SAMP + i, so the sine runs on
                // across frame borders without a jump.
                for (int i = 0; i < FRAME_SAMP; ++i)
                    pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(
                        9000 * std::sin(2 * std::numbers::pi * 440.0 * (f * FRAME_SAMP + i) / SR));
                const Bytes payload = codec.encode(pcm);
                Bytes p(HDR_AUDIO + payload.size());
                write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(p.data(), HDR_AUDIO), r, f);
                std::copy(payload.begin(), payload.end(), p.begin() + HDR_AUDIO);
                if (!studio_.send(p)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Keeps taking what the relay sends to the REMOTO end. The 200 ms wait lets the loop look
        // at stop_ again when nothing arrives.
        reader_ = std::thread([this] {
            while (!stop_ && remoto_.next_type(std::chrono::milliseconds(200)) != PKT_BYE) {
            }
        });
    }
    // stop_ must be set before the joins, or they would wait for the frame cap or a PKT_BYE. Both
    // threads use members of this object, and destroying a joinable std::thread terminates the
    // program.
    ~Tone() {
        stop_ = true;
        sender_.join();
        reader_.join();
    }
    bool ok() const { return ok_; }

  private:
    TestClient studio_, remoto_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread sender_, reader_;
};

// A blocking HTTPS client.
class HttpsClient : public LocalTlsStream {
  public:
    using LocalTlsStream::LocalTlsStream;
    bool send(const std::string& text) {
        boost::system::error_code ec;
        // net::write repeats partial writes until the whole text is out or an error occurs.
        net::write(stream_, net::buffer(text), ec);
        return !ec;
    }
    // Reads until `n` bytes in all, or the end or the socket's time-out.
    const std::string& read_at_least(std::size_t n) {
        char buf[16384];
        // Bytes add up in data_ over calls, so `n` counts from the start of the response, headers
        // included. The result can be longer than `n` by most of a buffer, or shorter after an
        // error. The reference stays tied to this client.
        while (data_.size() < n) {
            boost::system::error_code ec;
            const std::size_t got = stream_.read_some(net::buffer(buf), ec);
            if (ec) break;
            data_.append(buf, got);
        }
        return data_;
    }

  private:
    std::string data_;
};

TEST(RelayHttps, AVerifiedListenerGetsTheStream) {
    RelayPki pki;
    RelayConfig cfg = https_config(pki);
    Relay relay(cfg);
    ASSERT_NE(relay.server().https_port(), 0);
    ASSERT_TRUE(relay.wait_log("listening for HTTPS on 127.0.0.1:"));
    // The room is joined in lower case and requested below as SECURE, so the test also needs both
    // spellings to reach the same room.
    Tone tone(relay.port(), "secure");
    ASSERT_TRUE(tone.ok());

    HttpsClient c(relay.server().https_port(), pki.file("ca.pem"));
    ASSERT_FALSE(c.handshake_error()) << c.handshake_error().message();
    ASSERT_TRUE(c.send("GET " + stream_path("SECURE", true, cfg.listen_key) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string& got = c.read_at_least(6000);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got.substr(0, body).find("Content-Type: audio/ogg"), std::string::npos);
    // Adding 4 skips the blank line's "\r\n\r\n", so parsing starts at the first body byte.
    const OggRead r = read_ogg(std::string_view(got).substr(body + 4));
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.holes, 0);
    EXPECT_GE(r.packets.size(), 6u);
    // Page numbers must run 0, 1, 2 and so on, so a listener's stream starts at its own first page
    // with none missing.
    for (std::size_t i = 0; i < r.page_seqs.size(); ++i)
        EXPECT_EQ(r.page_seqs[i], i);
    // The client is still in scope and connected here, so it is the one listener counted.
    EXPECT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 1; }));
}

// A listener's TLS session moves with it to the loop of the room it asks for.
TEST(RelayHttps, ListenersOfRoomsOnEveryLoopGetTheirStreams) {
    RelayPki pki;
    RelayConfig cfg = https_config(pki);
    cfg.threads = 3;
    Relay relay(cfg);
    for (std::size_t loop = 0; loop < 3; ++loop) {
        std::string name;
        // Tries sec0, sec1, sec2 and so on until a name maps to the wanted loop. The 3 passed to
        // room_loop must match cfg.threads, or the names would not cover the relay's real loops.
        for (int i = 0;; ++i) {
            name = "sec" + std::to_string(i);
            if (room_loop(pack_room(encode_room(name)), 3) == loop) break;
        }
        SCOPED_TRACE("loop " + std::to_string(loop));
        Tone tone(relay.port(), name);
        ASSERT_TRUE(tone.ok());
        HttpsClient c(relay.server().https_port(), pki.file("ca.pem"));
        ASSERT_FALSE(c.handshake_error()) << c.handshake_error().message();
        ASSERT_TRUE(c.send("GET " + stream_path(name, true, cfg.listen_key) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string& got = c.read_at_least(6000);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
        const auto body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        const OggRead r = read_ogg(std::string_view(got).substr(body + 4));
        EXPECT_FALSE(r.bad);
        EXPECT_EQ(r.holes, 0);
        EXPECT_GE(r.packets.size(), 6u);
    }
    // Checked once after all three rooms; a match at any point fails the test, and 100 ms leaves
    // time for a late line.
    EXPECT_FALSE(relay.wait_log("could not move", 100ms));
}

TEST(RelayHttps, AClientThatNeverCompletesTheHandshakeIsClosedInBoundedTime) {
    RelayPki pki;
    RelayConfig cfg = https_config(pki);
    cfg.http_head_timeout = 400ms;
    Relay relay(cfg);
    // Silent, and plain HTTP spoken to the HTTPS port: neither gets past the handshake.
    HttpClient silent(relay.server().https_port());
    HttpClient plain(relay.server().https_port());
    // The request's first byte is the letter G, not a TLS handshake record, so the server's
    // handshake fails on it rather than waiting for the time-out.
    ASSERT_TRUE(plain.get("/metrics"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.read_to_close(5s));
    EXPECT_TRUE(plain.read_to_close(5s));
    // The limit covers both reads together. It is ten times the 400 ms bound, which leaves room
    // for a slow machine, yet below the 5 s one read may wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(plain.body().find("HTTP/1.1 200"), std::string::npos);
    // The two log lines tell the cases apart: the silent client runs into the time limit, the
    // plain one into a handshake error.
    EXPECT_TRUE(relay.wait_log("TLS handshake not done within 400 ms"));
    EXPECT_TRUE(relay.wait_log("TLS handshake failed"));
}

TEST(RelayHttps, FfprobeReadsTheHttpsUrl) {
    if (::access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "ffprobe is not installed";
    RelayPki pki;
    RelayConfig cfg = https_config(pki);
    Relay relay(cfg);
    Tone tone(relay.port(), "probe");
    ASSERT_TRUE(tone.ok());
    const std::string url = "https://127.0.0.1:" + std::to_string(relay.server().https_port()) +
                            stream_path("PROBE", true, cfg.listen_key);
    // timeout ends ffprobe after 30 s and kills it 5 s later if needed, within the tone's 60 s.
    // The quotes keep the shell from reading characters in the URL, and 2>&1 puts ffprobe's errors
    // into the failure message.
    const std::string cmd = "timeout -k 5 30 ffprobe -v error -ca_file " + pki.file("ca.pem") +
                            " -tls_verify 1 -show_entries stream=codec_name,sample_rate,channels "
                            "-of default=noprint_wrappers=1 '" + url + "' 2>&1";
    std::string out;
    // If popen fails, `out` stays empty and the checks below fail.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(out.find("codec_name=opus"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=2"), std::string::npos) << out;
}

}  // namespace
}  // namespace vn::test
