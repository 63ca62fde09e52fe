// The audio engine: the monitor, and the link to the relay. A start makes one Session: the
// devices, the codec, the transmit queue and a link thread that connects, watches the
// connection and rejoins after a loss. Each relay connection is one Link with its socket and
// its transmit, receive and keepalive threads, so a worker of an ended connection can never
// act in the next one.
#include "link/audio_engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "link/link_log.h"
#include "link/playout.h"
#include "link/relay_socket.h"

namespace vn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kTxCapacity = 120;
constexpr auto kTxWait = milliseconds(200);
// A control packet written from the GUI thread gives up after this long rather than freeze
// the window behind a stalled connection.
constexpr auto kCtrlSendLimit = std::chrono::seconds(1);
// How often a write waiting on a full socket, or a connection attempt, looks whether it
// should give up.
constexpr int kPollSliceMs = 20;
// How often the link thread looks at the peer's audio.
constexpr auto kWatchTick = milliseconds(50);
constexpr auto kCountersLogEvery = std::chrono::seconds(60);
constexpr float kPeakDecay = 0.88f;
constexpr std::size_t kMaxAudioPacket = HDR_AUDIO + MAX_PAYLOAD;
constexpr const char* kStatusConnecting = "Connessione al relay...";

void raise_peak(std::atomic<float>& peak, std::span<const std::int16_t> block) {
    const float p = block_peak(block);
    peak.store(std::max(peak.load(std::memory_order_relaxed) * kPeakDecay, p),
               std::memory_order_relaxed);
}

// AUDIO packets from the input callback to the transmit thread, for the whole session. Every
// slot is allocated up front, and the lock is held only to copy a packet in or out, never
// across I/O. Each packet carries the number of the connection it was made for: one made for
// an earlier connection is thrown away, never sent into the next one.
class TxQueue {
  public:
    TxQueue() : data_(kTxCapacity * kMaxAudioPacket), lens_(kTxCapacity, 0), gens_(kTxCapacity) {}

    // Never waits; a full queue drops the new packet.
    bool try_push(std::span<const std::uint8_t> pkt, std::uint32_t gen) {
        if (pkt.size() > kMaxAudioPacket) return false;
        {
            std::lock_guard lock(mu_);
            if (count_ == kTxCapacity) return false;
            const std::size_t slot = (head_ + count_) % kTxCapacity;
            std::memcpy(&data_[slot * kMaxAudioPacket], pkt.data(), pkt.size());
            lens_[slot] = pkt.size();
            gens_[slot] = gen;
            ++count_;
        }
        cv_.notify_one();
        return true;
    }

    // Copies the oldest packet of connection `gen` into out; 0 on time-out or once `run`
    // is cleared (woken by wake()).
    std::size_t pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out, milliseconds wait,
                         std::uint32_t gen, const std::atomic<bool>& run) {
        std::unique_lock lock(mu_);
        const auto until = Clock::now() + wait;
        for (;;) {
            if (!cv_.wait_until(lock, until, [&] { return count_ > 0 || !run.load(); })) return 0;
            if (!run.load()) return 0;
            const std::size_t slot = head_;
            head_ = (head_ + 1) % kTxCapacity;
            --count_;
            if (gens_[slot] != gen) continue;
            const std::size_t n = lens_[slot];
            std::memcpy(out.data(), &data_[slot * kMaxAudioPacket], n);
            return n;
        }
    }

    void wake() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> lens_;
    std::vector<std::uint32_t> gens_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Why a connection attempt failed, as the link reports it.
LinkReason connect_reason(tcp::ConnectFailure f) {
    switch (f) {
        case tcp::ConnectFailure::CertUntrusted:
            return LinkReason::CertUntrusted;
        case tcp::ConnectFailure::CertWrongName:
            return LinkReason::CertWrongName;
        case tcp::ConnectFailure::CaFile:
            return LinkReason::CaFile;
        case tcp::ConnectFailure::Tls:
            return LinkReason::TlsFailed;
        default:
            return LinkReason::ConnectFailed;
    }
}

// What a failed read or write says about the connection.
LinkReason reason_of(int err, LinkReason otherwise) {
    if (tcp::is_dead_path(err)) return LinkReason::DeadPath;
    if (tcp::is_reset(err)) return LinkReason::RelayClosed;
    return otherwise;
}

// A shared pointer that the GUI thread replaces while an audio callback may be copying it.
// The spin lock is held only for a pointer copy or swap, never across other work.
template <class T>
class SharedSlot {
  public:
    std::shared_ptr<T> load() const {
        lock();
        std::shared_ptr<T> p = ptr_;
        busy_.store(false, std::memory_order_release);
        return p;
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
        lock();
        ptr_.swap(p);
        busy_.store(false, std::memory_order_release);
        return p;
    }

