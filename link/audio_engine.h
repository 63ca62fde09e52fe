// The transport: audio devices <-> codec <-> relay connection, plus the monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/audio_device.h"
#include "link/audio_format.h"
#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"
#include "link/recorder.h"
#include "link/send_rate.h"

namespace vn {

// Receives every played frame (the local stream server in Mode B). Must not wait.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void push_pcm(const Frame& frame) = 0;
};

// What the link is doing, owned by the engine and reported through on_state.
enum class LinkState : std::uint8_t {
    Idle,           // no link
    Connecting,     // first connection to the relay under way
    RelayReached,   // the relay answered JOIN; the peer has not joined
    PeerConnected,  // the peer is ready and its audio arrives
    PeerSilent,     // the peer is ready but no audio came for a while; both ends keep sending
    Lost,           // the relay connection broke (see LinkReason); a rejoin follows
    Rejoining,      // connecting again after a loss
};

enum class LinkReason : std::uint8_t {
    None,
    RelayClosed,    // the relay ended the connection (also: a JOIN it refused)
    ReadFailed,     // a read failed (detail: the system's text)
    BadLength,      // the relay sent a frame length of 0 or over the limit
    WriteFailed,    // a write failed (detail: the system's text)
    WriteStalled,   // a write made no progress for longer than the stall bound
    DeadPath,       // TCP gave up on the path (keep-alive or user time-out)
    ConnectFailed,  // a connection attempt failed (detail: the system's text)
    CertUntrusted,  // TLS: the relay's certificate is not trusted (detail: OpenSSL's text)
    CertWrongName,  // TLS: the relay's certificate is for another name or address
    CaFile,         // TLS: the CA file given cannot be read
    TlsFailed,      // TLS: the handshake failed otherwise (e.g. a plain port)
};

struct LinkStatus {
    LinkState state = LinkState::Idle;
    LinkReason reason = LinkReason::None;
    std::string detail;  // the system's text where there is one, else empty
    int attempt = 0;     // Rejoining: the number of this attempt since the loss (1, 2, ...)
};

const char* link_state_name(LinkState s);    // stable English names, for logs
const char* link_reason_name(LinkReason r);  // stable English names, for logs

// What happened on the link; every field is read without a lock.
struct LinkCounters {
    std::uint64_t underruns = 0;      // the receive buffer ran dry while playing
    std::uint64_t concealed = 0;      // frames covered because audio was missing
    std::uint64_t late = 0;           // frames that arrived after their turn
    std::uint64_t dropped = 0;        // frames pushed out of a full receive buffer
    std::uint64_t tx_dropped = 0;     // AUDIO packets dropped on a full transmit queue
    std::uint64_t rejoins = 0;        // links made again after a loss
    std::uint64_t compressed_ms = 0;  // audio removed by time compression to win back delay
    std::size_t fill = 0;             // frames in the receive buffer now
    float delay_ms = 0.0f;            // smoothed receive delay (buffer and resampler)
    float held_delay_ms = 0.0f;       // the delay drift control holds (0: not yet playing)
    int correction_ppm = 0;           // playout rate correction now
    float target_ms = 0.0f;            // the playout target now (floor = the chosen jitter buffer)
    int send_bitrate_kbps = 0;        // the Opus bitrate being sent now (0: fallback codec or idle)
    float worst_late_ms = 0.0f;       // the latest a frame arrived in the last 20 s (what the target covers)
    std::uint64_t expanded_ms = 0;    // audio added by time expansion to build the buffer up
    std::uint64_t skipped = 0;        // numbers skipped in the receive buffer (the sender dropped them)
    std::uint64_t received = 0;       // AUDIO packets received (all links)
    // The far end's view of what we send, from its last REPORT (all 0 before the first one,
    // or with a peer or relay that sends none).
    bool far_reports = false;          // a far-end report came on this link
    int far_arrival_kbps = 0;          // the rate at which our audio reaches it
    int far_queue_ms = 0;              // the queueing delay it sees
    bool far_queue = false;            // it sees the delay rising
    std::uint64_t far_lost = 0;        // frames it reported missing or concealed (all links)
    std::uint64_t relay_dropped = 0;   // our AUDIO the relay reported dropping for it (all links)
    RateWhy rate_why = RateWhy::Chosen;  // the reason of the last bit rate step
    std::uint64_t cuts = 0;            // backlogs cut down to the target in one skip
    std::uint64_t cut_ms = 0;          // audio skipped by those cuts
};

// The relay connection could not be made; what() is the system's text. start no longer
// throws it (a failed first connection goes to on_connect_failed); kept for callers.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Any other start failure (device, room code, port, codec); what() names the problem.
class StartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// TLS to the relay: its certificate must chain to the system's trust store, or to ca_file
// when one is given, and name the relay's host.
struct TlsSettings {
    bool enabled = false;
    std::string ca_file;  // PEM; empty: the system's trust store
};

