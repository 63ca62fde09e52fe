// One end of a room as the relay holds it, whatever carries it: its identity, its time-outs,
// its bounded outgoing queue and its closing. What a frame means is the owner's business (it
// hears of everything through EndEvents); how bytes move is the transport's (StreamEnd for TCP
// and TLS, GuestEnd for a guest's WebSocket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/core/drop_report.h"
#include "relay/core/outbound_queue.h"
#include "relay/ends/end_events.h"
#include "relay/ends/end_settings.h"
#include "relay/net/asio.h"
#include "relay/net/client_identity.h"

namespace vn {

class GuestEnd;

class EndConnection : public std::enable_shared_from_this<EndConnection> {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kStay = static_cast<std::size_t>(-1);

    virtual ~EndConnection();
    EndConnection(const EndConnection&) = delete;
    EndConnection& operator=(const EndConnection&) = delete;

    virtual void start() = 0;
    // Moves this connection to `io`, the event loop numbered `loop`: a new connection there
    // takes its socket (and TLS session) and state; this one is done and reports nothing more.
    // Null, with `why`, when that cannot be done.
    virtual std::shared_ptr<EndConnection> detach(net::io_context& io, std::size_t loop,
                                                  std::string& why) = 0;
    // Starts a connection made by detach() on its new loop: `unread` is what the old one had
    // read and not yet handled, its JOIN first.
    virtual void resume(std::vector<std::uint8_t> unread) = 0;
    virtual GuestEnd* as_guest() { return nullptr; }

    // Queues one whole frame (prefix included); the bytes go out on the next flush(). Control
    // frames (CUE, CHAT, REPORT, the relay's own) go out ahead of queued AUDIO. Returns false
    // when an AUDIO frame is dropped because the queue is full, or this end is closing. A
    // control frame that does not fit closes this connection as a dead reader.
    bool enqueue(std::span<const std::uint8_t> frame, bool is_audio);
    void flush();
    // Closes the transport and tells the owner once. `left` marks the client's own doing (BYE,
    // closed connection) as opposed to the relay dropping it.
    void close(const std::string& reason, bool left = false);
    // Stops reading and closes after `delay`: the answer to a guess, held back.
    void close_later(const std::string& reason, std::chrono::milliseconds delay);

    // Asked by the owner while it handles a frame: stop reading, and move to that loop.
    void move_to(std::size_t loop) { moving_to_ = loop; }
    std::size_t moving_to() const { return moving_to_; }
    // Its JOIN was taken: from now on only the idle bound applies.
    void mark_joined() { joined_ = true; }
    // After AUDIO was queued for it: what its sender is to be told, when a REPORT is due.
    std::optional<DropReport::Figures> drop_report(Clock::time_point now);
    // Whether the log and the guessing budget have stopped hearing about this connection.
    bool quiet_log() const { return quiet_log_; }
    void set_quiet_log(bool quiet) { quiet_log_ = quiet; }
    // The WebSocket close code a guest's end is closed with, set before close().
    void set_close_code(std::uint16_t code) { close_code_ = code; }
    // True the first time only: an unknown packet type is logged once per connection.
    bool first_unknown_packet() { return !std::exchange(warned_unknown_, true); }
    // What this end's AUDIO carries, found from its first packet once someone listens.
    enum class Codec { Unknown, Opus, Pcm };
    Codec codec() const { return codec_; }
    void set_codec(Codec c) { codec_ = c; }

    bool closed() const { return closed_; }
    std::uint64_t id() const { return id_; }
    // Who the client is, as learnt when it was accepted.
    const ClientIdentity& client() const { return client_; }
    // Names it in the log: its address and port, and what carries it.
    const std::string& remote() const { return remote_; }
    // Its address as the limits count it.
    const std::string& address() const { return client_.address; }
    // The event loop it lives on.
    std::size_t loop() const { return loop_; }
    std::size_t queued_bytes() const { return queue_.bytes(); }
    Clock::time_point last_heard() const { return last_heard_; }

  protected:
    // `tls` is the stream over `socket` when there is one already (a guest over HTTPS);
    // `carried_by` follows the client's address in the log (" (TLS)").
    EndConnection(EndEvents& events, const EndSettings& settings, net::ip::tcp::socket socket,
                  std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
                  std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id,
                  std::size_t loop, ClientIdentity client, std::string_view carried_by);

    // Sends the batch the queue has just taken: true when it went out whole at once, false
    // when the rest goes asynchronously (write_async()) or the connection closed.
    virtual bool write_now() = 0;
    // Writes the queue's batch asynchronously; on_write() when it is done.
    virtual void start_write() = 0;
    // Closes the transport, at once or after a closing handshake.
    virtual void close_transport() = 0;

    void configure_socket();
    // Starts the time-outs from now: the join deadline covers any handshake too.
    void start_timer();
    void arm_timer(Clock::time_point when);
    void write_async();
    void on_write(const boost::system::error_code& ec);
    void heard() { last_heard_ = Clock::now(); }
    bool reading() const { return !closed_ && !closing_ && moving_to_ == kStay; }
    net::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }

    EndEvents& events_;
    const EndSettings settings_;
    net::ip::tcp::socket socket_;  // moved into tls_ for an end over TLS
    std::shared_ptr<net::ssl::context> tls_context_;  // kept for the life of the stream
    std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls_;
    net::steady_timer timer_;
    const std::uint64_t id_;
    const std::size_t loop_;
    const ClientIdentity client_;
    const std::string remote_;
    bool closed_ = false;
    bool closing_ = false;  // close_later() was called
    std::uint16_t close_code_ = 1001;
    bool quiet_log_ = false;
    bool warned_unknown_ = false;
    Clock::time_point connected_at_;
    Clock::time_point last_heard_;
    OutboundQueue queue_;

  private:
    void on_timer(const boost::system::error_code& ec);
    void note_drained();
    // Tells the owner of AUDIO its queue dropped since it last heard.
    void note_drops();

    std::string closing_reason_;
    bool joined_ = false;
    bool flush_listed_ = false;
    std::size_t moving_to_ = kStay;
    std::uint64_t audio_dropped_ = 0;  // since the queue last drained
    OutboundQueue::Totals told_;       // the queue's totals the owner has heard of
    DropReport drop_report_;
    Codec codec_ = Codec::Unknown;
};

}  // namespace vn