  private:
    void lock() const {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<T> ptr_;
};

struct Session;

// One relay connection: its socket, send lock and threads.
struct Link {
    Link(Session& s, std::unique_ptr<tcp::Connection> c, std::uint32_t gen)
        : session(s), conn(std::move(c)), gen(gen) {}

    Session& session;
    std::unique_ptr<tcp::Connection> conn;
    const std::uint32_t gen;
    std::atomic<bool> running{true};
    std::atomic<bool> lost{false};
    LinkReason reason = LinkReason::None;  // set once, under Session::mu, before lost
    std::string detail;
    std::atomic<bool> got_ack{false};
    std::atomic<bool> got_ready{false};
    std::atomic<Clock::rep> last_audio{0};

    // The send lock, as a flag under a mutex so that taking it can be bounded in time.
    std::mutex send_mu;
    std::condition_variable send_cv;
    bool sending = false;
    bool broken = false;  // a frame was cut short: nothing more may be written

    std::mutex wake_mu;
    std::condition_variable wake_cv;

    std::thread tx, rx, ka;
    std::mutex finish_mu;
    bool finished = false;

    void fail(LinkReason r, std::string text);

    // Writes one framed packet whole, or loses it. Gives up when the deadline passes or,
    // with watch_running, when the link ends; a frame cut short breaks the stream.
    bool send_frame(std::span<const std::uint8_t> frame, Clock::time_point deadline,
                    bool watch_running) {
        {
            std::unique_lock lock(send_mu);
            while (!send_cv.wait_until(lock, std::min(deadline, Clock::now() + kTxWait),
                                       [this] { return !sending; })) {
                if (Clock::now() >= deadline || (watch_running && !running.load())) return false;
            }
            sending = true;
        }
        const bool ok = write_whole(frame, deadline, watch_running);
        {
            std::lock_guard lock(send_mu);
            sending = false;
        }
        send_cv.notify_one();
        return ok;
    }

    // Holder of the send lock only.
    bool write_whole(std::span<const std::uint8_t> frame, Clock::time_point deadline,
                     bool watch_running);

    bool send_packet(const std::vector<std::uint8_t>& pkt) {
        const auto frame = frame_packet(pkt);
        return send_frame(frame, Clock::now() + kCtrlSendLimit, false);
    }

    void wake();

    // Wakes the receive thread, joins the workers, then closes the socket. Only after the
    // join may the descriptor go, or a worker could touch a number reused by the next link.
    // Safe to call twice and from two threads.
    void finish() {
        std::lock_guard g(finish_mu);
        if (finished) return;
        finished = true;
        running.store(false);
        wake();
        if (conn) conn->shutdown();
        for (std::thread* t : {&tx, &rx, &ka}) {
            if (t->joinable()) t->join();
        }
        if (conn) {
            conn->drain_and_close();
            conn.reset();
        }
    }
};

// Everything from one start to its stop: what the connections share.
struct Session {
    std::string host;
    std::uint16_t port = 0;
    RoomCode room{};
    std::uint8_t role = 0;
    std::shared_ptr<FrameCodec> codec;
    milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};
    AudioEngine::Timing timing;
    std::unique_ptr<LinkLog> log;

    tcp::TlsOptions tls;

    std::function<void()> on_relay_reached;
    std::function<void(const std::string&)> on_listen_token;
    std::function<void()> on_peer_ready;
    std::function<void(bool)> on_cue;
    std::function<void(const std::string&, const std::string&)> on_chat;
    std::function<void(const LinkStatus&)> on_state;
    std::function<void(const std::string&)> on_connect_failed;

    // Set by stop; every wait of the link thread and of a connection attempt looks at it.
    std::atomic<bool> stopping{false};
    // Held while a hook runs or a state changes, and by stop as it begins, so no hook runs
    // and no flag is set once stop has begun.
    std::mutex hook_mu;

    std::mutex mu;  // the current link, loss reasons; with cv, wakes the link thread
    std::condition_variable cv;
    std::shared_ptr<Link> link;

    TxQueue tx_q;
    std::atomic<std::uint32_t> gen{0};  // number of the current connection

    // Input callback only.
    std::uint32_t seq = 0;
    std::uint32_t seq_gen = 0;
    Frame in_frame{};
    std::array<std::uint8_t, kMaxAudioPacket> in_pkt{};

    std::thread thread;  // the link thread

    std::shared_ptr<Link> current_link() {
        std::lock_guard g(mu);
        return link;
    }
};

