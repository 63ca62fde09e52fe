// What the stream carries, checked by real clients and a real decoder: ffprobe and
// ffmpeg on the MP3 stream, curl and a raw socket on the L16 stream.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>

#include "loopback_client.h"
#include "stream/stream_server.h"

namespace vn {
namespace {

using namespace vn::test;
namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
};

// Runs a shell command, bounded by timeout(1), and collects its standard output.
Result run(const std::string& cmd) {
    Result r;
    FILE* p = ::popen(("timeout 60 " + cmd).c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vn-stream-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }
    bool ok() const { return !path_.empty(); }

  private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Left and right at different pitches, so a swap would show.
constexpr double LEFT_HZ = 1000.0;
constexpr double RIGHT_HZ = 1500.0;

Frame sine_frame(long first_sample) {
    Frame f;
    for (int i = 0; i < FRAME_SAMP; ++i) {
        const double t = static_cast<double>(first_sample + i) / SR;
        f[2 * i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * LEFT_HZ * t));
        f[2 * i + 1] =
            static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * RIGHT_HZ * t));
    }
    return f;
}

// Pitch of one channel of interleaved stereo, from rising zero crossings.
double pitch(const std::vector<std::int16_t>& pcm, int channel, std::size_t from, std::size_t to) {
    int rises = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        const int a = pcm[2 * (i - 1) + channel];
        const int b = pcm[2 * i + channel];
        if (a < 0 && b >= 0) ++rises;
    }
    return rises * static_cast<double>(SR) / static_cast<double>(to - from);
}

TEST(StreamMedia, Mp3ResponseHeadNamesAudioMpeg) {
    StreamServer server(true);
    server.start(free_port());
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(SIMPLE_GET));
    const auto head = client.read_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, expected_head(MP3_TYPE));
}

TEST(StreamMedia, Mp3StreamDecodesAsStereo48kHzAt128kbpsWithThePitchesPushed) {
    ASSERT_TRUE(have("ffmpeg") && have("ffprobe")) << "ffmpeg and ffprobe are needed";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path raw = dir / "decoded.raw";
    // Declared before the server, so that the server stops (ending both streams)
    // before these wait for their programs.
    std::future<Result> probe, decode;

    CountLog log;
    StreamServer server(true);
    server.on_client_change = log.hook();
    server.start(free_port());
    ASSERT_TRUE(server.listening());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/live";

    probe = std::async(std::launch::async, [url] {
        return run(
            "ffprobe -v error -select_streams a:0 -show_entries "
            "stream=codec_name,sample_rate,channels,bit_rate -of default=nw=1 '" +
            url + "'");
    });
    decode = std::async(std::launch::async, [url, raw] {
        return run("ffmpeg -nostdin -v error -i '" + url + "' -f s16le -acodec pcm_s16le -y '" +
                   raw.string() + "' 2>&1");
    });
    ASSERT_TRUE(eventually([&] { return server.client_count() == 2; }, 20s))
        << "ffprobe and ffmpeg did not both connect";

    // Six seconds, more than either program wants before it has seen enough.
    const int frames = 300;
    for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(push_encoded(server, sine_frame(static_cast<long>(i) * FRAME_SAMP)));

    const Result probed = probe.get();
    EXPECT_EQ(probed.status, 0);
    EXPECT_EQ(probed.out, "codec_name=mp3\nsample_rate=48000\nchannels=2\nbit_rate=128000\n");

    // Let the decoder write most of it before the stream ends.
    const std::uintmax_t want = 5u * SR * FRAME_BYTES / FRAME_SAMP;
    EXPECT_TRUE(eventually([&] { return size_of(raw) >= want; }, 30s))
        << "decoded only " << size_of(raw) << " bytes";
    server.stop();
    const Result decoded = decode.get();
    // ffmpeg notes that the endless response ended; that is the only message allowed.
    EXPECT_EQ(decoded.status, 0) << decoded.out;

    const std::string bytes = slurp(raw);
    std::vector<std::int16_t> pcm(bytes.size() / sizeof(std::int16_t));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(std::int16_t));
    const std::size_t samples = pcm.size() / CH;
    ASSERT_GE(samples, static_cast<std::size_t>(4 * SR));
    // Skip the encoder's start-up and the end; measure three seconds in the middle.
    const std::size_t from = SR / 2, to = from + 3 * SR;
    EXPECT_NEAR(pitch(pcm, 0, from, to), LEFT_HZ, LEFT_HZ * 0.005);
    EXPECT_NEAR(pitch(pcm, 1, from, to), RIGHT_HZ, RIGHT_HZ * 0.005);
}

TEST(StreamMedia, L16CarriesEverySampleBigEndian) {
    StreamServer server(false);
    server.start(free_port());
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(SIMPLE_GET));
    ASSERT_TRUE(client.read_head().has_value());
    ASSERT_TRUE(eventually([&] { return server.client_count() == 1; }));

    Frame f{};
    const std::int16_t edges[] = {-32768, 32767, -1, 0, 1, 0x1234, -2, 256};
    std::copy(std::begin(edges), std::end(edges), f.begin());
    f.back() = -32768;
    ASSERT_TRUE(push_encoded(server, f));
    const auto body = client.read_body(FRAME_BYTES);
    ASSERT_TRUE(body.has_value());
    const std::vector<std::uint8_t> first(body->begin(), body->begin() + 16);
    EXPECT_EQ(first, (std::vector<std::uint8_t>{0x80, 0x00, 0x7f, 0xff, 0xff, 0xff, 0x00, 0x00,
                                                0x00, 0x01, 0x12, 0x34, 0xff, 0xfe, 0x01, 0x00}));
    EXPECT_EQ((*body)[FRAME_BYTES - 2], 0x80);
    EXPECT_EQ((*body)[FRAME_BYTES - 1], 0x00);
    // Everything between is silence.
    EXPECT_TRUE(std::all_of(body->begin() + 16, body->end() - 2, [](auto b) { return b == 0; }));
}

TEST(StreamMedia, CurlPostingAnywhereGetsTheL16StreamExactly) {
    ASSERT_TRUE(have("curl")) << "curl is needed";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path head = dir / "head.txt";
    const fs::path body = dir / "body.bin";
    std::future<Result> fetch;

    StreamServer server(false);
    server.start(free_port());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/any/where?x=1";
    fetch = std::async(std::launch::async, [=] {
        return run("curl -s -N -X POST --data hello -D '" + head.string() + "' -o '" +
                   body.string() + "' '" + url + "'");
    });
    ASSERT_TRUE(eventually([&] { return server.client_count() == 1; }, 20s));

    std::string expected;
    for (int i = 0; i < 25; ++i) {
        const Frame f = test_frame(i);
        ASSERT_TRUE(push_encoded(server, f));
        const auto be = big_endian(f);
        expected.append(be.begin(), be.end());
    }
    EXPECT_TRUE(eventually([&] { return size_of(body) == expected.size(); }, 20s))
        << "curl wrote " << size_of(body) << " of " << expected.size() << " bytes";
    server.stop();
    // The end of the connection is the end of an HTTP/1.0 body: a clean exit.
    EXPECT_EQ(fetch.get().status, 0);
    EXPECT_EQ(slurp(head), expected_head(L16_TYPE));
    EXPECT_EQ(slurp(body), expected);
}

}  // namespace
}  // namespace vn
