// The listening URL played by real clients through the real relay program: ffprobe reads the
// stream's format, ffmpeg decodes the tone an end sends, and a headless Chromium plays it in an
// <audio> element. Each test skips only when its tool is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "link/opus_codec.h"
#include "relay/relay_test_client.h"
#include "support/relay_process.h"

namespace vn::test {
namespace {

bool have(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Runs a shell command with a time limit; its standard output.
std::string run(const std::string& cmd, int seconds) {
    std::string out;
    const std::string full = "timeout -k 5 " + std::to_string(seconds) + " " + cmd;
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// A paired room whose REMOTO end sends a 1 kHz tone as the program would: Opus, 20 ms frames,
// in real time, until the object goes (at most `limit`).
class ToneLink {
  public:
    ToneLink(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(40))
        : studio_(port), remoto_(port) {
        const RoomCode r = room("radio1");
        if (!studio_.join(r, ROLE_STUDIO) || studio_.next_type() != PKT_JOIN_ACK ||
            !remoto_.join(r, ROLE_REMOTO))
            throw std::runtime_error("relay did not take the ends");
        // The JOIN_ACK carries the room's listen token, the path of its listening URL.
        const Bytes ack = remoto_.next();
        if (ack.size() != 21 || ack[0] != PKT_JOIN_ACK)
            throw std::runtime_error("JOIN_ACK without a listen token");
        token_.assign(ack.begin() + 1, ack.end());
        sender_ = std::thread([this, r, limit] {
            OpusCodec codec;
            const auto start = std::chrono::steady_clock::now();
            for (std::uint32_t f = 0; !stop_ && std::chrono::steady_clock::now() - start < limit;
                 ++f) {
                Frame pcm;
                for (int i = 0; i < FRAME_SAMP; ++i) {
                    const double t = (double(f) * FRAME_SAMP + i) / SR;
                    pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(
                        12000 * std::sin(2 * std::numbers::pi * 1000.0 * t));
                }
                const Bytes payload = codec.encode(pcm);
                Bytes pkt(HDR_AUDIO + payload.size());
                write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(pkt.data(), HDR_AUDIO), r, f);
                std::copy(payload.begin(), payload.end(), pkt.begin() + HDR_AUDIO);
                if (!remoto_.send(pkt)) return;
                std::this_thread::sleep_until(start + (f + 1) * std::chrono::milliseconds(20));
            }
        });
        // The studio reads what the relay forwards, as the program would.
        reader_ = std::thread([this] {
            while (!stop_ && studio_.next_type(std::chrono::milliseconds(200)) != PKT_BYE) {
            }
        });
    }
    ~ToneLink() {
        stop_ = true;
        sender_.join();
        reader_.join();
    }

    const std::string& token() const { return token_; }

  private:
    TestClient studio_, remoto_;
    std::string token_;
    std::atomic<bool> stop_{false};
    std::thread sender_, reader_;
};

std::string stream_url(const RelayProcess& relay, const ToneLink& link) {
    return "http://127.0.0.1:" + std::to_string(relay.http_port()) + "/" + link.token() +
           "/stream";
}

TEST(RelayListen, FfprobeReadsOpusAt48kHzInStereo) {
    if (!have("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    RelayProcess relay;
    ASSERT_NE(relay.http_port(), 0);
    ToneLink link(relay.port());
    const std::string out =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
            "-of default=noprint_wrappers=1 " +
                stream_url(relay, link),
            30);
    EXPECT_NE(out.find("codec_name=opus"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=2"), std::string::npos) << out;
}

TEST(RelayListen, FfmpegDecodesTheEndsToneAtItsFrequency) {
    if (!have("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    RelayProcess relay;
    ToneLink link(relay.port());
    // Two seconds decoded to raw samples, as a player would.
    const std::string pcm =
        run("ffmpeg -nostdin -v error -i " + stream_url(relay, link) + " -t 2 -f s16le -ac 2 -ar 48000 -",
            30);
    const std::size_t frames = pcm.size() / 4;
    ASSERT_GE(frames, std::size_t{SR}) << "too little audio decoded";
    std::vector<double> left(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        std::int16_t s;
        std::memcpy(&s, pcm.data() + 4 * i, 2);
        left[i] = s;
    }
    // Rising zero crossings, placed between samples, past the decoder's first 100 ms.
    std::vector<double> ups;
    double peak = 0;
    for (std::size_t i = SR / 10; i + 1 < frames; ++i) {
        peak = std::max(peak, std::abs(left[i]));
        if (left[i] < 0 && left[i + 1] >= 0) ups.push_back(i + left[i] / (left[i] - left[i + 1]));
    }
    ASSERT_GT(peak, 6000) << "the tone came back too weak";
    ASSERT_GE(ups.size(), 500u);
    const double hz = (ups.size() - 1) / ((ups.back() - ups.front()) / SR);
    EXPECT_NEAR(hz, 1000.0, 5.0) << "decoded tone at " << hz << " Hz";
    std::printf("decoded tone: %.3f Hz, peak %.0f\n", hz, peak);
}

// A loopback HTTP server of the test's own, where the page reports what it saw.
class ReportServer {
  public:
    ReportServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("report server");
        port_ = ntohs(a.sin_port);
    }
    ~ReportServer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // The request line of the next report, or "" when none came within `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return "";
        std::string req;
        char buf[2048];
        pollfd q{c, POLLIN, 0};
        while (req.find("\r\n") == std::string::npos && ::poll(&q, 1, 5000) > 0) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        static constexpr char kOk[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
        ::close(c);
        return req.substr(0, req.find("\r\n"));
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(RelayListen, HeadlessChromiumPlaysTheUrlInAnAudioElement) {
    if (!have("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    RelayProcess relay;
    ToneLink link(relay.port());
    ReportServer report;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vn-relay-chromium-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string page = (dir / "listen.html").string();
    const std::string rep = "http://127.0.0.1:" + std::to_string(report.port());
    std::ofstream(page)
        << "<!doctype html><audio id=a autoplay src='" << stream_url(relay, link)
        << "'></audio><script>\n"
           "const a = document.getElementById('a');\n"
           "const say = (what) => { new Image().src = '"
        << rep
        << "/' + what; };\n"
           "let first = null, told = false;\n"
           "a.addEventListener('error', () => say('error?code=' + a.error.code));\n"
           "a.addEventListener('timeupdate', () => {\n"
           "  if (first === null) { first = a.currentTime; return; }\n"
           "  if (!told && a.currentTime - first >= 1.5) {\n"
           "    told = true; say('playing?from=' + first + '&to=' + a.currentTime);\n"
           "  }\n"
           "});\n"
           "</script>\n";

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const std::string profile = "--user-data-dir=" + (dir / "profile").string();
        const std::string url = "file://" + page;
        ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--no-first-run", "--autoplay-policy=no-user-gesture-required",
                "--remote-debugging-port=0", profile.c_str(), url.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string got = report.next(std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Chromium's own child processes may still be writing into the profile as they die:
    // a cleanup that races them must not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    EXPECT_TRUE(got.starts_with("GET /playing?")) << "the page reported: '" << got << "'";
    std::printf("the page reported: %s\n", got.c_str());
}

}  // namespace
}  // namespace vn::test
