// The audio engine end to end on stepped devices: two engines through the real relay, and
// one engine against a scripted relay socket where the test needs to control the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/audio_engine.h"
#include "support/stepped_audio_backend.h"
#include "support/relay_process.h"
#include "support/wait.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using test::wait_until;

// ---- audio content -------------------------------------------------------------------

// Block k: noise (so the fallback codec cannot shrink it) carrying k in its first two
// samples, so that a played block tells which one it was.
Frame make_block(std::uint32_t k) {
    // The noise depends on k alone: k seeds a linear congruential generator, and the upper 16 bits
    // of each state become a sample. The same k therefore gives the same block again, which is
    // what lets block_index verify a played block against a fresh copy.
    Frame f{};
    std::uint32_t x = k * 2654435761u + 12345u;
    for (auto& s : f) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(x >> 16);
    }
    // k is split over two samples of 15 bits each, so both stay non-negative and block_index can
    // join them without sign extension. For k = 40000 the first sample is 40000 - 32768 = 7232 and
    // the second is 1. Numbers from 2^30 up would not survive the split.
    f[0] = static_cast<std::int16_t>(k & 0x7fff);
    f[1] = static_cast<std::int16_t>((k >> 15) & 0x7fff);
    return f;
}

// Reads the number out of the first two samples, then builds that block again and compares all of
// it. A block that was faded, concealed, mixed or silenced gives nullopt even where its first two
// samples still look like a number, so a returned value also proves the audio came through bit for
// bit.
std::optional<std::uint32_t> block_index(const Frame& f) {
    const auto k = static_cast<std::uint32_t>(f[0]) | (static_cast<std::uint32_t>(f[1]) << 15);
    if (f != make_block(k)) return std::nullopt;
    return k;
}

// The time comes from the absolute sample index k * FRAME_SAMP + i, so the phase runs on from one
// block to the next and consecutive blocks join without a step. Both channels carry the same
// value. The default amplitude of 12000 reads as about 0.366 on the engine's peak meters.
Frame sine_block(std::uint32_t k, double hz, double amp = 12000.0) {
    Frame f{};
    for (int i = 0; i < FRAME_SAMP; ++i) {
        const double t = static_cast<double>(k * FRAME_SAMP + static_cast<std::uint32_t>(i)) / SR;
        const auto v =
            static_cast<std::int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * hz * t)));
        f[static_cast<std::size_t>(i) * 2] = v;
        f[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    return f;
}

// Looks at the second half of the interleaved frame, which for a 20 ms frame is what lies from 10
// ms on.
bool is_silent_tail(const Frame& f) {
    return std::all_of(f.begin() + FRAME_SAMPLES / 2, f.end(),
                       [](std::int16_t s) { return s == 0; });
}

bool is_silent(const Frame& f) {
    return std::all_of(f.begin(), f.end(), [](std::int16_t s) { return s == 0; });
}

// Where playout starts (a new link, reception back on) the first block fades in over 5 ms
// and is untouched after that.
bool faded_in(const Frame& out, const Frame& want) {
    // 240 samples per channel are 5 ms at 48 kHz; CH turns that into an index into the interleaved
    // frame.
    constexpr std::size_t kFade = 240 * CH;
    if (!std::equal(out.begin() + kFade, out.end(), want.begin() + kFade)) return false;
    // Within the fade each sample may be at most as loud as the wanted one. The shape of the fade
    // is not checked, and a block played with no fade at all passes too.
    for (std::size_t i = 0; i < kFade; ++i)
        if (std::abs(out[i]) > std::abs(want[i])) return false;
    return true;
}

// A missing frame after `last` is covered softly: it starts where `last` ended (no step),
// never grows louder than `last`, and is silent from 10 ms on.
bool looks_concealed(const Frame& out, const Frame& last) {
    // Samples are interleaved, so the last two entries of the frame are its final left and right
    // samples. The cover has to begin on exactly these values, since any other start would be an
    // audible click.
    if (out[0] != last[FRAME_SAMPLES - 2] || out[1] != last[FRAME_SAMPLES - 1]) return false;
    const float peak = block_peak(last);
    // The small allowance absorbs float rounding in the peak. The first half is enough here
    // because the second half must be all zeros anyway.
    if (block_peak(std::span(out).first(FRAME_SAMPLES / 2)) > peak + 1e-4f) return false;
    return is_silent_tail(out);
}

// ---- a scripted relay ----------------------------------------------------------------

class Conn {
  public:
    // Takes ownership of the descriptor, which the destructor closes. Copying is deleted because
    // two owners would close the same descriptor twice. Tests drop a Conn on purpose to act out a
    // relay that hangs up.
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Frame means one whole packet was read. Timeout means the time ran out first, and the bytes
    // read so far stay buffered for the next call. Closed means recv reported the end of the
    // stream or an error.
    enum class Got { Frame, Timeout, Closed };

    // Strips the length header and hands over the packet body. Header and body share one deadline.
    // Bytes that belong to later packets stay in buf_, so several packets that arrive in one recv
    // are returned one by one.
    Got read_packet(Bytes& pkt, std::chrono::milliseconds limit = 5s) {
        const auto end = Clock::now() + limit;
        if (!fill(HDR_LEN, end)) return closed_ ? Got::Closed : Got::Timeout;
        // The length is big-endian and counts the body without the header: the bytes 0, 0, 0, 8
        // announce a body of 8 bytes.
        const std::uint32_t len = (std::uint32_t{buf_[0]} << 24) | (std::uint32_t{buf_[1]} << 16) |
                                  (std::uint32_t{buf_[2]} << 8) | buf_[3];
        if (!fill(HDR_LEN + len, end)) return closed_ ? Got::Closed : Got::Timeout;
        pkt.assign(buf_.begin() + HDR_LEN, buf_.begin() + HDR_LEN + len);
        buf_.erase(buf_.begin(), buf_.begin() + HDR_LEN + len);
        return Got::Frame;
    }

    // The next packet that is not a keepalive.
    Got read_skipping_keepalives(Bytes& pkt, std::chrono::milliseconds limit = 5s) {
        // The limit applies to each read, so a keepalive that arrives starts the time again. An
        // empty packet is returned to the caller, which also keeps pkt[0] from being read when
        // there is no first byte.
        for (;;) {
            const Got g = read_packet(pkt, limit);
            if (g != Got::Frame || pkt.empty() || pkt[0] != PKT_KEEPALIVE) return g;
            ++keepalives;
        }
    }

    // Reads and throws away until the engine closes the connection.
    bool wait_closed(std::chrono::milliseconds limit = 5s) {
        Bytes pkt;
        // Reading on is what makes the close visible, since recv returns the data still queued
        // before it returns 0. The slices of 50 ms let the loop look at the overall limit
        // regularly.
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (read_packet(pkt, 50ms) == Got::Closed) return true;
        }
        return false;
    }

    void send_packet(const Bytes& pkt) { send_raw(frame_packet(pkt)); }
    // Sends bytes with no framing added, which is how a test puts a bad length on the wire.
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the whole test program. The assertion leaves this helper alone; the
    // calling test carries on.
    void send_raw(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The packet names the room RELAY whatever room the engine joined, so the tests that use it
    // also show that the engine acts on the type and not on a matching room.
    void send_type(std::uint8_t type) { send_packet(build_ctrl(type, encode_room("RELAY"))); }

    // Keepalives passed over by read_skipping_keepalives. A test that finds 0 here knows it still
    // has to read one to see that they are sent.
    int keepalives = 0;

  private:
    // Reads until buf_ holds at least n bytes. If they are there already it succeeds without
    // looking at the clock or the socket, so packets that were buffered before a close or a
    // deadline can still be taken out.
    bool fill(std::size_t n, Clock::time_point end) {
        std::uint8_t tmp[65536];
        while (buf_.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // The remaining time is cut down to whole milliseconds, so less than one millisecond
            // counts as none. Without this check a negative value could reach poll, which takes it
            // as a wait with no end.
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again; the check at the top of the
            // loop decides whether time is left.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
            // An error such as a connection reset counts as closed, just as an orderly end of the
            // stream does. The flag is what lets read_packet tell this failure from a timeout.
            if (r <= 0) {
                closed_ = true;
                return false;
            }
            buf_.insert(buf_.end(), tmp, tmp + r);
        }
        return true;
    }

    int fd_;
    Bytes buf_;
    bool closed_ = false;
};

