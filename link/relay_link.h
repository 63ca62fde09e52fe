// One relay connection (RelayLink: its socket, send lock and transmit, receive and keepalive
// threads) and what the connections of one start share (Session). A worker of an ended
// connection can never act in the next one: each connection has its own threads, joined
// before its socket closes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/audio_engine.h"
#include "link/frame_codec.h"
#include "link/link_log.h"
#include "link/protocol.h"
#include "link/relay_socket.h"
#include "link/report_maker.h"
#include "link/send_rate.h"
#include "link/tx_queue.h"

namespace vn {

using LinkClock = std::chrono::steady_clock;

// What a failed read or write says about the connection.
LinkReason reason_of(int err, LinkReason otherwise);

struct RelayLink;

// Where a connection's receive thread hands what it reads.
class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // An AUDIO packet (receive thread).
    virtual void on_audio(RelayLink& lk, const Received& r) = 0;
    // Any other packet. False: the connection is ending, stop reading.
    virtual bool on_control(RelayLink& lk, const Received& r) = 0;
};

// Everything from one start to its stop: what the connections share.
struct Session {
    std::string host;
    std::uint16_t port = 0;
    RoomCode room{};
    std::uint8_t role = 0;
    std::shared_ptr<FrameCodec> codec;
    std::chrono::milliseconds keepalive{std::chrono::seconds(KEEPALIVE_INTERVAL)};
    AudioEngine::Timing timing;
    std::unique_ptr<LinkLog> log;
    tcp::TlsOptions tls;

    std::function<void()> on_relay_reached;
    std::function<void(const std::string&)> on_listen_token;
    std::function<void(const std::string&)> on_guest_key;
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
    std::shared_ptr<RelayLink> link;

    TxQueue tx_q;
    std::atomic<std::uint32_t> gen{0};  // number of the current connection
    // Audio older than this is dropped from the queue rather than sent late.
    std::chrono::milliseconds max_queue{100};
    std::atomic<std::uint64_t>* tx_dropped = nullptr;  // the engine's count, for all links
    // The transmit thread's choice of bit rate (0: leave it), applied by the input callback.
    std::atomic<int> want_kbps{0};
    SendRate rate;  // transmit thread only
    // What the far end (or the relay) last reported of our audio, for the counters.
    std::atomic<bool> far_reports{false};  // on the current link
    std::atomic<int> far_arrival_kbps{0};
    std::atomic<int> far_queue_ms{0};
    std::atomic<bool> far_queue{false};
    std::atomic<std::uint64_t> far_lost{0};
    std::atomic<std::uint64_t> relay_dropped{0};
    std::atomic<RateWhy> rate_why{RateWhy::Chosen};

    // Input callback only.
    int applied_kbps = 0;
    std::uint32_t seq = 0;
    std::uint32_t seq_gen = 0;
    Frame in_frame{};
    std::array<std::uint8_t, kMaxAudioPacket> in_pkt{};

    std::thread thread;  // the link thread

    std::shared_ptr<RelayLink> current_link() {
        std::lock_guard g(mu);
        return link;
    }
};

struct RelayLink {
    RelayLink(Session& s, std::unique_ptr<tcp::Connection> c, std::uint32_t gen)
        : session(s), conn(std::move(c)), gen(gen) {}

    Session& session;
    // Plain TCP or TLS. Used by the workers, and by a sender only while it holds the send
    // lock; closed only after the workers are joined and under the send lock, so no write can
    // reach a descriptor the system has given to another file.
    std::unique_ptr<tcp::Connection> conn;
    const std::uint32_t gen;
    std::atomic<bool> running{true};
    std::atomic<bool> lost{false};
    LinkReason reason = LinkReason::None;  // set once, under Session::mu, before lost
    std::string detail;
    std::atomic<bool> got_ack{false};
    std::atomic<bool> got_ready{false};
    std::atomic<LinkClock::rep> last_audio{0};
    bool rx_skipped = false;  // receive thread only: frames went unplayed, reception off
    ReportMaker reports;      // receive thread only: what we tell the sender

    // Receive thread: a report of ours to send, and one about our audio to act on. The
    // transmit thread takes both, so that neither waits behind a full socket here.
    void post_outgoing(const Report& r);
    void post_incoming(const Report& r);

    // Starts the transmit, receive and keepalive threads.
    void start(LinkEvents& events);

    void fail(LinkReason r, std::string text);

    // Writes one framed packet whole, or loses it. Gives up when the deadline passes or,
    // with watch_running, when the link ends; a frame cut short breaks the stream.
    bool send_frame(std::span<const std::uint8_t> frame, LinkClock::time_point deadline,
                    bool watch_running);
    // A control packet, bounded in time so that the GUI thread never freezes behind it.
    bool send_packet(const std::vector<std::uint8_t>& pkt);

    void wake();

    // Wakes the receive thread, joins the workers, then closes the socket. Only after the
    // join may the descriptor go, or a worker could touch a number reused by the next link.
    // Safe to call twice and from two threads.
    void finish();

  private:
    // The send lock, as a flag under a mutex so that taking it can be bounded in time.
    std::mutex send_mu_;
    std::condition_variable send_cv_;
    bool sending_ = false;
    bool broken_ = false;  // a frame was cut short: nothing more may be written
    bool closed_ = false;  // the socket is closed: nothing may be written

    std::mutex wake_mu_;
    std::condition_variable wake_cv_;

    std::mutex report_mu_;
    std::optional<Report> outgoing_;
    std::optional<Report> incoming_;
    // Transmit thread: sends and applies what was posted.
    void handle_reports();
    double sent_kbps_ = 0.0;  // transmit thread: what the last rate window sent
    std::uint64_t thin_count_ = 0;

    std::thread tx_, rx_, ka_;
    std::mutex finish_mu_;
    bool finished_ = false;

    // Holder of the send lock only.
    bool write_whole(std::span<const std::uint8_t> frame, LinkClock::time_point deadline,
                     bool watch_running);
    void tx_loop();
    void keepalive_loop();
    void rx_loop(LinkEvents& events);
};

}  // namespace vn
