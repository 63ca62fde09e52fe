// The audio engine's public face: it holds the device side (AudioIo) and the link's
// supervisor, and serialises start, stop and the monitor.
#include "link/audio_engine.h"

#include <algorithm>

#include "link/audio_io.h"
#include "link/link_supervisor.h"

namespace vn {

namespace {
// Public calls become work for two parts held in Impl: io, which owns the device streams, buffer
// and playout, and supervisor, which runs the session. start copies the stored settings and
// callbacks into a new Session, opens the streams on it and only then hands it to the supervisor,
// so settings kept in Impl reach a link only at its start. The running, monitoring and connected
// flags are shared with the device callbacks, which decide by them whether to work, so the order
// in which they change matters.
constexpr const char* kStatusConnecting = "Connessione al relay...";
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
    // Reached only by a value that is no enumerator; leaving out a default case lets a compiler
    // warn when a new state has no name.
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
    explicit Impl(AudioEngine& e, std::shared_ptr<AudioBackend> b)
        : io(e, std::move(b)), supervisor(e, io) {}

    // Must stay declared before supervisor: the supervisor is built with a reference to it and, as
    // members go in reverse order, is destroyed while io still exists.
    AudioIo io;
    LinkSupervisor supervisor;

    // Guards only the codec pointer, so codec_name need not wait for ops_mu, which start holds
    // while it opens the devices.
    mutable std::mutex codec_mu;
    std::shared_ptr<FrameCodec> codec;

    std::mutex ops_mu;  // serialises start, stop and the monitor
    bool force_pcm = false;
    std::chrono::milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};
    Timing timing;
    std::string log_path;
    tcp::TlsOptions tls;
};

// Impl receives the engine while it is still being constructed. That works because impl_ is the
// last member declared: the flags and record_tap, whose address AudioIo takes, exist by then, and
// they outlive Impl on destruction.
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
    impl_->supervisor.end_session();
    // Set before the streams open, because the input callback returns at once while neither
    // running nor monitoring is set.
    monitoring.store(true);
    peak_in.store(0.0f);
    peak_out.store(0.0f);
    try {
        // With no session the input callback meters and records the block but encodes and sends
        // nothing.
        impl_->io.open_streams(in_dev, out_dev, nullptr);
    } catch (...) {
        // The output may already be open when the input fails, so both are closed before the error
        // goes on unchanged.
        impl_->io.close_streams();
        monitoring.store(false);
        throw;
    }
}

void AudioEngine::stop_monitor() {
    std::lock_guard ops(impl_->ops_mu);
    if (!monitoring.load()) return;
    monitoring.store(false);
    impl_->io.close_streams();
}

