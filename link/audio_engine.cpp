// The audio engine: the monitor, and the link to the relay with its transmit, receive and
// keepalive threads. Everything a link's threads touch lives in one Link object, so a worker
// of an ended link can never act in the next one.
#include "link/audio_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace vn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr int kSocketBuffer = 262144;
constexpr std::size_t kTxCapacity = 120;
constexpr auto kTxWait = std::chrono::milliseconds(200);
// A control packet written from the GUI thread gives up after this long rather than freeze
// the window behind a stalled connection.
constexpr auto kCtrlSendLimit = std::chrono::seconds(1);
// How often a write waiting on a full socket looks whether its link has ended.
constexpr int kSendPollMs = 20;
constexpr float kPeakDecay = 0.88f;
constexpr std::size_t kMaxAudioPacket = HDR_AUDIO + MAX_PAYLOAD;
constexpr const char* kStatusConnecting = "Connessione al relay...";

std::string sys_text(int err) {
    return std::system_category().message(err);
}

void raise_peak(std::atomic<float>& peak, std::span<const std::int16_t> block) {
    const float p = block_peak(block);
    peak.store(std::max(peak.load(std::memory_order_relaxed) * kPeakDecay, p),
               std::memory_order_relaxed);
}

// AUDIO packets from the input callback to the transmit thread. Every slot is allocated
// up front, and the lock is held only to copy a packet in or out, never across I/O.
class TxQueue {
  public:
    TxQueue() : data_(kTxCapacity * kMaxAudioPacket), lens_(kTxCapacity, 0) {}

    // Never waits; a full queue drops the new packet.
    bool try_push(std::span<const std::uint8_t> pkt) {
        if (pkt.size() > kMaxAudioPacket) return false;
        {
            std::lock_guard lock(mu_);
            if (count_ == kTxCapacity) return false;
            const std::size_t slot = (head_ + count_) % kTxCapacity;
            std::memcpy(&data_[slot * kMaxAudioPacket], pkt.data(), pkt.size());
            lens_[slot] = pkt.size();
            ++count_;
        }
        cv_.notify_one();
        return true;
    }

    // Copies the oldest packet into out; 0 on time-out or once closed.
    std::size_t pop_wait(std::span<std::uint8_t, kMaxAudioPacket> out,
                         std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, wait, [this] { return count_ > 0 || closed_; })) return 0;
        if (closed_) return 0;
        const std::size_t n = lens_[head_];
        std::memcpy(out.data(), &data_[head_ * kMaxAudioPacket], n);
        head_ = (head_ + 1) % kTxCapacity;
        --count_;
        return n;
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> lens_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

bool recv_exact(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;  // closed by the relay, shut down by stop, or failed
        }
    }
    return true;
}

// Resolves an IPv4 address for host, within the deadline. Throws NetworkError.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port,
                                      Clock::time_point deadline) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return {a};

    // getaddrinfo has no time limit of its own, so it runs on a thread of its own that the
    // connect limit can give up on. That thread touches nothing but the state it shares.
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<sockaddr_in> addrs;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<sockaddr_in> addrs;
        for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in s{};
                std::memcpy(&s, ai->ai_addr, sizeof s);
                s.sin_port = htons(port);
                addrs.push_back(s);
            }
        }
        if (res) ::freeaddrinfo(res);
        std::lock_guard g(lookup->mu);
        lookup->done = true;
        lookup->rc = rc;
        lookup->addrs = std::move(addrs);
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        throw NetworkError(sys_text(ETIMEDOUT));
    }
    if (lookup->rc != 0) throw NetworkError(::gai_strerror(lookup->rc));
    if (lookup->addrs.empty()) throw NetworkError(::gai_strerror(EAI_NONAME));
    return lookup->addrs;
}

// One connection attempt, bounded by the deadline. Returns the fd or the errno.
int try_connect(const sockaddr_in& addr, Clock::time_point deadline, int& err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int one = 1;
    const int size = kSocketBuffer;
    // Buffers are set before connecting so the window scale is negotiated for them.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            ::close(fd);
            return -1;
        }
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = errno;
                ::close(fd);
                return -1;
            }
            if (r > 0) break;
        }
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        if (so != 0) {
            err = so;
            ::close(fd);
            return -1;
        }
    }
    // From here on reads and writes block; the writes bound themselves (send_frame).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int connect_relay(const std::string& host, std::uint16_t port) {
    const auto deadline = Clock::now() + kConnectLimit;
    const auto addrs = resolve_ipv4(host, port, deadline);
    int err = ETIMEDOUT;
    for (const auto& a : addrs) {
        const int fd = try_connect(a, deadline, err);
        if (fd >= 0) return fd;
        if (Clock::now() >= deadline) break;
    }
    throw NetworkError(sys_text(err));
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