void Link::fail(LinkReason r, std::string text) {
    {
        std::lock_guard g(session.mu);
        if (lost.load()) return;
        reason = r;
        detail = std::move(text);
        lost.store(true);
    }
    session.cv.notify_all();
}

void Link::wake() {
    { std::lock_guard g(wake_mu); }
    wake_cv.notify_all();
    session.tx_q.wake();
}

bool Link::write_whole(std::span<const std::uint8_t> frame, Clock::time_point deadline,
                       bool watch_running) {
    if (!conn || broken) return false;
    std::size_t sent = 0;
    auto progress = Clock::now();
    while (sent < frame.size()) {
        int err = 0;
        const long n = conn->send_some(frame.data() + sent, frame.size() - sent, err);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            progress = Clock::now();
            continue;
        }
        if (n == 0) {
            const auto now = Clock::now();
            if (watch_running && !running.load()) {
                if (sent > 0) broken = true;
                return false;
            }
            if (now - progress >= session.timing.write_stall) {
                broken = true;
                fail(LinkReason::WriteStalled, {});
                return false;
            }
            if (now >= deadline) {
                if (sent > 0) {
                    // The framing is lost: this connection can carry nothing more.
                    broken = true;
                    fail(LinkReason::WriteStalled, {});
                }
                return false;
            }
            conn->wait_writable(kPollSliceMs);
            continue;
        }
        broken = true;
        fail(reason_of(err, LinkReason::WriteFailed), tcp::error_text(err));
        return false;
    }
    return true;
}

}  // namespace

const char* link_state_name(LinkState s) {
    switch (s) {
        case LinkState::Idle:
            return "idle";
        case LinkState::Connecting:
            return "connecting";
        case LinkState::RelayReached:
            return "relay reached";
        case LinkState::PeerConnected:
            return "peer connected";
        case LinkState::PeerSilent:
            return "peer silent";
        case LinkState::Lost:
            return "link lost";
        case LinkState::Rejoining:
            return "rejoining";
    }
    return "?";
}

const char* link_reason_name(LinkReason r) {
    switch (r) {
        case LinkReason::None:
            return "";
        case LinkReason::RelayClosed:
            return "relay closed the connection";
        case LinkReason::ReadFailed:
            return "read failed";
        case LinkReason::BadLength:
            return "bad frame length";
        case LinkReason::WriteFailed:
            return "write failed";
        case LinkReason::WriteStalled:
            return "write stalled";
        case LinkReason::DeadPath:
            return "network path dead";
        case LinkReason::ConnectFailed:
            return "connection failed";
        case LinkReason::CertUntrusted:
            return "relay certificate not trusted";
        case LinkReason::CertWrongName:
            return "relay certificate for another name";
        case LinkReason::CaFile:
            return "CA file unreadable";
        case LinkReason::TlsFailed:
            return "TLS handshake failed";
    }
    return "?";
}

struct AudioEngine::Impl {
    AudioEngine& self;
    std::shared_ptr<AudioBackend> backend;

    // Swapped by the GUI thread while an output callback may be using them; the previous
    // object is kept one more swap so a callback never holds the last reference.
    SharedSlot<JitterBuffer> jbuf;
    SharedSlot<FrameSink> sink;
    std::shared_ptr<JitterBuffer> retired_jbuf;
    std::shared_ptr<FrameSink> retired_sink;

    Playout playout;
    std::atomic<Clock::rep> last_push{0};  // when the receive thread last filled jbuf
    std::function<Clock::time_point()> clock_fn;
    Clock::time_point clock() const { return clock_fn ? clock_fn() : Clock::now(); }
    std::atomic<std::uint64_t> jbuf_gen{0};  // changes with every set_jbuf
    std::uint64_t seen_jbuf_gen = 0;         // output callback only
    const JitterBuffer* last_jb = nullptr;   // output callback only; compared, never used
    bool last_receive = true;                // output callback only
    Frame out_frame{};                       // output callback only

    std::mutex ops_mu;      // serialises start, stop and the monitor
    std::mutex streams_mu;  // opening and closing the device streams (the link thread too)
    std::unique_ptr<AudioStream> stream_in, stream_out;

    mutable std::mutex session_mu;  // guards the pointer
    std::shared_ptr<Session> session;

    mutable std::mutex codec_mu;
    std::shared_ptr<FrameCodec> codec;

    mutable std::mutex status_mu;
    LinkStatus status;