void AudioEngine::start(const std::string& relay_ip, int relay_port, const std::string& room,
                        std::uint8_t role, int bitrate, std::optional<int> in_dev,
                        std::optional<int> out_dev) {
    std::lock_guard ops(impl_->ops_mu);
    // Checked before end_session, which would otherwise end the link that is running.
    if (running.load()) throw StartError("a link is already running");
    impl_->supervisor.end_session();  // one that ended by itself

    std::shared_ptr<FrameCodec> codec;
    try {
        codec = make_codec(bitrate, !impl_->force_pcm);
    } catch (const std::exception& e) {
        throw StartError(std::string("cannot create the codec: ") + e.what());
    }
    if (!codec) throw StartError("cannot create the codec");
    {
        // From here codec_name reports this codec, even if a later step of this start fails.
        std::lock_guard g(impl_->codec_mu);
        impl_->codec = codec;
    }

    auto s = std::make_shared<Session>();
    try {
        s->room = encode_room(room);
    } catch (const RoomCodeError&) {
        // Codec and room failures throw before any flag changes, so a running monitor goes on; a
        // port or device failure comes after the monitor has ended.
        throw StartError("the room code \"" + room + "\" has a character outside ASCII");
    }
    s->host = relay_ip;
    s->role = role;
    s->codec = codec;
    s->keepalive = impl_->keepalive;
    s->timing = impl_->timing;
    // The counter belongs to io, so the total carries on from one session to the next.
    s->tx_dropped = &impl_->io.tx_dropped_counter();
    // Uses the rate the codec reports, which need not be the one requested.
    s->rate = SendRate(codec->bitrate_kbps());
    if (impl_->timing.tx_max_age.count() > 0) {
        s->max_queue = impl_->timing.tx_max_age;
    } else if (auto jb = impl_->io.jbuf()) {
        // Queue no more than about what the far end holds: older audio is dropped.
        s->max_queue = std::chrono::milliseconds(std::max(60, jb->target() * FRAME_MS + 20));
    }
    if (!impl_->log_path.empty()) s->log = std::make_unique<LinkLog>(impl_->log_path);
    s->tls = impl_->tls;
    s->on_relay_reached = on_relay_reached;
    s->on_listen_token = on_listen_token;
    s->on_guest_key = on_guest_key;
    s->on_peer_ready = on_peer_ready;
    s->on_cue = on_cue;
    s->on_chat = on_chat;
    s->on_state = on_state;
    s->on_connect_failed = on_connect_failed;

    // Set before the monitor's flag is cleared and the streams open, so the callbacks work from
    // the first block; with connected false, captured audio is not yet sent.
    running.store(true);
    connected.store(false);
    relay_reached.store(false);
    // Only leaves a request: the output callback empties the buffer in its next block, so nothing
    // from an earlier link is played.
    impl_->io.restart_playout();

    if (monitoring.load()) {
        monitoring.store(false);
        // The monitor's input callback was bound to a null session, so its streams cannot be
        // reused for the link.
        impl_->io.close_streams();
    }

    try {
        // Checked here, after the monitor has ended, as any connection failure would be.
        if (relay_port < 0 || relay_port > 65535) {
            throw StartError("the relay port " + std::to_string(relay_port) +
                             " is outside 0 to 65535");
        }
        // The range check above keeps this cast exact; 70000 would otherwise wrap to 4464.
        s->port = static_cast<std::uint16_t>(relay_port);
        // The input callback keeps this raw pointer and the output callback decodes with the
        // session's codec, so the session must live until the streams are closed.
        impl_->io.open_streams(in_dev, out_dev, s.get());
    } catch (const std::exception& e) {
        // Runs while s still holds the session that the callbacks point to.
        impl_->io.close_streams();
        running.store(false);
        throw StartError(e.what());
    }
    if (s->log) {
        s->log->write("start: relay " + relay_ip + ":" + std::to_string(relay_port) + ", codec " +
                      std::string(codec->name()));
    }
    // Comes after everything that can throw StartError, so a failed start never begins a
    // connection.
    impl_->supervisor.begin(s);
    if (on_status) {
        try {
            // Called with ops_mu held, so a callback that called start or stop would deadlock. The
            // link has already begun, so an exception from it is swallowed.
            on_status(kStatusConnecting);
        } catch (...) {
        }
    }
}

void AudioEngine::stop() {
    std::lock_guard ops(impl_->ops_mu);
    // Waits for a start in progress, which holds ops_mu, and leaves a monitor running.
    impl_->supervisor.end_session();
}

void AudioEngine::send_cue(bool on) {
    auto s = impl_->supervisor.current_session();
    // Without a live connection the cue is discarded, neither queued for later nor reported.
    if (!s || !connected.load()) return;
    auto lk = s->current_link();
    if (!lk || !lk->running.load() || lk->lost.load()) return;
    lk->send_packet(build_cue(s->room, on));
}

void AudioEngine::send_chat(const std::string& nick, const std::string& msg) {
    auto s = impl_->supervisor.current_session();
    if (!s || !connected.load()) return;
    auto lk = s->current_link();
    if (!lk || !lk->running.load() || lk->lost.load()) return;
    // Sends nothing when build_chat yields no packet.
    if (auto pkt = build_chat(s->room, nick, msg)) lk->send_packet(*pkt);
}