class AudioEngine {
  public:
    explicit AudioEngine(std::shared_ptr<AudioBackend> backend = make_portaudio_backend());
    ~AudioEngine();  // stops a running link or monitor
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void start_monitor(std::optional<int> in_dev, std::optional<int> out_dev);  // DeviceError
    void stop_monitor();
    // Opens the devices and returns; the relay connection is made on a thread of the engine
    // (state Connecting). Throws StartError (codec, room, port, devices) and then leaves
    // nothing open. A first connection that fails calls on_connect_failed and the engine ends
    // the link by itself; once a link was made, its loss is followed by rejoins until stop().
    void start(const std::string& relay_ip, int relay_port, const std::string& room,
               std::uint8_t role, int bitrate, std::optional<int> in_dev,
               std::optional<int> out_dev);
    // Ends the link at once, also during a connection attempt or a rejoin's wait.
    void stop();
    void send_cue(bool on_air);
    void send_chat(const std::string& nick, const std::string& msg);

    // Use the zlib fallback even where Opus is present (takes effect at the next start).
    void set_force_pcm(bool force);
    // Time between keepalives (8 s unless changed; takes effect at the next start).
    void set_keepalive_interval(std::chrono::milliseconds interval);
    // Steer the playout rate by the buffer's fill (on unless turned off; next start).
    void set_drift_control(bool on);
    // true: a backlog far over the held delay (past 300 ms) is won back by time compression
    // alone, every frame played, as before; false (the default): it is cut down to the target
    // in one crossfaded skip. The recording keeps every frame either way. Any time.
    void set_keep_every_frame(bool keep);
    // Append link events and counters to this file, rotated to "<path>.1" past a size cap;
    // empty: no log. Takes effect at the next start.
    void set_log_file(const std::string& path);
    // TLS to the relay, its certificate checked (plain TCP unless set; next start).
    void set_tls(const TlsSettings& tls);

    // Timing of loss detection and rejoins (the defaults suit the program; tests shorten them).
    struct Timing {
        std::chrono::milliseconds peer_silence{2000};   // no AUDIO this long: PeerSilent
        std::chrono::milliseconds write_stall{5000};    // a write stuck this long: Lost
        std::chrono::milliseconds backoff_first{1000};  // first wait before a rejoin
        std::chrono::milliseconds backoff_max{10000};   // waits double up to this
        std::chrono::milliseconds connect_limit{10000};
        // Audio waiting to be sent longer than this is dropped; 0: the chosen buffer + 20 ms.
        std::chrono::milliseconds tx_max_age{0};
    };
    void set_timing(const Timing& t);  // next start

    // The clock that places frame arrivals against output blocks for drift control; a
    // harness that steps the devices faster than real time gives its own. Before start.
    void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

    LinkStatus status() const;  // the last state reported (any thread)
    LinkState state() const { return state_.load(); }
    LinkCounters counters() const;  // any thread, no lock

    std::atomic<bool> running{false};
    std::atomic<bool> monitoring{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> relay_reached{false};
    std::atomic<bool> receive_enabled{true};
    std::atomic<bool> on_air{false};
    std::atomic<float> peak_in{0.0f};
    std::atomic<float> peak_out{0.0f};
    // The recorder's taps: the captured frame as sent, and the peer's audio as it plays before
    // the rate correction, with what a backlog cut skipped.
    RecordTap record_tap;

    // Replaced by the console before every start.
    void set_jbuf(std::shared_ptr<JitterBuffer> jb);
    std::shared_ptr<JitterBuffer> jbuf() const;
    void set_stream_server(std::shared_ptr<FrameSink> sink);  // null clears
    std::string codec_name() const;                           // empty before the first start

    std::shared_ptr<AudioBackend> backend() const;

    // AUDIO packets dropped so far because the transmit queue was full (all links).
    std::uint64_t tx_dropped() const;

    // Installed by the console before every start; a link keeps the ones it started with.
    // They run on engine threads (on_status on the caller's), one at a time and in order,
    // must return at once and must not call back into the engine. None runs once stop() has
    // begun. on_relay_reached and on_peer_ready come once per relay connection, so again
    // after a rejoin.
    std::function<void()> on_relay_reached;
    // The relay's JOIN_ACK, with the room's listen token (empty from a relay that sends
    // none), just before on_relay_reached.
    std::function<void(const std::string&)> on_listen_token;
    // With the JOIN_ACK to a STUDIO end: the key of the room's guest link (empty when the
    // relay sends none), just after on_listen_token.
    std::function<void(const std::string&)> on_guest_key;
    std::function<void()> on_peer_ready;
    std::function<void(const std::string&)> on_status;
    std::function<void(bool)> on_cue;
    std::function<void(const std::string&, const std::string&)> on_chat;
    // Every change of state, with its reason (receive or link thread).
    std::function<void(const LinkStatus&)> on_state;
    // The first connection of a start failed (what the system said); the engine has already
    // ended the link and closed the devices (link thread).
    std::function<void(const std::string&)> on_connect_failed;

  private:
    friend class LinkSupervisor;
    std::atomic<LinkState> state_{LinkState::Idle};
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vn