    std::atomic<std::uint64_t> tx_dropped{0};
    std::atomic<std::uint64_t> rejoins{0};
    bool force_pcm = false;
    milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};
    Timing timing;
    std::string log_path;
    tcp::TlsOptions tls;

    explicit Impl(AudioEngine& e, std::shared_ptr<AudioBackend> b)
        : self(e), backend(std::move(b)) {
        jbuf.exchange(std::make_shared<JitterBuffer>(JITTER_TARGET_MS));
    }

    std::shared_ptr<Session> current_session() const {
        std::lock_guard g(session_mu);
        return session;
    }

    // Caller holds s.hook_mu.
    void set_state(Session& s, LinkStatus st) {
        if (s.stopping.load()) return;
        self.state_.store(st.state);
        {
            std::lock_guard g(status_mu);
            status = st;
        }
        if (s.log) {
            std::string line = std::string("state: ") + link_state_name(st.state);
            if (st.reason != LinkReason::None)
                line += std::string(" (") + link_reason_name(st.reason);
            if (!st.detail.empty()) line += ": " + st.detail;
            if (st.reason != LinkReason::None) line += ")";
            if (st.attempt > 0) line += " attempt " + std::to_string(st.attempt);
            s.log->write(line);
        }
        if (s.on_state) {
            try {
                s.on_state(st);
            } catch (...) {
            }
        }
    }

    void log_counters(Session& s) {
        if (!s.log) return;
        const LinkCounters c = self.counters();
        char line[320];
        std::snprintf(line, sizeof line,
                      "counters: underruns %llu, concealed %llu, late %llu, dropped %llu, "
                      "tx dropped %llu, rejoins %llu, compressed %llu ms, fill %zu, "
                      "delay %.1f ms, correction %d ppm",
                      static_cast<unsigned long long>(c.underruns),
                      static_cast<unsigned long long>(c.concealed),
                      static_cast<unsigned long long>(c.late),
                      static_cast<unsigned long long>(c.dropped),
                      static_cast<unsigned long long>(c.tx_dropped),
                      static_cast<unsigned long long>(c.rejoins),
                      static_cast<unsigned long long>(c.compressed_ms), c.fill,
                      static_cast<double>(c.delay_ms), c.correction_ppm);
        s.log->write(line);
    }

    void cb_in(Session* s, const std::int16_t* in, unsigned long frames) {
        if (!self.running.load() && !self.monitoring.load()) return;
        if (!in || frames != static_cast<unsigned long>(FRAME_SAMP)) return;
        const std::span<const std::int16_t> block(in, FRAME_SAMPLES);
        raise_peak(self.peak_in, block);
        if (!s || !self.connected.load()) return;

        // A new connection numbers from 0.
        const std::uint32_t gen = s->gen.load();
        if (gen != s->seq_gen) {
            s->seq_gen = gen;
            s->seq = 0;
        }
        std::copy(block.begin(), block.end(), s->in_frame.begin());
        std::size_t n = 0;
        try {
            n = s->codec->encode_into(s->in_frame,
                                      std::span(s->in_pkt).subspan(HDR_AUDIO, MAX_PAYLOAD));
        } catch (...) {
            return;  // dropped before it takes a number
        }
        write_audio_header(std::span(s->in_pkt).first<HDR_AUDIO>(), s->room, s->seq++);
        if (!s->tx_q.try_push(std::span(s->in_pkt).first(HDR_AUDIO + n), gen)) {
            tx_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void cb_out(std::int16_t* out, unsigned long frames) {
        if (!out) return;
        if (frames != static_cast<unsigned long>(FRAME_SAMP)) {
            std::fill_n(out, frames * CH, std::int16_t{0});
            return;
        }
        const bool receive = self.receive_enabled.load();
        // A new buffer, or reception switched, starts playout afresh: nothing from before
        // is concealed or stretched into it. The number is read before the pointer, so a
        // swap between the two is still seen (by the pointer).
        const std::uint64_t g = jbuf_gen.load(std::memory_order_acquire);
        std::shared_ptr<JitterBuffer> jb;
        if (receive) jb = jbuf.load();
        if (receive != last_receive || g != seen_jbuf_gen || jb.get() != last_jb) {
            last_receive = receive;
            seen_jbuf_gen = g;
            last_jb = jb.get();
            playout.request_reset();
        }
        const auto since =
            clock() - Clock::time_point(Clock::duration(last_push.load(std::memory_order_relaxed)));
        const Playout::Block b = playout.next(
            jb.get(), out_frame, std::chrono::duration<float, std::milli>(since).count());
        std::copy(out_frame.begin(), out_frame.end(), out);
        if (b != Playout::Block::Silence) raise_peak(self.peak_out, out_frame);
        // While linked the stream gets one frame per block, silence included, so the
        // playout software downstream keeps its time.
        if (self.running.load()) {
            if (auto s = sink.load()) s->push_pcm(out_frame);
        }
    }

    void open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Session* s) {
        std::lock_guard g(streams_mu);
        stream_out = backend->open_output(
            out_dev, [this](std::int16_t* out, unsigned long frames) { cb_out(out, frames); });
        stream_in = backend->open_input(
            in_dev,
            [this, s](const std::int16_t* in, unsigned long frames) { cb_in(s, in, frames); });
        stream_out->start();
        stream_in->start();
    }

    // Input first, then output; close() also stops and never throws.
    void close_streams() {
        std::lock_guard g(streams_mu);
        if (stream_in) stream_in->close();
        if (stream_out) stream_out->close();
        stream_in.reset();
        stream_out.reset();
    }

    void tx_loop(Link& lk) {
        std::vector<std::uint8_t> buf(HDR_LEN + kMaxAudioPacket);
        Session& s = lk.session;
        while (lk.running.load() && !lk.lost.load()) {
            const std::size_t n = s.tx_q.pop_wait(
                std::span(buf).subspan<HDR_LEN, kMaxAudioPacket>(), kTxWait, lk.gen, lk.running);
            if (n == 0) continue;
            const auto prefix = length_prefix(static_cast<std::uint32_t>(n));
            std::copy(prefix.begin(), prefix.end(), buf.begin());
            lk.send_frame(std::span(buf).first(HDR_LEN + n), Clock::time_point::max(), true);
        }
    }

    void keepalive_loop(Link& lk) {
        const auto frame = frame_packet(build_keepalive(lk.session.room));
        const auto interval = lk.session.keepalive;
        std::unique_lock lock(lk.wake_mu);
        for (;;) {
            if (lk.wake_cv.wait_for(lock, interval, [&] { return !lk.running.load(); })) return;
            lock.unlock();
            lk.send_frame(frame, Clock::time_point::max(), true);
            lock.lock();
        }
    }

    void rx_loop(Link& lk) {
        Session& s = lk.session;
        std::vector<std::uint8_t> buf(MAX_PACKET);
        Frame frame{};
        bool skipped = false;  // frames went unplayed while reception was off
        const auto end = [&](LinkReason r, int err) {
            if (!lk.running.load()) return;  // stop shut the socket down
            if (err > 0) r = reason_of(err, r);
            lk.fail(r, err > 0 ? tcp::error_text(err) : std::string());
        };
        while (lk.running.load()) {
            std::array<std::uint8_t, HDR_LEN> hdr{};
            if (const int e = lk.conn->recv_exact(hdr.data(), hdr.size()); e != 0) {
                return end(e < 0 ? LinkReason::RelayClosed : LinkReason::ReadFailed, e);
            }
            const auto len = parse_length(hdr);
            if (!len) return end(LinkReason::BadLength, 0);
            if (const int e = lk.conn->recv_exact(buf.data(), *len); e != 0) {
                return end(e < 0 ? LinkReason::RelayClosed : LinkReason::ReadFailed, e);
            }

            Received r;
            try {
                r = parse_packet(std::span(buf).first(*len));
            } catch (...) {
                continue;
            }
            if (r.kind == Received::Kind::Audio) {
                try {
                    s.codec->decode_into(r.payload, frame);
                } catch (...) {
                    continue;
                }
                lk.last_audio.store(Clock::now().time_since_epoch().count());
                // Frames that arrive while reception is off are not kept: when it comes
                // back the operator hears the peer as it is now, not a backlog. What was
                // held when it went off goes too, or it would play first on the way back.
                if (!self.receive_enabled.load()) {
                    if (!skipped) {
                        if (auto jb = jbuf.load()) jb->reset();
                        skipped = true;
                    }
                    continue;
                }
                auto jb = jbuf.load();
                if (!jb) continue;
                if (skipped) {
                    jb->reset();
                    skipped = false;
                }
                jb->push(r.seq, frame);
                last_push.store(clock().time_since_epoch().count(), std::memory_order_relaxed);
                continue;
            }

            std::lock_guard g(s.hook_mu);
            if (!lk.running.load() || lk.lost.load() || s.stopping.load()) return;
            try {
                switch (r.kind) {
                    case Received::Kind::JoinAck:
                        if (!lk.got_ack.exchange(true)) {
                            self.relay_reached.store(true);
                            const LinkState st = self.state_.load();
                            if (st == LinkState::Connecting || st == LinkState::Rejoining) {
                                set_state(s, {LinkState::RelayReached, LinkReason::None, {}, 0});
                            }
                            if (s.on_listen_token) s.on_listen_token(r.listen_token);
                            if (s.on_relay_reached) s.on_relay_reached();
                        }
                        break;
                    case Received::Kind::PeerReady:
                        if (!lk.got_ready.exchange(true)) {
                            // The peer gets its full grace before it counts as silent.
                            lk.last_audio.store(Clock::now().time_since_epoch().count());
                            self.connected.store(true);
                            set_state(s, {LinkState::PeerConnected, LinkReason::None, {}, 0});
                            if (s.on_peer_ready) s.on_peer_ready();
                        }
                        break;
                    case Received::Kind::Cue:
                        self.on_air.store(r.on_air);
                        if (s.on_cue) s.on_cue(r.on_air);
                        break;
                    case Received::Kind::Chat:
                        if (s.on_chat) s.on_chat(r.nick, r.message);
                        break;
                    default:
                        break;
                }
            } catch (...) {
                // A failing hook loses its packet, never the link.
            }
        }
    }

    // Waits up to d, or until stop. True when stopped.
    bool pause(Session& s, Clock::duration d) {
        std::unique_lock lock(s.mu);
        return s.cv.wait_for(lock, d, [&] { return s.stopping.load(); });
    }

    // Peer silence, from the age of the last AUDIO; changes what is shown, never what is sent.
    void watch_peer(Session& s, Link& lk) {
        std::lock_guard g(s.hook_mu);
        if (!lk.got_ready.load() || lk.lost.load() || s.stopping.load()) return;
        const Clock::time_point last{Clock::duration{lk.last_audio.load()}};
        const bool silent = Clock::now() - last > s.timing.peer_silence;
        const LinkState st = self.state_.load();
        if (silent && st == LinkState::PeerConnected) {
            set_state(s, {LinkState::PeerSilent, LinkReason::None, {}, 0});
        } else if (!silent && st == LinkState::PeerSilent) {
            set_state(s, {LinkState::PeerConnected, LinkReason::None, {}, 0});
        }
    }

    // The first connection failed: the link ends here, as a failed start would.
    void end_by_itself(Session& s, LinkReason reason, const std::string& err) {
        close_streams();
        std::lock_guard g(s.hook_mu);
        if (s.stopping.load()) return;
        self.running.store(false);
        self.connected.store(false);
        self.relay_reached.store(false);
        set_state(s, {LinkState::Idle, reason, err, 0});
        if (s.on_connect_failed) {
            try {
                s.on_connect_failed(err);
            } catch (...) {
            }
        }
    }

    void link_thread(Session& s) {
        bool ever_up = false;
        int attempt = 0;
        auto backoff = s.timing.backoff_first;
        auto last_counters = Clock::now();
        while (!s.stopping.load()) {
            tcp::ConnectError cerr;
            auto conn =
                tcp::open(s.host, s.port, s.tls,
                          tcp::Abort{Clock::now() + s.timing.connect_limit, &s.stopping}, cerr);
            if (s.stopping.load()) return;
            if (!conn) {
                const LinkReason why = connect_reason(cerr.kind);
                const std::string& err = cerr.text;
                if (!ever_up) return end_by_itself(s, why, err);
                {
                    std::lock_guard g(s.hook_mu);
                    set_state(s, {LinkState::Rejoining, why, err, attempt});
                }
                if (pause(s, backoff)) return;
                backoff = std::min(backoff * 2, s.timing.backoff_max);
                {
                    std::lock_guard g(s.hook_mu);
                    set_state(s, {LinkState::Rejoining, LinkReason::None, {}, ++attempt});
                }
                continue;
            }

            const std::uint32_t gen = s.gen.load() + 1;
            auto lk = std::make_shared<Link>(s, std::move(conn), gen);
            {
                std::lock_guard g(s.mu);
                if (s.stopping.load()) {
                    lk->conn.reset();
                    return;
                }
                s.link = lk;
            }
            s.gen.store(gen);
            Link& l = *lk;
            l.tx = std::thread([this, &l] { tx_loop(l); });
            l.rx = std::thread([this, &l] { rx_loop(l); });
            l.ka = std::thread([this, &l] { keepalive_loop(l); });
            l.send_packet(build_join(s.room, s.role));
            if (ever_up) rejoins.fetch_add(1);
            ever_up = true;

            while (!s.stopping.load() && !l.lost.load()) {
                {
                    std::unique_lock lock(s.mu);
                    s.cv.wait_for(lock, kWatchTick,
                                  [&] { return s.stopping.load() || l.lost.load(); });
                }
                watch_peer(s, l);
                if (Clock::now() - last_counters >= kCountersLogEvery) {
                    last_counters = Clock::now();
                    log_counters(s);
                }
            }
            if (s.stopping.load()) return;  // stop ends the link itself

            LinkStatus st{LinkState::Lost, LinkReason::None, {}, 0};
            {
                std::lock_guard g(s.mu);
                st.reason = l.reason;
                st.detail = l.detail;
            }
            {
                std::lock_guard g(s.hook_mu);
                self.connected.store(false);
                self.relay_reached.store(false);
                set_state(s, st);
            }
            log_counters(s);
            l.finish();
            {
                std::lock_guard g(s.mu);
                s.link.reset();
            }
            // A connection the relay answered was a working one: start the waits afresh.
            if (l.got_ack.load()) backoff = s.timing.backoff_first;
            attempt = 0;
            if (pause(s, backoff)) return;
            backoff = std::min(backoff * 2, s.timing.backoff_max);
            std::lock_guard g(s.hook_mu);
            set_state(s, {LinkState::Rejoining, st.reason, st.detail, ++attempt});
        }
    }

    // Ends the session: no hook after this begins; BYE on a live connection; devices closed;
    // every thread joined.
    void end_session() {
        std::shared_ptr<Session> s;
        {
            std::lock_guard g(session_mu);
            s = session;
        }
        if (!s) return;
        {
            std::lock_guard g(s->hook_mu);
            s->stopping.store(true);
            self.running.store(false);
            self.connected.store(false);
            self.relay_reached.store(false);
            self.state_.store(LinkState::Idle);
            std::lock_guard sg(status_mu);
            status = LinkStatus{};
        }
        { std::lock_guard g(s->mu); }
        s->cv.notify_all();
        if (auto lk = s->current_link()) {
            lk->running.store(false);
            lk->wake();
            if (!lk->lost.load()) lk->send_packet(build_bye(s->room));
        }
        close_streams();
        if (s->thread.joinable()) s->thread.join();
        if (auto lk = s->current_link()) lk->finish();
        if (s->log) s->log->write("stopped");
        std::lock_guard g(session_mu);
        session.reset();
    }
};