class FakeRelay {
  public:
    // A small receive buffer makes a relay that stops reading stall the sender soon.
    explicit FakeRelay(int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The size is set on the listening socket before listen, because accepted connections
        // inherit it and the receive window is settled during the handshake. Setting it after
        // accept would be too late to keep the window small.
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free one, so tests running side by side do not collide.
        // getsockname below then reads back which port it was.
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("fake relay: cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeRelay() { ::close(fd_); }

    int port() const { return port_; }

    // Polls first so that the wait is bounded, and returns null when nobody connects in time. Some
    // tests want that null: it shows that the engine made no connection.
    std::unique_ptr<Conn> accept(std::chrono::milliseconds limit = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return c < 0 ? nullptr : std::make_unique<Conn>(c);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port where nothing listens (bound, then released).
int closed_port() {
    FakeRelay r;
    return r.port();
}

// ---- one engine on stepped devices, with its hooks recorded ----------------------------

class RecordingSink : public FrameSink {
  public:
    // Runs inside the engine's output callback, on whichever thread steps the device. That is a
    // second thread in the monitor's swap test, hence the lock.
    void push_pcm(const Frame& f) override {
        std::lock_guard g(mu);
        frames.push_back(f);
    }
    std::size_t count() {
        std::lock_guard g(mu);
        return frames.size();
    }
    std::mutex mu;
    std::vector<Frame> frames;
};

// Bundles one engine with its devices and a record of what its hooks reported. Hooks run on the
// engine's threads while the test reads, so the counters are atomic, and the strings and vectors
// are written under mu. Tests wait on a counter or a state first and look at the details after
// that.
struct Rig {
    std::shared_ptr<SteppedAudioBackend> dev = std::make_shared<SteppedAudioBackend>();
    std::unique_ptr<AudioEngine> eng = std::make_unique<AudioEngine>(dev);

    std::atomic<int> reached{0}, ready{0}, statuses{0}, connect_failures{0};
    std::vector<LinkStatus> states;
    std::string connect_error;
    std::atomic<int> cues_on{0}, cues_off{0}, cue_flag_mismatch{0};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> chats;
    std::string last_status;

    // Drift control off unless asked: the tests that compare samples need them untouched.
    explicit Rig(bool pcm = true, int jitter_ms = 80, bool drift = false) {
        // Codec, drift control, timing and buffer are all set before a test calls start. The short
        // backoff keeps the rejoin tests quick, and a write stall of 1 s lets a relay that stopped
        // reading be noticed soon.
        eng->set_force_pcm(pcm);
        eng->set_drift_control(drift);
        AudioEngine::Timing t;
        t.backoff_first = 50ms;
        t.backoff_max = 200ms;
        t.write_stall = 1s;
        // The tests that stall the network count every packet queued; the age limit of the
        // transmit queue has tests of its own.
        t.tx_max_age = 60s;
        eng->set_timing(t);
        eng->set_jbuf(std::make_shared<JitterBuffer>(jitter_ms));
        install_hooks();
    }

    // The engine goes first: its hooks write into the members below.
    ~Rig() { eng.reset(); }

    void install_hooks() {
        eng->on_relay_reached = [this] { ++reached; };
        eng->on_peer_ready = [this] { ++ready; };
        // The flag must already show the new value when the hook runs. A difference is counted
        // here, on the hook's thread, because by the time the test looks the flag would have
        // caught up and hidden it.
        eng->on_cue = [this, e = eng.get()](bool on) {
            if (e->on_air.load() != on) ++cue_flag_mismatch;
            ++(on ? cues_on : cues_off);
        };
        eng->on_chat = [this](const std::string& n, const std::string& m) {
            std::lock_guard g(mu);
            chats.emplace_back(n, m);
        };
        eng->on_status = [this](const std::string& s) {
            std::lock_guard g(mu);
            // The text is stored before the counter goes up, so a test that sees the new count
            // finds the matching text.
            last_status = s;
            ++statuses;
        };
        // The hooks hold the engine itself, not the pointer that owns it: that is reset
        // (written) while the engine, stopping, may still be running a hook.
        AudioEngine* e = eng.get();
        eng->on_state = [this, e](const LinkStatus& st) {
            // Compares the reported state with the one the engine shows at that moment. The count
            // is raised before the state is recorded, so a test that finds the state through saw
            // also sees any mismatch that came with it.
            if (e->state() != st.state) ++state_flag_mismatch;
            std::lock_guard g(mu);
            states.push_back(st);
        };
        eng->on_connect_failed = [this](const std::string& e) {
            {
                // The text goes in before the counter is raised below. Tests wait for the counter
                // and then read connect_error without the lock, which works because the atomic
                // increment comes after the write.
                std::lock_guard g(mu);
                connect_error = e;
            }
            ++connect_failures;
        };
    }

    // Reports whose state differed from the engine's own; tests expect 0. It is declared below the
    // constructor, yet it is initialised before the constructor's body installs the hook that uses
    // it.
    std::atomic<int> state_flag_mismatch{0};

    // Whether some reported state since `from` matched.
    bool saw(LinkState st, std::size_t from = 0) {
        std::lock_guard g(mu);
        for (std::size_t i = from; i < states.size(); ++i)
            if (states[i].state == st) return true;
        return false;
    }
    std::size_t state_count() {
        std::lock_guard g(mu);
        return states.size();
    }
    // Searches from the newest report backwards and returns a copy, which stays valid while the
    // engine goes on adding states. The result is empty if the state was never reported, so
    // callers check it before they read the reason.
    std::optional<LinkStatus> last_of(LinkState st) {
        std::lock_guard g(mu);
        for (auto it = states.rbegin(); it != states.rend(); ++it)
            if (it->state == st) return *it;
        return std::nullopt;
    }

    void start(int port, std::uint8_t role = ROLE_STUDIO, const std::string& room = "test1") {
        eng->start("127.0.0.1", port, room, role, DEFAULT_BITRATE, std::nullopt, std::nullopt);
    }

    // Runs the devices for one block: `in` goes to the input callback and the returned frame is
    // what the output callback wrote. The frame starts as zeros, so an output that writes nothing
    // reads as silence.
    Frame step(const Frame& in) {
        Frame out{};
        dev->step(in, out);
        return out;
    }
    Frame step() { return step(Frame{}); }

    std::size_t chat_count() {
        std::lock_guard g(mu);
        return chats.size();
    }
    // Throws if that message has not arrived, so tests wait on chat_count first.
    std::pair<std::string, std::string> chat(std::size_t i) {
        std::lock_guard g(mu);
        return chats.at(i);
    }
};

// Accepts the engine's connection and reads its JOIN.
std::unique_ptr<Conn> accept_join(FakeRelay& relay, Rig& rig) {
    auto c = relay.accept();
    if (!c) {
        // ASSERT macros need a function that returns void, so the failure is recorded by hand and
        // null returned. Each caller that goes on to use the connection asserts on it.
        ADD_FAILURE() << "the engine did not connect";
        return nullptr;
    }
    Bytes pkt;
    EXPECT_EQ(c->read_skipping_keepalives(pkt), Conn::Got::Frame);
    // One type byte, six bytes of room and one more byte make 8. These checks record a failure and
    // carry on, which is why the packet is tested for being empty before its first byte is read.
    EXPECT_EQ(pkt.size(), 8u);
    if (!pkt.empty()) {
        EXPECT_EQ(pkt[0], PKT_JOIN);
    }
    // JOIN goes out once both devices are open.
    EXPECT_EQ(rig.dev->open_streams(), 2);
    return c;
}

// ---- through the real relay ----------------------------------------------------------

class EngineThroughRelay : public ::testing::Test {
  protected:
    void link_pair(bool pcm, int jitter_ms = 80) {
        // Rigs that already exist are kept, so a second call links the same engines again and
        // their hook counts go on from the first link. The codec and jitter arguments matter just
        // on the call that creates the rigs.
        if (!a) a = std::make_unique<Rig>(pcm, jitter_ms);
        if (!b) b = std::make_unique<Rig>(pcm, jitter_ms);
        a->start(relay.port(), ROLE_STUDIO, "radio1");
        b->start(relay.port(), ROLE_REMOTO, "radio1");
        // An assertion that fails here leaves the helper and not the test, so the test's later
        // checks still run and fail as well.
        ASSERT_TRUE(wait_until([&] { return a->eng->connected && b->eng->connected; }))
            << relay.log();
        ASSERT_TRUE(wait_until([&] { return a->eng->relay_reached && b->eng->relay_reached; }));
    }

    // Declared before the rigs, so it is destroyed after them and the engines end their links
    // while the relay is still running.
    test::RelayProcess relay;
    std::unique_ptr<Rig> a, b;
};

TEST_F(EngineThroughRelay, PcmSineArrivesInOrderAndReportsComeOncePerLink) {
    auto sink = std::make_shared<RecordingSink>();
    // The second round repeats the link on the same two engines. That is how the test shows that
    // reports come once per link and that nothing of the first link, such as old audio or a stale
    // flag, shows up in the next.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("link " + std::to_string(round));
        link_pair(true);
        b->eng->set_stream_server(sink);
        // The sink still holds the first round's frames. No block has been stepped on this link
        // yet, so the count checked below starts from zero.
        sink->frames.clear();
        EXPECT_EQ(a->eng->codec_name(), "PCM+zlib");
        EXPECT_EQ(a->last_status, "Connessione al relay...");
        EXPECT_EQ(a->statuses, round);

        constexpr int N = 40;
        // The engine's counters carry on from one link to the next, so the arrivals of this round
        // are measured from a starting value.
        const std::uint64_t rx0 = b->eng->counters().received;
        for (int k = 0; k < N; ++k)
            a->step(sine_block(static_cast<std::uint32_t>(k), 440));
        // All blocks must have arrived before the receiver plays the first one. Otherwise a block
        // still on its way would be played as a gap and the exact comparison below would depend on
        // timing.
        ASSERT_TRUE(wait_until([&] { return b->eng->counters().received == rx0 + N; }))
            << "received " << b->eng->counters().received - rx0;
        for (int k = 0; k < N; ++k) {
            const Frame out = b->step();
            if (k == 0) {
                ASSERT_TRUE(faded_in(out, sine_block(0, 440)));
            } else {
                ASSERT_EQ(out, sine_block(static_cast<std::uint32_t>(k), 440)) << "block " << k;
            }
        }
        EXPECT_NEAR(b->eng->peak_out.load(), 12000.0f / 32767.0f, 0.01f);
        const Frame dry = b->step();
        // With the 40 blocks played, the next step finds the buffer empty and has to cover the end
        // with a fade of the last one. The step after that has nothing left to fade and must be
        // silent.
        EXPECT_TRUE(looks_concealed(dry, sine_block(N - 1, 440)))
            << "the buffer ran dry and the end is not covered";
        EXPECT_TRUE(is_silent(b->step()));
        // The 40 blocks, the concealed one and the silent one make 42 frames: the stream has to
        // keep time even when there is nothing to play.
        EXPECT_EQ(sink->count(), static_cast<std::size_t>(N + 2))
            << "the stream gets one frame per block while linked";
        EXPECT_EQ(b->eng->state(), LinkState::PeerConnected);
        // Each round runs dry once. The second empty block belongs to the same dry spell and must
        // not be counted again.
        EXPECT_EQ(b->eng->counters().underruns, static_cast<std::uint64_t>(round));
        EXPECT_EQ(b->state_flag_mismatch, 0);

        for (Rig* r : {a.get(), b.get()}) {
            EXPECT_EQ(r->reached, round);
            EXPECT_EQ(r->ready, round);
        }
        a->eng->stop();
        b->eng->stop();
        EXPECT_FALSE(a->eng->running || a->eng->connected || a->eng->relay_reached);
        EXPECT_EQ(a->dev->open_streams() + b->dev->open_streams(), 0);
    }
}

// Dominant frequency from the zero crossings of the left channel.
double crossing_frequency(const std::vector<Frame>& frames) {
    int crossings = 0;
    std::int16_t prev = 0;
    std::size_t n = 0;
    for (const Frame& f : frames) {
        for (std::size_t i = 0; i < FRAME_SAMPLES; i += 2, ++n) {
            // The first sample is skipped because prev holds no real sample yet and a tone that
            // starts negative would count a crossing that is not there. prev outlives the inner
            // loop, so a crossing between two frames is counted too.
            if ((prev < 0) != (f[i] < 0) && n > 0) ++crossings;
            prev = f[i];
        }
    }
    return crossings / 2.0 / (static_cast<double>(n) / SR);
}

TEST_F(EngineThroughRelay, OpusSineKeepsItsFrequency) {
    link_pair(false);
    // The rig does not force PCM here, so the codec depends on whether the build has Opus. The
    // checks below are loose enough for either: frequency within 10 Hz and a peak above 0.25,
    // where about 0.366 was sent.
    ASSERT_EQ(a->eng->codec_name(), HAS_OPUS ? "Opus" : "PCM+zlib");
    constexpr int N = 40;
    for (int k = 0; k < N; ++k)
        a->step(sine_block(static_cast<std::uint32_t>(k), 1000));
    ASSERT_TRUE(wait_until([&] { return b->eng->counters().received == N; }));
    std::vector<Frame> played;
    for (int k = 0; k < N; ++k)
        played.push_back(b->step());
    played.erase(played.begin(), played.begin() + 5);  // the decoder's start-up
    EXPECT_NEAR(crossing_frequency(played), 1000.0, 10.0);
    EXPECT_GT(b->eng->peak_out.load(), 0.25f);
}

TEST_F(EngineThroughRelay, CueAndChatGoBothWays) {
    link_pair(false);
    a->eng->send_cue(true);
    ASSERT_TRUE(wait_until([&] { return b->cues_on == 1; }));
    EXPECT_TRUE(b->eng->on_air);
    a->eng->send_cue(false);
    ASSERT_TRUE(wait_until([&] { return b->cues_off == 1; }));
    EXPECT_FALSE(b->eng->on_air);
    EXPECT_EQ(b->cue_flag_mismatch, 0) << "on_air must be set before on_cue runs";

    // The spaces around the nick must be gone at the other end, while the three UTF-8 bytes of the
    // typographic quote must arrive unchanged.
    b->eng->send_chat("  Regia  ", "pronti tra 10\xE2\x80\x99");
    a->eng->send_chat("Inviato", "ok");
    b->eng->send_cue(true);  // the engine does not look at the role
    // Waits for both messages before either is read, because chat throws when the index is not
    // there yet.
    ASSERT_TRUE(wait_until([&] { return a->chat_count() == 1 && b->chat_count() == 1; }));
    EXPECT_EQ(a->chat(0),
              std::make_pair(std::string("Regia"), std::string("pronti tra 10\xE2\x80\x99")));
    EXPECT_EQ(b->chat(0), std::make_pair(std::string("Inviato"), std::string("ok")));
    ASSERT_TRUE(wait_until([&] { return a->cues_on == 1; }));
}

// ---- against a scripted relay ----------------------------------------------------------

TEST(EngineLink, SendsNothingButJoinAndKeepalivesBeforePeerReady) {
    struct Case {
        const char* name;
        bool ack_first;
    };
    // The two packets may arrive in either order, and the link has to end up the same way in both.
    for (const Case c : {Case{"JOIN_ACK first", true}, Case{"PEER_READY first", false}}) {
        SCOPED_TRACE(c.name);
        FakeRelay relay;
        Rig rig;
        rig.eng->set_keepalive_interval(30ms);
        rig.start(relay.port(), ROLE_REMOTO, "ab");
        auto conn = accept_join(relay, rig);
        ASSERT_TRUE(conn);

        // Before the peer is ready: the input moves the meter only, the output is silent,
        // and cue and chat are not sent.
        Frame loud{};
        loud.fill(16384);
        EXPECT_TRUE(is_silent(rig.step(loud)));
        EXPECT_NEAR(rig.eng->peak_in.load(), 16384.0f / 32767.0f, 1e-4f);
        rig.step();
        // The meter falls gradually: after a silent block it shows 0.88 of the previous value,
        // here about 0.5 going down to 0.44.
        EXPECT_NEAR(rig.eng->peak_in.load(), 0.88f * 16384.0f / 32767.0f, 1e-4f);
        // These two must be thrown away and not kept for later. The packets read further down
        // prove it, because anything held back would come out ahead of them.
        rig.eng->send_cue(true);
        rig.eng->send_chat("me", "too early");

        const std::uint8_t first = c.ack_first ? PKT_JOIN_ACK : PKT_PEER_READY;
        const std::uint8_t second = c.ack_first ? PKT_PEER_READY : PKT_JOIN_ACK;
        conn->send_type(first);
        conn->send_type(second);
        // Repeats of both packets must not run the hooks a second time; the counts of 1 below
        // depend on it.
        conn->send_type(PKT_PEER_READY);  // the peer joined again
        conn->send_type(PKT_JOIN_ACK);
        // None of these types may disturb the link, not even BYE or the number 99. If one of them
        // ended the connection, the cue sent after them would never be reported.
        for (std::uint8_t t : std::initializer_list<std::uint8_t>{
                 PKT_KEEPALIVE, PKT_BYE, PKT_COMMAND, PKT_LEVEL, PKT_STATUS, 99}) {
            conn->send_type(t);
        }
        conn->send_type(PKT_CUE);  // no value byte: on air; also a barrier
        // Packets on one connection are handled in order, so once this cue is reported the engine
        // has dealt with all those before it and the counts can be read without further waiting.
        ASSERT_TRUE(wait_until([&] { return rig.cues_on == 1; }));
        EXPECT_EQ(rig.reached, 1);
        EXPECT_EQ(rig.ready, 1);
        EXPECT_TRUE(rig.eng->connected && rig.eng->relay_reached);

        // Now audio flows, numbered from 0, and cue and chat go out.
        rig.eng->send_cue(true);
        rig.step(make_block(0));
        rig.step(make_block(1));
        Bytes pkt;
        ASSERT_EQ(conn->read_skipping_keepalives(pkt), Conn::Got::Frame);
        // A cue sent too early would have the same bytes as this one. It would still be caught,
        // because the second cue would then sit where the loop below expects audio number 0.
        EXPECT_EQ(pkt, build_cue(encode_room("ab"), true))
            << "nothing sent before the peer was ready";
        for (std::uint32_t k = 0; k < 2; ++k) {
            ASSERT_EQ(conn->read_skipping_keepalives(pkt), Conn::Got::Frame);
            const Received r = parse_packet(pkt);
            ASSERT_EQ(r.kind, Received::Kind::Audio);
            EXPECT_EQ(r.seq, k);
            EXPECT_TRUE(std::equal(pkt.begin() + 1, pkt.begin() + 7, encode_room("ab").begin()));
        }
        // The packets above may have been read before the first 30 ms interval was over. Nothing
        // else is waiting to be sent, so the next packet has to be a keepalive.
        if (conn->keepalives == 0) {
            ASSERT_EQ(conn->read_packet(pkt), Conn::Got::Frame);
            EXPECT_EQ(pkt, build_keepalive(encode_room("ab")));
        }

        // The cue and the chat after stop must not reach the wire: the next packet is the BYE, and
        // then the connection closes. The cue value that the engine sent or received last still
        // shows in on_air afterwards.
        rig.eng->stop();
        rig.eng->send_cue(false);
        rig.eng->send_chat("me", "too late");
        ASSERT_EQ(conn->read_skipping_keepalives(pkt), Conn::Got::Frame);
        EXPECT_EQ(pkt, build_bye(encode_room("ab")));
        EXPECT_TRUE(conn->wait_closed());
        rig.eng->stop();  // a second stop does nothing
        EXPECT_FALSE(rig.eng->running);
        EXPECT_TRUE(rig.eng->on_air) << "the last cue state outlives the link";
    }
}

// The queue fills while the relay does not read: new blocks are dropped with their numbers
// used, and the receiving end plays one silent block for each number that never came.
TEST(EngineLink, StalledNetworkDropsNewBlocksAndReceiverPlaysTheGaps) {
    FakeRelay relay(4096);
    Rig a;
    a.start(relay.port());
    auto ca = accept_join(relay, a);
    ASSERT_TRUE(ca);
    ca->send_type(PKT_PEER_READY);
    ASSERT_TRUE(wait_until([&] { return a.eng->connected.load(); }));

    std::uint32_t k = 0;
    // Nobody reads at the other end, so the small receive buffer fills first, then the sender's
    // socket, then the engine's own queue. The limit of 20000 blocks ends the loop if nothing is
    // ever dropped.
    while (a.eng->tx_dropped() == 0 && k < 20000)
        a.step(make_block(k++));
    ASSERT_GT(a.eng->tx_dropped(), 0u) << "the queue never filled";
    // The queue is full and the relay still does not read, so all ten are lost as well. With the
    // one that ended the loop above, that makes at least 11.
    for (int i = 0; i < 10; ++i)
        a.step(make_block(k++));
    const auto dropped = a.eng->tx_dropped();
    EXPECT_GE(dropped, 11u);

    // The relay reads again: everything queued arrives, then the blocks after the stall.
    std::vector<Bytes> got;
    Bytes pkt;
    // Of the k blocks stepped so far, k - dropped were queued. Reading exactly that many empties
    // the queue, so the five blocks that follow find room again.
    while (got.size() < k - dropped) {
        ASSERT_EQ(ca->read_skipping_keepalives(pkt), Conn::Got::Frame) << got.size();
        got.push_back(pkt);
    }
    for (int i = 0; i < 5; ++i)
        a.step(make_block(k++));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ca->read_skipping_keepalives(pkt), Conn::Got::Frame);
        got.push_back(pkt);
    }
    // In order, each with its own number; the dropped ones were the newest.
    std::vector<std::uint32_t> seqs;
    for (const Bytes& p : got) {
        const Received r = parse_packet(p);
        ASSERT_EQ(r.kind, Received::Kind::Audio);
        if (!seqs.empty()) {
            ASSERT_GT(r.seq, seqs.back());
        }
        Frame f{};
        // A new codec for each packet works because a PCM block decodes without the ones before
        // it. It also means that the gap cannot affect the decoding of later blocks.
        ASSERT_NO_THROW(make_codec(0, false)->decode_into(r.payload, f));
        ASSERT_EQ(block_index(f), r.seq) << "block and number disagree";
        seqs.push_back(r.seq);
    }
    EXPECT_EQ(seqs.front(), 0u);
    // Counting from the end, the last five packets came after the stall and the sixth is the last
    // one queued before it. If 200 blocks were stepped and 11 dropped, 0 to 188 were queued and
    // 200 to 204 followed. k is then 205, so the sixth is 205 - 6 - 11 = 188 and the fifth is 205
    // - 5 = 200.
    EXPECT_EQ(seqs[seqs.size() - 6], k - 6 - dropped) << "the queue kept its oldest packets";
    EXPECT_EQ(seqs[seqs.size() - 5], k - 5) << "the numbers of dropped blocks stay used";
    // The index of the last packet before the gap, with the five later ones behind it.
    const std::size_t gap_at = seqs.size() - 6;

    // Hand the packets around the first gap to another engine.
    FakeRelay relay_b;
    Rig b(true, 40);
    b.start(relay_b.port(), ROLE_REMOTO);
    auto cb = accept_join(relay_b, b);
    ASSERT_TRUE(cb);
    // Takes up to five packets before the gap and the five after it, enough for the receiver to
    // settle into playing before it meets the missing numbers.
    const std::size_t from = gap_at >= 4 ? gap_at - 4 : 0;
    std::vector<std::uint32_t> expect;
    for (std::size_t i = from; i < std::min(gap_at + 6, got.size()); ++i) {
        cb->send_packet(got[i]);
        expect.push_back(parse_packet(got[i]).seq);
    }
    // The numbers handed over have to span less than JITTER_RESYNC, because the checks below
    // describe how a gap is covered and not how the buffer starts afresh. With ten packets around
    // 11 dropped numbers the span is 20.
    ASSERT_LT(expect.back() - expect.front(), JITTER_RESYNC);
    ASSERT_TRUE(wait_until([&] { return b.eng->counters().received == expect.size(); }));
    // A missing number is covered by a fade of the block before it; a gap of JITTER_SKIP_GAP
    // numbers or more by that one block only (the rest is skipped, not played as silence).
    // The block after a gap fades in over its first 2 ms and is untouched after that.
    constexpr std::size_t kFadeIn = 96 * CH;
    bool skipped = false;
    std::optional<std::uint32_t> prev;
    for (const std::uint32_t s : expect) {
        // The first block has nothing before it to measure a gap from; it is where playout starts
        // and so gets the longer fade.
        if (!prev) {
            EXPECT_TRUE(faded_in(b.step(), make_block(s))) << "number " << s;
            prev = s;
            continue;
        }
        // With 188 played last and 200 next, 200 - 188 - 1 = 11 numbers are missing. Neighbouring
        // numbers give 0, and the block must then come through bit for bit.
        const std::uint32_t gap = s - *prev - 1;
        // The number of output blocks that stand in for the gap. A long gap costs a single block,
        // so the receiver does not fall behind by the whole length of the stall.
        const std::uint32_t covered = gap >= JITTER_SKIP_GAP ? 1 : gap;
        skipped = skipped || covered < gap;
        for (std::uint32_t i = 0; i < covered; ++i) {
            const Frame out = b.step();
            // The first covering block fades out the audio that played last. After that there is
            // nothing left to fade, so the remaining ones are plain silence.
            if (i == 0) {
                EXPECT_TRUE(looks_concealed(out, make_block(*prev))) << "after " << *prev;
            } else {
                EXPECT_TRUE(is_silent(out)) << "number " << *prev + 1 + i << " never came";
            }
        }
        const Frame out = b.step();
        const Frame want = make_block(s);
        if (gap > 0) {
            EXPECT_TRUE(std::equal(out.begin() + kFadeIn, out.end(), want.begin() + kFadeIn))
                << "number " << s;
            for (std::size_t i = 0; i < kFadeIn; ++i)
                ASSERT_LE(std::abs(out[i]), std::abs(want[i])) << "number " << s << " at " << i;
        } else {
            EXPECT_EQ(block_index(out), s);
        }
        prev = s;
    }
    // There is one gap and it is as long as the number of dropped blocks, so that number alone
    // says whether the receiver should have skipped.
    EXPECT_EQ(skipped, dropped >= JITTER_SKIP_GAP) << dropped << " dropped";
    EXPECT_GT(b.eng->counters().concealed, 0u);
}

TEST(EngineLink, RelayEndingTheConnectionIsALossAndTheEngineRejoins) {
    struct Case {
        const char* name;
        Bytes bytes;  // what the relay sends before it stops talking
        bool close;
        LinkReason reason;
    };
    // The bytes 0, 1, 0, 1 read as 65536 + 1 = 65537. In the two cases with a bad length the relay
    // keeps its end open, so the engine has to notice the fault and close the connection itself.
    const Case cases[] = {
        {"connection closed", {}, true, LinkReason::RelayClosed},
        {"length 0", {0, 0, 0, 0}, false, LinkReason::BadLength},
        {"length 65537", {0, 1, 0, 1}, false, LinkReason::BadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay;
        Rig rig;
        const std::string log_path = ::testing::TempDir() + "vn_engine_link.log";
        // The cases share one path, and a line left by an earlier case could satisfy the searches
        // at the end.
        std::remove(log_path.c_str());
        rig.eng->set_log_file(log_path);
        rig.start(relay.port());
        auto conn = accept_join(relay, rig);
        ASSERT_TRUE(conn);
        conn->send_type(PKT_JOIN_ACK);
        conn->send_type(PKT_PEER_READY);
        ASSERT_TRUE(wait_until([&] { return rig.eng->state() == LinkState::PeerConnected; }));
        // Moves the numbering on to 3, so that the 0 expected on the new connection shows a real
        // restart.
        for (std::uint32_t k = 0; k < 3; ++k)
            rig.step(make_block(k));
        if (c.close) {
            // The audio just sent may still be unread, and Linux then closes with a reset and not
            // with an orderly end. Both have to be reported as RelayClosed.
            conn.reset();
        } else {
            conn->send_raw(c.bytes);
        }

        ASSERT_TRUE(wait_until([&] { return rig.saw(LinkState::Lost); }));
        EXPECT_EQ(rig.last_of(LinkState::Lost)->reason, c.reason);
        // The engine connects again by itself, numbering from 0, devices still open.
        auto again = accept_join(relay, rig);
        ASSERT_TRUE(again);
        EXPECT_TRUE(rig.eng->running);
        EXPECT_FALSE(rig.eng->connected) << "the peer is not ready on the new connection yet";
        EXPECT_TRUE(rig.saw(LinkState::Rejoining));
        // In the first case the connection was already given up above and conn is null.
        if (conn) {
            EXPECT_TRUE(conn->wait_closed()) << "the broken connection stays open";
        }
        again->send_type(PKT_JOIN_ACK);
        again->send_type(PKT_PEER_READY);
        ASSERT_TRUE(wait_until([&] { return rig.eng->state() == LinkState::PeerConnected; }));
        // The hooks run on the engine's thread, a moment after the state it shows.
        EXPECT_TRUE(wait_until([&] { return rig.reached == 2 && rig.ready == 2; }))
            << "reached " << rig.reached << ", ready " << rig.ready;
        rig.step(make_block(50));
        Bytes pkt;
        ASSERT_EQ(again->read_skipping_keepalives(pkt), Conn::Got::Frame);
        const Received r = parse_packet(pkt);
        EXPECT_EQ(r.kind, Received::Kind::Audio);
        EXPECT_EQ(r.seq, 0u) << "a new connection numbers from 0";
        EXPECT_EQ(rig.eng->counters().rejoins, 1u);
        EXPECT_EQ(rig.state_flag_mismatch, 0);
        rig.eng->stop();
        EXPECT_EQ(rig.dev->open_streams(), 0);
        EXPECT_TRUE(again->wait_closed());
        EXPECT_EQ(rig.eng->state(), LinkState::Idle);
        // The log tells the story, reason included.
        std::ifstream f(log_path);
        // Read after stop has returned, since the last lines looked for are those about the end of
        // the link.
        const std::string log((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
        EXPECT_NE(log.find(std::string("state: link lost (") + link_reason_name(c.reason)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("counters: underruns"), std::string::npos);
        EXPECT_NE(log.find("stopped"), std::string::npos);
        std::remove(log_path.c_str());
    }
}

TEST(EngineStart, AFirstConnectionThatFailsIsReportedAndEndsTheLink) {
    struct Case {
        const char* host;
        int port;
    };
    // The first case is refused at once by a port where nobody listens. The second fails in the
    // name lookup, because names under .invalid are reserved and never resolve.
    const Case cases[] = {{"127.0.0.1", closed_port()}, {"no-such-relay.invalid", 7400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Rig rig;
        rig.eng->start_monitor(std::nullopt, std::nullopt);
        ASSERT_EQ(rig.dev->open_streams(), 2);
        // The call itself does not throw for either host. The failure comes later through
        // on_connect_failed, unlike the errors in the next test, which start throws directly.
        rig.eng->start(c.host, c.port, "room", ROLE_STUDIO, 128, std::nullopt, std::nullopt);
        EXPECT_FALSE(rig.eng->monitoring) << "start ends the monitor";
        EXPECT_EQ(rig.statuses, 1);
        // The longer limit leaves time for a slow name lookup.
        ASSERT_TRUE(wait_until([&] { return rig.connect_failures == 1; }, 15s));
        EXPECT_FALSE(rig.eng->running) << "the engine ends the link by itself";
        EXPECT_EQ(rig.dev->open_streams(), 0);
        EXPECT_FALSE(rig.connect_error.empty());
        ASSERT_TRUE(rig.last_of(LinkState::Idle));
        EXPECT_EQ(rig.last_of(LinkState::Idle)->reason, LinkReason::ConnectFailed);
        EXPECT_EQ(rig.eng->counters().rejoins, 0u) << "a link never made is not retried";
        // Opening the monitor again shows that the failed link let go of the devices and left the
        // engine usable.
        rig.eng->start_monitor(std::nullopt, std::nullopt);
        EXPECT_TRUE(rig.eng->monitoring);
        EXPECT_EQ(rig.dev->started_streams(), 2);
        rig.eng->stop();  // nothing left to end: the monitor stays
        EXPECT_TRUE(rig.eng->monitoring);
    }
    // "Connection refused" is the system's own text.
    Rig rig;
    rig.start(closed_port());
    ASSERT_TRUE(wait_until([&] { return rig.connect_failures == 1; }));
    EXPECT_EQ(rig.connect_error, std::system_category().message(ECONNREFUSED));
}

TEST(EngineStart, OtherFailuresAreStartErrorsAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::function<void(SteppedAudioBackend&)> arrange;
        std::string room;
        int port;  // -2: the fake relay's
        bool connects;
        // True just for the bad room name: that error has to be found before start touches the
        // running monitor. The device and port failures come after the monitor has been ended.
        bool monitor_survives;
    };
    // The devices open before the connection is made, so a device failure never connects.
    const Case cases[] = {
        {"input does not open", [](auto& d) { d.set_fail_open(SteppedAudioBackend::MIC, true); },
         "room", -2, false, false},
        {"input does not start", [](auto& d) { d.set_fail_start(SteppedAudioBackend::MIC, true); },
         "room", -2, false, false},
        {"output does not open",
         [](auto& d) { d.set_fail_open(SteppedAudioBackend::SPEAKERS, true); }, "room", -2, false,
         false},
        {"room outside ASCII", [](auto&) {}, "citt\xC3\xA0", -2, false, true},
        {"port above 65535", [](auto&) {}, "room", 65536, false, false},
        {"negative port", [](auto&) {}, "room", -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay;
        Rig rig;
        rig.eng->start_monitor(std::nullopt, std::nullopt);
        // The faults are switched on after the monitor has opened, so they hit the streams that
        // start opens and not the monitor's own.
        c.arrange(*rig.dev);
        try {
            rig.eng->start("127.0.0.1", c.port == -2 ? relay.port() : c.port, c.room, ROLE_STUDIO,
                           128, std::nullopt, std::nullopt);
            ADD_FAILURE() << "start succeeded";
        } catch (const StartError& e) {
            EXPECT_STRNE(e.what(), "");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a start error: " << e.what();
        }
        EXPECT_FALSE(rig.eng->running);
        EXPECT_EQ(rig.eng->monitoring.load(), c.monitor_survives);
        EXPECT_EQ(rig.dev->open_streams(), c.monitor_survives ? 2 : 0);
        // Where no connection is expected the wait has to run out to prove it, so it is kept at
        // 100 ms.
        auto conn = relay.accept(c.connects ? 5s : 100ms);
        EXPECT_EQ(conn != nullptr, c.connects);
        if (conn) {
            Bytes pkt;
            EXPECT_EQ(conn->read_packet(pkt), Conn::Got::Closed) << "no JOIN, only a close";
        }
    }
}

// A quick stop and start: the old link's workers and queued packets stay in the old link.
TEST(EngineLink, QuickRestartKeepsTheOldLinkOutOfTheNewOne) {
    FakeRelay relay(4096);
    Rig rig;
    rig.eng->set_keepalive_interval(20ms);
    rig.start(relay.port());
    auto c1 = accept_join(relay, rig);
    ASSERT_TRUE(c1);
    c1->send_type(PKT_PEER_READY);
    ASSERT_TRUE(wait_until([&] { return rig.eng->connected.load(); }));
    std::uint32_t k = 0;
    // Fills the queue while c1 goes unread, so that the old link is stopped with packets still
    // waiting.
    while (rig.eng->tx_dropped() == 0 && k < 20000)
        rig.step(make_block(k++));
    ASSERT_GT(rig.eng->tx_dropped(), 0u);  // a full queue is left behind

    std::atomic<int> new_hooks{0};
    rig.eng->stop();
    // The hooks are replaced after stop has returned, when the old link no longer runs them. From
    // here rig.ready stays at 1, and a late report from the old link would show up in new_hooks.
    rig.eng->on_peer_ready = [&] { ++new_hooks; };
    rig.eng->on_relay_reached = [&] { ++new_hooks; };
    rig.start(relay.port());
    auto c2 = accept_join(relay, rig);
    ASSERT_TRUE(c2);
    // Reads through the old link's backlog until the close comes.
    EXPECT_TRUE(c1->wait_closed()) << "the old connection stays open";

    // Several keepalive periods of the new link: keepalives only, none of the old audio.
    Bytes pkt;
    int keepalives = 0;
    // Uses read_packet and not the variant that skips keepalives, so that any other packet fails
    // the comparison. Five packets at 20 ms apart give leftovers of the old link about 100 ms to
    // turn up.
    while (keepalives < 5) {
        ASSERT_EQ(c2->read_packet(pkt), Conn::Got::Frame);
        ASSERT_EQ(pkt, build_keepalive(encode_room("test1")));
        ++keepalives;
    }
    EXPECT_FALSE(rig.eng->connected);
    EXPECT_EQ(rig.ready, 1);
    EXPECT_EQ(new_hooks, 0);
    c2->send_type(PKT_PEER_READY);
    ASSERT_TRUE(wait_until([&] { return rig.eng->connected.load(); }));
    EXPECT_EQ(new_hooks, 1);
    // The block's content says 7 while the packet must say 0: the number comes from the link and
    // not from the audio.
    rig.step(make_block(7));
    ASSERT_EQ(c2->read_skipping_keepalives(pkt), Conn::Got::Frame);
    EXPECT_EQ(parse_packet(pkt).seq, 0u) << "numbers start again at 0";
}

TEST(EngineLink, DestroyingTheEngineWithALinkRunningEndsItPromptly) {
    FakeRelay relay;
    auto rig = std::make_unique<Rig>(false);
    rig->start(relay.port());  // the keepalive thread is in its 8 s wait
    auto conn = accept_join(relay, *rig);
    ASSERT_TRUE(conn);
    conn->send_type(PKT_PEER_READY);
    ASSERT_TRUE(wait_until([&] { return rig->eng->connected.load(); }));
    for (std::uint32_t k = 0; k < 10; ++k)
        rig->step(sine_block(k, 300));
    // Keeps the devices reachable for the stream check after the engine is gone.
    auto dev = rig->dev;
    const auto t0 = Clock::now();
    rig->eng.reset();
    EXPECT_LT(Clock::now() - t0, 4s) << "stop waited for the keepalive's sleep";
    EXPECT_EQ(dev->open_streams(), 0);
    Bytes pkt;
    Conn::Got g;
    // Audio queued before the end may still arrive. The BYE has to come after it, and then the
    // close with nothing in between.
    while ((g = conn->read_packet(pkt)) == Conn::Got::Frame && pkt[0] == PKT_AUDIO) {
    }
    ASSERT_EQ(g, Conn::Got::Frame);
    EXPECT_EQ(pkt[0], PKT_BYE);
    EXPECT_EQ(conn->read_packet(pkt), Conn::Got::Closed);
}

TEST(EngineLink, ReceptionOffPlaysSilenceAndKeepsNoBacklog) {
    FakeRelay relay;
    Rig rig(true, 40);
    auto sink = std::make_shared<RecordingSink>();
    rig.eng->set_stream_server(sink);
    rig.start(relay.port());
    auto conn = accept_join(relay, rig);
    ASSERT_TRUE(conn);
    const auto codec = make_codec(0, false);
    const RoomCode room = encode_room("peer");
    int barriers = 0;
    // Sends the blocks numbered from `from` up to but not including `to`, then a chat as a marker.
    // Returning once the chat is reported lets the test step the devices knowing that the audio
    // has been dealt with.
    auto send_audio = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t s = from; s < to; ++s) {
            Bytes pkt(HDR_AUDIO);
            write_audio_header(std::span(pkt).first<HDR_AUDIO>(), room, s);
            const Bytes payload = codec->encode(make_block(s));
            pkt.insert(pkt.end(), payload.begin(), payload.end());
            conn->send_packet(pkt);
        }
        // Everything before a chat has been handled once the chat is reported.
        conn->send_packet(*build_chat(room, "sync", std::to_string(++barriers)));
        ASSERT_TRUE(
            wait_until([&] { return rig.chat_count() == static_cast<std::size_t>(barriers); }));
    };

    // Two of these four blocks are played before reception goes off. The other two stay in the
    // buffer, and the test shows later that they are never heard.
    send_audio(0, 4);
    EXPECT_TRUE(faded_in(rig.step(), make_block(0)));
    EXPECT_EQ(block_index(rig.step()), 1u);
    EXPECT_EQ(sink->count(), 2u);

    rig.eng->receive_enabled = false;
    rig.eng->peak_out = 0.0f;  // as the console does
    // What played last fades out over 5 ms rather than stopping in one sample.
    const Frame fade = rig.step();
    EXPECT_FALSE(is_silent(fade));
    EXPECT_TRUE(std::all_of(fade.begin() + 240 * CH, fade.end(), [](std::int16_t v) { return v == 0; }));
    send_audio(4, 200);  // four seconds of audio while reception is off
    EXPECT_EQ(rig.eng->jbuf()->level(), 0u) << "frames are kept while reception is off";
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(is_silent(rig.step()));
    // Nothing that happened since the console reset the meter, the fade included, may have raised
    // it again.
    EXPECT_EQ(rig.eng->peak_out.load(), 0.0f);

    rig.eng->receive_enabled = true;
    EXPECT_TRUE(is_silent(rig.step())) << "audio from before reception went off is played";
    send_audio(200, 203);
    EXPECT_TRUE(faded_in(rig.step(), make_block(200))) << "reception resumes with current audio";
    EXPECT_EQ(block_index(rig.step()), 201u);
    // The frames count up as two played, one fade, five silent, one silent after reception came
    // back, and two played: 11. Index 2 is the fade, 3 to 8 are silent, and 9 is block 200.
    EXPECT_GT(rig.eng->peak_out.load(), 0.0f);
    // The stream kept its time: one frame per block, silence while reception was off.
    ASSERT_EQ(sink->count(), 11u);
    for (std::size_t i = 3; i < 9; ++i)
        EXPECT_TRUE(is_silent(sink->frames[i])) << i;
    EXPECT_TRUE(faded_in(sink->frames[9], make_block(200)));
}

// ---- losing the link and getting it back -------------------------------------------------

class EngineRecovery : public ::testing::Test {
  protected:
    void link_pair() {
        a = std::make_unique<Rig>();
        b = std::make_unique<Rig>();
        a->start(relay->port(), ROLE_STUDIO, "radio1");
        b->start(relay->port(), ROLE_REMOTO, "radio1");
        ASSERT_TRUE(wait_until([&] {
            return a->eng->state() == LinkState::PeerConnected &&
                   b->eng->state() == LinkState::PeerConnected;
        })) << relay->log();
    }

    // Held by pointer so that a test can replace the process halfway. It comes before the rigs so
    // that it is destroyed after them.
    std::unique_ptr<test::RelayProcess> relay = std::make_unique<test::RelayProcess>();
    std::unique_ptr<Rig> a, b;
};

TEST_F(EngineRecovery, KilledRelayIsLostWithinTenSecondsAndTheLinkComesBackWithAudio) {
    link_pair();
    // Kept so that the new relay can listen on the port the engines go on trying.
    const std::uint16_t port = relay->port();
    const auto t0 = Clock::now();
    relay->kill();
    ASSERT_TRUE(
        wait_until([&] { return a->saw(LinkState::Lost) && b->saw(LinkState::Lost); }, 10s));
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_FALSE(a->eng->connected || a->eng->relay_reached);
    EXPECT_TRUE(a->eng->running) << "a lost link keeps trying";

    // Nothing listens for a while: the attempts fail and go on.
    ASSERT_TRUE(wait_until([&] {
        auto st = a->last_of(LinkState::Rejoining);
        return st && st->reason == LinkReason::ConnectFailed;
    }));
    relay = std::make_unique<test::RelayProcess>(
        std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(wait_until(
        [&] {
            return a->eng->state() == LinkState::PeerConnected &&
                   b->eng->state() == LinkState::PeerConnected;
        },
        15s))
        << relay->log();
    // The attempts that failed do not count; one loss that was mended is one rejoin.
    EXPECT_EQ(a->eng->counters().rejoins, 1u);
    EXPECT_EQ(a->dev->open_streams(), 2) << "the devices ran through";

    constexpr std::uint32_t N = 10;
    const std::uint64_t rx0 = b->eng->counters().received;
    for (std::uint32_t k = 0; k < N; ++k)
        a->step(make_block(k));
    ASSERT_TRUE(wait_until([&] { return b->eng->counters().received == rx0 + N; }));
    // The first block may fade in: playout starts again after the loss.
    EXPECT_TRUE(faded_in(b->step(), make_block(0)));
    for (std::uint32_t k = 1; k < N; ++k)
        EXPECT_EQ(block_index(b->step()), k);
}

TEST_F(EngineRecovery, StoppedRelayShowsPeerSilentThenLostOnceWritesStall) {
    link_pair();
    // Wakes the relay however the test ends, including through a failed assertion. The object is
    // local, so this happens before the fixture tears the relay process down.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{relay->pid()};
    // A stopped process keeps its sockets, and the kernel goes on accepting data for it until the
    // buffers fill. The engines therefore see silence at first and not a closed connection.
    ASSERT_EQ(::kill(relay->pid(), SIGSTOP), 0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            return a->eng->state() == LinkState::PeerSilent &&
                   b->eng->state() == LinkState::PeerSilent;
        },
        3s));
    // The silence began a little before t0 was taken, so the lower bound leaves 100 ms below the
    // full 2 s.
    EXPECT_GT(Clock::now() - t0, 1900ms) << "silent before 2 s without audio";
    EXPECT_TRUE(a->eng->connected) << "silence changes what is shown, never what is sent";

    // The studio keeps sending; once the relay's buffers are full its writes stall.
    const auto end = Clock::now() + 30s;
    std::uint32_t k = 0;
    // The steps are not paced, so the buffers fill as fast as blocks can be made. After that the
    // rig's write stall limit of 1 s has to end the link; the 30 s are a bound for the test
    // itself.
    while (!a->saw(LinkState::Lost) && Clock::now() < end)
        a->step(make_block(k++));
    ASSERT_TRUE(a->saw(LinkState::Lost)) << k << " blocks";
    EXPECT_EQ(a->last_of(LinkState::Lost)->reason, LinkReason::WriteStalled);
}

TEST_F(EngineRecovery, PeerThatLeavesIsSilentAndGreenAgainWhenItRejoins) {
    link_pair();
    b->step(make_block(0));
    b->eng->stop();
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_until([&] { return a->eng->state() == LinkState::PeerSilent; }, 3s));
    EXPECT_TRUE(a->eng->running && a->eng->connected);

    b->start(relay->port(), ROLE_REMOTO, "radio1");
    ASSERT_TRUE(wait_until([&] { return b->eng->connected.load(); })) << relay->log();
    // The peer's audio brings the state back.
    const auto end = Clock::now() + 5s;
    std::uint32_t k = 1;
    // One block may not be enough, since the state changes on the engine's own thread. The peer
    // therefore keeps sending until the state is back or 5 s have passed.
    while (a->eng->state() != LinkState::PeerConnected && Clock::now() < end) {
        b->step(make_block(k++));
        std::this_thread::sleep_for(5ms);  // paces the peer's blocks; the wait is bounded
    }
    EXPECT_EQ(a->eng->state(), LinkState::PeerConnected);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(a->eng->counters().rejoins, 0u) << "this end never lost its link";
}

// A listener whose accept queue is full: the kernel drops new handshakes, so a connection
// attempt hangs as one towards a slow or unreachable relay does.
class SlowListener {
  public:
    SlowListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a backlog of 0 Linux still lets one connection wait in the queue. The filler takes
        // that place and is never accepted, so the handshakes that come later get no answer.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
            throw std::runtime_error("slow listener: cannot listen");
        // getsockname writes the port chosen by the kernel into `a`, and the filler's connect
        // below uses that same address.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~SlowListener() {
        ::close(filler_);
        ::close(fd_);
    }
    int port() const { return port_; }

    // True when a connection attempt is still pending after `wait`.
    bool hangs(std::chrono::milliseconds wait) const {
        // The socket does not block, so connect returns at once and poll does the waiting. It
        // reports the socket writable when the attempt succeeds or fails, so a result of 0 means
        // that it is still undecided.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{c, POLLOUT, 0};
        const bool pending = ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
        ::close(c);
        return pending;
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

TEST(EngineStop, DisconnectDuringASlowConnectOrARejoinStopsAtOnce) {
    {
        SCOPED_TRACE("slow connect");
        SlowListener slow;
        // Checks the fixture first: if connections got through here, the test would no longer be
        // about a slow connect.
        ASSERT_TRUE(slow.hangs(300ms)) << "the fixture does not hold a connection back";
        Rig rig;
        const auto t_start = Clock::now();
        rig.start(slow.port());
        EXPECT_LT(Clock::now() - t_start, 1s) << "start waited for the connection";
        EXPECT_EQ(rig.eng->state(), LinkState::Connecting);
        EXPECT_TRUE(rig.saw(LinkState::Connecting));
        const auto t0 = Clock::now();
        rig.eng->stop();
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_FALSE(rig.eng->running);
        EXPECT_EQ(rig.dev->open_streams(), 0);
        EXPECT_EQ(rig.connect_failures, 0) << "a cancelled connection is no failure";
        EXPECT_EQ(rig.eng->state(), LinkState::Idle);
    }
    {
        SCOPED_TRACE("waiting to rejoin");
        FakeRelay relay;
        Rig rig;
        // This replaces the rig's timing as a whole, so the fields not set here go back to their
        // defaults. The 30 s backoff makes sure that stop comes while the engine is waiting for
        // its next attempt.
        AudioEngine::Timing t;
        t.backoff_first = 30s;
        rig.eng->set_timing(t);
        rig.start(relay.port());
        auto conn = accept_join(relay, rig);
        ASSERT_TRUE(conn);
        conn.reset();
        ASSERT_TRUE(wait_until([&] { return rig.saw(LinkState::Lost); }));
        // Counted after the loss was reported and before stop, so that a report made by stop
        // itself would show as a difference.
        const std::size_t reported = rig.state_count();
        const auto t0 = Clock::now();
        rig.eng->stop();
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_FALSE(rig.eng->running);
        EXPECT_EQ(rig.dev->open_streams(), 0);
        EXPECT_EQ(rig.state_count(), reported) << "a state reported after stop";
        EXPECT_EQ(relay.accept(300ms), nullptr) << "connected again after stop";
    }
}

// ---- the monitor -----------------------------------------------------------------------

TEST(EngineMonitor, OpensOnceAndNeverDuringALink) {
    FakeRelay relay;
    Rig rig;
    rig.eng->start_monitor(SteppedAudioBackend::LINE_IN, SteppedAudioBackend::CABLE);
    // The monitor is open already, so this call must change nothing; a second pair of devices
    // would make 4 open streams.
    rig.eng->start_monitor(std::nullopt, std::nullopt);
    EXPECT_EQ(rig.dev->open_streams(), 2);
    Frame in{};
    // A single negative sample on one channel is enough to show that the meter takes absolute
    // values and looks at both channels.
    in[5] = -16384;
    rig.step(in);
    EXPECT_NEAR(rig.eng->peak_in.load(), 16384.0f / 32767.0f, 1e-4f);
    rig.eng->stop_monitor();
    rig.eng->stop_monitor();
    EXPECT_EQ(rig.dev->open_streams(), 0);
    EXPECT_FALSE(rig.eng->monitoring);

    rig.eng->start_monitor(std::nullopt, std::nullopt);
    rig.start(relay.port());
    EXPECT_FALSE(rig.eng->monitoring) << "start ends the monitor";
    // Held until the end of the test so that the link stays up while the monitor is asked for
    // again.
    auto conn = accept_join(relay, rig);
    rig.eng->start_monitor(std::nullopt, std::nullopt);
    EXPECT_FALSE(rig.eng->monitoring);
    EXPECT_EQ(rig.dev->open_streams(), 2);
    rig.eng->stop();
    EXPECT_EQ(rig.dev->open_streams(), 0);

    rig.dev->set_fail_start(SteppedAudioBackend::MIC, true);
    // The failure comes when the input starts, after it has been opened, so the engine has to
    // close what it opened before it throws.
    EXPECT_THROW(rig.eng->start_monitor(std::nullopt, std::nullopt), DeviceError);
    EXPECT_FALSE(rig.eng->monitoring);
    EXPECT_EQ(rig.dev->open_streams(), 0);
}

// The console swaps the buffer and the sink while the monitor's output callback runs.
TEST(EngineMonitor, BufferAndSinkSwapSafelyUnderARunningOutput) {
    Rig rig;
    rig.eng->start_monitor(std::nullopt, std::nullopt);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // The thread has to be joined before this function returns, because destroying a running
    // std::thread ends the program. For that reason the swapping loop below has no assertion that
    // could leave early.
    std::thread audio([&] {
        Frame out{};
        while (!done) {
            rig.dev->step(Frame{}, out);
            // Each new buffer fades in; what played fades out over 5 ms on a swap.
            const bool fade_out =
                std::all_of(out.begin() + 240 * CH, out.end(), [](std::int16_t v) { return v == 0; });
            // Block 9 is the sole content of all the buffers, so whatever buffer a frame came
            // from, it must be silence, block 9 whole, or block 9 fading in, fading out or being
            // concealed. Anything else would be a torn or mixed frame.
            if (!is_silent(out) && block_index(out) != 9u && !looks_concealed(out, make_block(9)) &&
                !faded_in(out, make_block(9)) && !fade_out)
                ++bad;
        }
    });
    // Swap until the callback has also run a good many blocks, so the two really overlap.
    // A swap makes a 600 KB buffer: under a sanitizer on a loaded machine 300 of them may
    // not fit in the time, and enough overlap is what counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int i = 0;
    for (; i < 300 || rig.dev->blocks() < 200; ++i) {
        if (std::chrono::steady_clock::now() > deadline) break;
        // A delay of 0 lets a buffer play without waiting to fill, so that even one replaced soon
        // afterwards has a chance to be heard.
        auto jb = std::make_shared<JitterBuffer>(0);
        for (std::uint32_t s = 0; s < 4; ++s)
            jb->push(s, make_block(9));
        rig.eng->set_jbuf(jb);
        // Alternates between a new sink and none, so the callback meets both a sink that is
        // replaced and one that is taken away.
        rig.eng->set_stream_server(i % 2 ? std::make_shared<RecordingSink>() : nullptr);
    }
    done = true;
    audio.join();
    EXPECT_GE(rig.dev->blocks(), 200u) << "the output callback barely ran";
    // The loop normally ends at 300 swaps or more. Where the deadline cut it short, 50 are still
    // accepted as enough overlap.
    EXPECT_GE(i, 50) << "only " << i << " swaps in 20 s";
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vn