// What belongs to one link: its socket, queue, codec, sequence numbers, hooks and threads.
struct Link {
    std::atomic<bool> running{true};
    int fd = -1;
    RoomCode room{};
    std::shared_ptr<FrameCodec> codec;
    std::chrono::milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};

    std::function<void()> on_relay_reached;
    std::function<void()> on_peer_ready;
    std::function<void(bool)> on_cue;
    std::function<void(const std::string&, const std::string&)> on_chat;

    TxQueue tx_q;
    // The send lock, as a flag under a mutex so that taking it can be bounded in time.
    std::mutex send_mu;
    std::condition_variable send_cv;
    bool sending = false;
    bool broken = false;  // a frame was cut short: nothing more may be written

    // Held while the receive thread acts on a control packet and while stop ends the link,
    // so no hook runs and no flag is set once stop has begun.
    std::mutex hook_mu;

    std::mutex wake_mu;
    std::condition_variable wake_cv;

    // Input callback only.
    std::uint32_t seq = 0;
    Frame in_frame{};
    std::array<std::uint8_t, kMaxAudioPacket> in_pkt{};

    std::thread tx, rx, ka;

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
                     bool watch_running) {
        if (fd < 0 || broken) return false;
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n =
                ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Clock::now() >= deadline || (watch_running && !running.load())) {
                    if (sent > 0) broken = true;
                    return false;
                }
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, kSendPollMs);
                continue;
            }
            broken = true;  // the connection is gone
            return false;
        }
        return true;
    }

    bool send_packet(const std::vector<std::uint8_t>& pkt) {
        const auto frame = frame_packet(pkt);
        return send_frame(frame, Clock::now() + kCtrlSendLimit, false);
    }

    // Tells every worker to end; they notice within milliseconds.
    void wake() {
        { std::lock_guard g(wake_mu); }
        wake_cv.notify_all();
        tx_q.close();
    }

    // Wakes the receive thread, joins the workers, then closes the socket. Only after the
    // join may the descriptor go, or a worker could touch a number reused by the next link.
    void finish() {
        running.store(false);
        wake();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        for (std::thread* t : {&tx, &rx, &ka}) {
            if (t->joinable()) t->join();
        }
        if (fd >= 0) {
            // Unread input would turn the close into a reset, which can cost the relay
            // our last frames (BYE).
            std::uint8_t sink[4096];
            for (int i = 0; i < 2 * kSocketBuffer / static_cast<int>(sizeof sink); ++i) {
                if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
            }
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

struct AudioEngine::Impl {
    AudioEngine& self;
    std::shared_ptr<AudioBackend> backend;

    // Swapped by the GUI thread while an output callback may be using them; the previous
    // object is kept one more swap so a callback never holds the last reference.
    SharedSlot<JitterBuffer> jbuf;
    SharedSlot<FrameSink> sink;
    std::shared_ptr<JitterBuffer> retired_jbuf;
    std::shared_ptr<FrameSink> retired_sink;

    std::mutex ops_mu;  // serialises start, stop and the monitor
    std::unique_ptr<AudioStream> stream_in, stream_out;

    mutable std::mutex link_mu;  // guards the pointer, for send_cue and send_chat
    std::shared_ptr<Link> link;

    mutable std::mutex codec_mu;
    std::shared_ptr<FrameCodec> codec;

    std::atomic<std::uint64_t> tx_dropped{0};
    bool force_pcm = false;
    std::chrono::milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};

    explicit Impl(AudioEngine& e, std::shared_ptr<AudioBackend> b)
        : self(e), backend(std::move(b)) {
        jbuf.exchange(std::make_shared<JitterBuffer>(JITTER_TARGET_MS));
    }

    std::shared_ptr<Link> current_link() const {
        std::lock_guard g(link_mu);
        return link;
    }

    void cb_in(Link* lk, const std::int16_t* in, unsigned long frames) {
        if (!self.running.load() && !self.monitoring.load()) return;
        if (!in || frames != static_cast<unsigned long>(FRAME_SAMP)) return;
        const std::span<const std::int16_t> block(in, FRAME_SAMPLES);
        raise_peak(self.peak_in, block);
        if (!lk || !self.connected.load()) return;

        std::copy(block.begin(), block.end(), lk->in_frame.begin());
        std::size_t n = 0;
        try {
            n = lk->codec->encode_into(lk->in_frame,
                                       std::span(lk->in_pkt).subspan(HDR_AUDIO, MAX_PAYLOAD));
        } catch (...) {
            return;  // dropped before it takes a number
        }
        write_audio_header(std::span(lk->in_pkt).first<HDR_AUDIO>(), lk->room, lk->seq++);
        if (!lk->tx_q.try_push(std::span(lk->in_pkt).first(HDR_AUDIO + n))) {
            tx_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void cb_out(std::int16_t* out, unsigned long frames) {
        if (!out) return;
        if (frames != static_cast<unsigned long>(FRAME_SAMP)) {
            std::fill_n(out, frames * CH, std::int16_t{0});
            return;
        }
        std::optional<Frame> f;
        if (self.receive_enabled.load()) {
            if (auto jb = jbuf.load()) f = jb->pop();
        }
        if (!f) {
            std::fill_n(out, FRAME_SAMPLES, std::int16_t{0});
            return;
        }
        std::copy(f->begin(), f->end(), out);
        raise_peak(self.peak_out, *f);
        if (auto s = sink.load()) s->push_pcm(*f);
    }

    void open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Link* lk) {
        stream_out = backend->open_output(
            out_dev, [this](std::int16_t* out, unsigned long frames) { cb_out(out, frames); });
        stream_in = backend->open_input(
            in_dev,
            [this, lk](const std::int16_t* in, unsigned long frames) { cb_in(lk, in, frames); });
        stream_out->start();
        stream_in->start();
    }

    // Input first, then output; close() also stops and never throws.
    void close_streams() {
        if (stream_in) stream_in->close();
        if (stream_out) stream_out->close();
        stream_in.reset();
        stream_out.reset();
    }

    void tx_loop(Link& lk) {
        std::vector<std::uint8_t> buf(HDR_LEN + kMaxAudioPacket);
        while (lk.running.load()) {
            const std::size_t n =
                lk.tx_q.pop_wait(std::span(buf).subspan<HDR_LEN, kMaxAudioPacket>(), kTxWait);
            if (n == 0) continue;
            const auto prefix = length_prefix(static_cast<std::uint32_t>(n));
            std::copy(prefix.begin(), prefix.end(), buf.begin());
            lk.send_frame(std::span(buf).first(HDR_LEN + n), Clock::time_point::max(), true);
        }
    }

    void keepalive_loop(Link& lk) {
        const auto frame = frame_packet(build_keepalive(lk.room));
        std::unique_lock lock(lk.wake_mu);
        for (;;) {
            if (lk.wake_cv.wait_for(lock, lk.keepalive, [&] { return !lk.running.load(); })) {
                return;
            }
            lock.unlock();
            lk.send_frame(frame, Clock::now() + lk.keepalive, true);
            lock.lock();
        }
    }

    void rx_loop(Link& lk) {
        std::vector<std::uint8_t> buf(MAX_PACKET);
        Frame frame{};
        bool skipped = false;  // frames went unplayed while reception was off
        while (lk.running.load()) {
            std::array<std::uint8_t, HDR_LEN> hdr{};
            if (!recv_exact(lk.fd, hdr.data(), hdr.size())) return;
            const auto len = parse_length(hdr);
            if (!len) return;
            if (!recv_exact(lk.fd, buf.data(), *len)) return;

            Received r;
            try {
                r = parse_packet(std::span(buf).first(*len));
            } catch (...) {
                continue;
            }
            if (r.kind == Received::Kind::Audio) {
                try {
                    lk.codec->decode_into(r.payload, frame);
                } catch (...) {
                    continue;
                }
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
                continue;
            }

            std::lock_guard g(lk.hook_mu);
            if (!lk.running.load()) return;
            try {
                switch (r.kind) {
                    case Received::Kind::JoinAck:
                        if (!self.relay_reached.exchange(true) && lk.on_relay_reached) {
                            lk.on_relay_reached();
                        }
                        break;
                    case Received::Kind::PeerReady:
                        if (!self.connected.exchange(true) && lk.on_peer_ready) {
                            lk.on_peer_ready();
                        }
                        break;
                    case Received::Kind::Cue:
                        self.on_air.store(r.on_air);
                        if (lk.on_cue) lk.on_cue(r.on_air);
                        break;
                    case Received::Kind::Chat:
                        if (lk.on_chat) lk.on_chat(r.nick, r.message);
                        break;
                    default:
                        break;
                }
            } catch (...) {
                // A failing hook loses its packet, never the link.
            }
        }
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

    auto lk = std::make_shared<Link>();
    try {
        lk->room = encode_room(room);
    } catch (const RoomCodeError&) {
        throw StartError("the room code \"" + room + "\" has a character outside ASCII");
    }
    lk->codec = codec;
    lk->keepalive = impl_->keepalive;
    lk->on_relay_reached = on_relay_reached;
    lk->on_peer_ready = on_peer_ready;
    lk->on_cue = on_cue;
    lk->on_chat = on_chat;

    running.store(true);
    connected.store(false);
    relay_reached.store(false);
    if (auto jb = impl_->jbuf.load()) jb->reset();

    if (monitoring.load()) {
        monitoring.store(false);
        impl_->close_streams();
    }

    // From here a failure leaves the engine stopped with nothing open.
    const auto undo = [&] {
        impl_->close_streams();
        lk->finish();
        running.store(false);
        connected.store(false);
        relay_reached.store(false);
    };
    try {
        // Checked here, after the monitor has ended, as any connection failure would be.
        if (relay_port < 0 || relay_port > 65535) {
            throw StartError("the relay port " + std::to_string(relay_port) +
                             " is outside 0 to 65535");
        }
        lk->fd = connect_relay(relay_ip, static_cast<std::uint16_t>(relay_port));
        Link& l = *lk;
        lk->tx = std::thread([this, &l] { impl_->tx_loop(l); });
        lk->rx = std::thread([this, &l] { impl_->rx_loop(l); });
        lk->ka = std::thread([this, &l] { impl_->keepalive_loop(l); });
        impl_->open_streams(in_dev, out_dev, lk.get());
        lk->send_packet(build_join(lk->room, role));
    } catch (const NetworkError&) {
        undo();
        throw;
    } catch (const std::exception& e) {
        undo();
        throw StartError(e.what());
    }
    {
        std::lock_guard g(impl_->link_mu);
        impl_->link = lk;
    }
    if (on_status) {
        try {
            on_status(kStatusConnecting);
        } catch (...) {
        }
    }
}

void AudioEngine::stop() {
    std::lock_guard ops(impl_->ops_mu);
    if (!running.load()) return;
    auto lk = impl_->current_link();
    {
        std::lock_guard g(lk->hook_mu);
        lk->running.store(false);
        running.store(false);
        connected.store(false);
        relay_reached.store(false);
    }
    lk->wake();
    lk->send_packet(build_bye(lk->room));
    impl_->close_streams();
    lk->finish();
    std::lock_guard g(impl_->link_mu);
    impl_->link.reset();
}

void AudioEngine::send_cue(bool on) {
    auto lk = impl_->current_link();
    if (!lk || !lk->running.load() || !connected.load()) return;
    lk->send_packet(build_cue(lk->room, on));
}

void AudioEngine::send_chat(const std::string& nick, const std::string& msg) {
    auto lk = impl_->current_link();
    if (!lk || !lk->running.load() || !connected.load()) return;
    if (auto pkt = build_chat(lk->room, nick, msg)) lk->send_packet(*pkt);
}

void AudioEngine::set_force_pcm(bool force) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->force_pcm = force;
}

void AudioEngine::set_keepalive_interval(std::chrono::milliseconds interval) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->keepalive = std::max(interval, std::chrono::milliseconds(1));
}

void AudioEngine::set_jbuf(std::shared_ptr<JitterBuffer> jb) {
    impl_->retired_jbuf = impl_->jbuf.exchange(std::move(jb));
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