AudioEngine::AudioEngine(std::shared_ptr<AudioBackend> backend)
    : impl_(std::make_unique<Impl>(*this, std::move(backend))) {}

AudioEngine::~AudioEngine() {
    stop();
    stop_monitor();
}

void AudioEngine::start_monitor(std::optional<int> in_dev, std::optional<int> out_dev) {
    std::lock_guard ops(impl_->ops_mu);
    if (running.load() || monitoring.load()) return;
    // A link that ended by itself leaves its thread to be joined.
    impl_->end_session();
    monitoring.store(true);
    peak_in.store(0.0f);
    peak_out.store(0.0f);
    try {
        impl_->open_streams(in_dev, out_dev, nullptr);
    } catch (...) {
        impl_->close_streams();
        monitoring.store(false);
        throw;
    }
}

void AudioEngine::stop_monitor() {
    std::lock_guard ops(impl_->ops_mu);
    if (!monitoring.load()) return;
    monitoring.store(false);
    impl_->close_streams();
}

void AudioEngine::start(const std::string& relay_ip, int relay_port, const std::string& room,
                        std::uint8_t role, int bitrate, std::optional<int> in_dev,
                        std::optional<int> out_dev) {
    std::lock_guard ops(impl_->ops_mu);
    if (running.load()) throw StartError("a link is already running");
    impl_->end_session();  // one that ended by itself

    std::shared_ptr<FrameCodec> codec;
    try {
        codec = make_codec(bitrate, !impl_->force_pcm);
    } catch (const std::exception& e) {
        throw StartError(std::string("cannot create the codec: ") + e.what());
    }
    if (!codec) throw StartError("cannot create the codec");
    {
        std::lock_guard g(impl_->codec_mu);
        impl_->codec = codec;
    }

    auto s = std::make_shared<Session>();
    try {
        s->room = encode_room(room);
    } catch (const RoomCodeError&) {
        throw StartError("the room code \"" + room + "\" has a character outside ASCII");
    }
    s->host = relay_ip;
    s->role = role;
    s->codec = codec;
    s->keepalive = impl_->keepalive;
    s->timing = impl_->timing;
    if (!impl_->log_path.empty()) s->log = std::make_unique<LinkLog>(impl_->log_path);
    s->tls = impl_->tls;
    s->on_relay_reached = on_relay_reached;
    s->on_listen_token = on_listen_token;
    s->on_peer_ready = on_peer_ready;
    s->on_cue = on_cue;
    s->on_chat = on_chat;
    s->on_state = on_state;
    s->on_connect_failed = on_connect_failed;

    running.store(true);
    connected.store(false);
    relay_reached.store(false);
    if (auto jb = impl_->jbuf.load()) jb->reset();
    impl_->playout.request_reset();

    if (monitoring.load()) {
        monitoring.store(false);
        impl_->close_streams();
    }

    try {
        // Checked here, after the monitor has ended, as any connection failure would be.
        if (relay_port < 0 || relay_port > 65535) {
            throw StartError("the relay port " + std::to_string(relay_port) +
                             " is outside 0 to 65535");
        }
        s->port = static_cast<std::uint16_t>(relay_port);
        impl_->open_streams(in_dev, out_dev, s.get());
    } catch (const std::exception& e) {
        impl_->close_streams();
        running.store(false);
        throw StartError(e.what());
    }
    if (s->log) {
        s->log->write("start: relay " + relay_ip + ":" + std::to_string(relay_port) + ", codec " +
                      std::string(codec->name()));
    }
    {
        std::lock_guard g(impl_->session_mu);
        impl_->session = s;
    }
    {
        std::lock_guard g(s->hook_mu);
        impl_->set_state(*s, {LinkState::Connecting, LinkReason::None, {}, 0});
    }
    Session& sr = *s;
    s->thread = std::thread([this, &sr] { impl_->link_thread(sr); });
    if (on_status) {
        try {
            on_status(kStatusConnecting);
        } catch (...) {
        }
    }
}