void AudioEngine::set_force_pcm(bool force) {
    std::lock_guard ops(impl_->ops_mu);
    impl_->force_pcm = force;
}

void AudioEngine::set_keepalive_interval(std::chrono::milliseconds interval) {
    std::lock_guard ops(impl_->ops_mu);
    // Zero or a negative interval becomes 1 ms.
    impl_->keepalive = std::max(interval, std::chrono::milliseconds(1));
}

void AudioEngine::set_drift_control(bool on) {
    // Takes no ops_mu; io passes the setting to the playout and asks it to restart.
    impl_->io.set_drift_control(on);
}

void AudioEngine::set_keep_every_frame(bool keep) {
    impl_->io.set_keep_every_frame(keep);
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
    impl_->io.set_clock(std::move(now));
}

LinkStatus AudioEngine::status() const {
    return impl_->supervisor.status();
}

LinkCounters AudioEngine::counters() const {
    LinkCounters c;
    // The values are read one after another while audio runs, so they need not all belong to the
    // same instant.
    const Playout& p = impl_->io.playout();
    c.underruns = p.underruns();
    c.concealed = p.concealed();
    // Samples per channel to milliseconds: 4800 * 1000 / 48000 = 100.
    c.compressed_ms = p.compressed_samples() * 1000 / SR;
    c.delay_ms = p.delay_ms();
    c.held_delay_ms = p.held_delay_ms();
    c.correction_ppm = p.correction_ppm();
    c.target_ms = p.target_ms();
    c.worst_late_ms = p.worst_late_ms();
    c.expanded_ms = p.expanded_samples() * 1000 / SR;
    c.cuts = p.cuts();
    c.cut_ms = p.cut_samples() * 1000 / SR;
    // Without a running link these fields keep their defaults, so the send bit rate reads 0.
    if (running.load()) {
        if (auto s = impl_->supervisor.current_session(); s && s->codec) {
            c.send_bitrate_kbps = s->codec->bitrate_kbps();
            c.far_reports = s->far_reports.load(std::memory_order_relaxed);
            c.far_arrival_kbps = s->far_arrival_kbps.load(std::memory_order_relaxed);
            c.far_queue_ms = s->far_queue_ms.load(std::memory_order_relaxed);
            c.far_queue = s->far_queue.load(std::memory_order_relaxed);
            c.far_lost = s->far_lost.load(std::memory_order_relaxed);
            c.relay_dropped = s->relay_dropped.load(std::memory_order_relaxed);
            c.rate_why = s->rate_why.load(std::memory_order_relaxed);
        }
    }
    if (auto jb = impl_->io.jbuf()) {
        c.late = jb->late_frames();
        // Adds frames pushed out of the buffer to packets the receive ring refused before they
        // reached it.
        c.dropped = jb->overflow_frames() + impl_->io.rx_dropped();
        c.fill = jb->level();
        c.skipped = jb->skipped_frames();
    }
    c.tx_dropped = impl_->io.tx_dropped();
    c.rejoins = impl_->supervisor.rejoins();
    c.received = impl_->io.received();
    return c;
}

void AudioEngine::set_jbuf(std::shared_ptr<JitterBuffer> jb) {
    // The output callback restarts playout when it finds a different buffer.
    impl_->io.set_jbuf(std::move(jb));
}

std::shared_ptr<JitterBuffer> AudioEngine::jbuf() const {
    return impl_->io.jbuf();
}

void AudioEngine::set_stream_server(std::shared_ptr<FrameSink> s) {
    // The sink receives frames only while a link runs, not from the monitor.
    impl_->io.set_sink(std::move(s));
}

std::string AudioEngine::codec_name() const {
    std::lock_guard g(impl_->codec_mu);
    return impl_->codec ? std::string(impl_->codec->name()) : std::string();
}

std::shared_ptr<AudioBackend> AudioEngine::backend() const {
    return impl_->io.backend();
}

std::uint64_t AudioEngine::tx_dropped() const {
    return impl_->io.tx_dropped();
}

}  // namespace vn