void AudioEngine::stop() {
    std::lock_guard ops(impl_->ops_mu);
    impl_->end_session();
}

void AudioEngine::send_cue(bool on) {
    auto s = impl_->current_session();
    if (!s || !connected.load()) return;
    auto lk = s->current_link();
    if (!lk || !lk->running.load() || lk->lost.load()) return;
    lk->send_packet(build_cue(s->room, on));
}

void AudioEngine::send_chat(const std::string& nick, const std::string& msg) {
    auto s = impl_->current_session();
    if (!s || !connected.load()) return;
    auto lk = s->current_link();
    if (!lk || !lk->running.load() || lk->lost.load()) return;
    if (auto pkt = build_chat(s->room, nick, msg)) lk->send_packet(*pkt);
}

void AudioEngine::set_force_pcm(bool force) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->force_pcm = force;
}

void AudioEngine::set_keepalive_interval(std::chrono::milliseconds interval) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->keepalive = std::max(interval, std::chrono::milliseconds(1));
}

void AudioEngine::set_drift_control(bool on) {
    impl_->playout.set_drift_control(on);
    impl_->playout.request_reset();
}

void AudioEngine::set_tls(const TlsSettings& tls) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->tls = tcp::TlsOptions{tls.enabled, tls.ca_file};
}

void AudioEngine::set_log_file(const std::string& path) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->log_path = path;
}

void AudioEngine::set_timing(const Timing& t) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->timing = t;
}

void AudioEngine::set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->clock_fn = std::move(now);
}

LinkStatus AudioEngine::status() const {
    std::lock_guard g(impl_->status_mu);
    return impl_->status;
}

LinkCounters AudioEngine::counters() const {
    LinkCounters c;
    const Playout& p = impl_->playout;
    c.underruns = p.underruns();
    c.concealed = p.concealed();
    c.compressed_ms = p.compressed_samples() * 1000 / SR;
    c.delay_ms = p.delay_ms();
    c.held_delay_ms = p.held_delay_ms();
    c.correction_ppm = p.correction_ppm();
    if (auto jb = impl_->jbuf.load()) {
        c.late = jb->late_frames();
        c.dropped = jb->overflow_frames();
        c.fill = jb->level();
    }
    c.tx_dropped = impl_->tx_dropped.load();
    c.rejoins = impl_->rejoins.load();
    return c;
}

void AudioEngine::set_jbuf(std::shared_ptr<JitterBuffer> jb) {
    impl_->retired_jbuf = impl_->jbuf.exchange(std::move(jb));
    impl_->jbuf_gen.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<JitterBuffer> AudioEngine::jbuf() const {
    return impl_->jbuf.load();
}

void AudioEngine::set_stream_server(std::shared_ptr<FrameSink> s) {
    impl_->retired_sink = impl_->sink.exchange(std::move(s));
}

std::string AudioEngine::codec_name() const {
    std::lock_guard g(impl_->codec_mu);
    return impl_->codec ? std::string(impl_->codec->name()) : std::string();
}

std::shared_ptr<AudioBackend> AudioEngine::backend() const {
    return impl_->backend;
}

std::uint64_t AudioEngine::tx_dropped() const {
    return impl_->tx_dropped.load();
}

}  // namespace vn
