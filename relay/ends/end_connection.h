// One client connection of the relay: reads length-prefixed frames, keeps the bounded outgoing
// queue and the time-outs. What a frame means is the server's business.
#pragma once

#include "relay/net/asio.h"
#include "relay/net/asio.h"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "relay/core/frame_reader.h"

namespace vn {

class RelayServer;

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
  public:
    using Clock = std::chrono::steady_clock;

    // `address` is the client's address as the limits count it, taken once at accept;
    // `remote` names it in the log. A non-null `tls` makes this an end over TLS.
    RelayConnection(RelayServer& server, net::ip::tcp::socket socket, std::uint64_t id,
                    std::string address, std::string remote,
                    std::shared_ptr<net::ssl::context> tls = nullptr, SSL* ssl = nullptr);
    // A guest's end over WebSocket, on a connection whose HTTP head asked for the upgrade:
    // `tls` is the HTTPS stream it came over (null over plain HTTP), already past its handshake.
    RelayConnection(RelayServer& server, net::ip::tcp::socket socket,
                    std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
                    std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id,
                    std::string address, std::string remote);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    void start();
    // Starts a guest's end: the WebSocket handshake answering `upgrade_head`, then its key.
    void start_guest(const std::string& upgrade_head);
    // The key opened the room `room_key` (its code without trailing spaces in `room`): tells
    // the guest, after which its messages are packets.
    void guest_admitted(std::uint64_t room_key, const std::string& room);

    // Moves this connection to `io`: a new connection there takes its socket (and TLS session)
    // and state; this one is done and tells the server nothing more. Null, with `why`, when a
    // TLS session holds input already read that cannot move with it.
    std::shared_ptr<RelayConnection> detach(net::io_context& io, std::string& why);
    // Starts a connection made by detach() on its new loop: `unread` is what the old one had
    // read and not yet handled, its JOIN first.
    void resume(std::vector<std::uint8_t> unread);

    // Queues one whole frame (prefix included) for sending; the bytes go out on the next
    // flush(). Control frames (CUE, CHAT, the relay's own) go out ahead of queued AUDIO.
    // Returns false when an AUDIO frame is dropped because the queue is full. A control frame
    // that does not fit closes this connection as a dead reader.
    bool enqueue(std::span<const std::uint8_t> frame, bool is_audio);
    void flush();

    // Closes the socket and tells the server once. `left` marks the client's own doing
    // (BYE, closed connection) as opposed to the relay dropping it.
    void close(const std::string& reason, bool left = false);
    // Stops reading and closes after `delay`: the answer to a guess, held back.
    void close_later(const std::string& reason, std::chrono::milliseconds delay);

    bool closed() const { return closed_; }
    std::uint64_t id() const { return id_; }
    const std::string& remote() const { return remote_; }
    const std::string& address() const { return address_; }
    std::size_t queued_bytes() const {
        return pending_control_.size() + pending_.size() + writing_.size();
    }
    bool tls() const { return tls_ != nullptr; }
    bool guest() const { return ws_ != nullptr; }
    // A guest's listen token (from its URL), and the room its key opened (0 until then).
    std::string guest_token;
    std::uint64_t guest_room = 0;
    // The WebSocket close code a guest's end is closed with, set before close() by whoever
    // knows why.
    std::uint16_t close_code = 1001;
    // Whether the log and the guessing budget have stopped hearing about this connection.
    bool quiet_log = false;

    // The event loop this connection lives on, and the one its JOIN asks it to move to.
    static constexpr std::size_t kStay = static_cast<std::size_t>(-1);
    std::size_t loop = 0;
    std::size_t moving_to = kStay;

    // Its JOIN was taken: from now on only the idle bound applies.
    void mark_joined() { joined_ = true; }
    Clock::time_point last_heard() const { return last_heard_; }

    bool warned_unknown = false;
    std::uint64_t audio_dropped = 0;  // since the queue last drained
    // What this end's AUDIO carries, found from its first packet once someone listens.
    enum class Codec { Unknown, Opus, Pcm };
    Codec codec = Codec::Unknown;

  private:
    struct GuestSocket;
    struct GuestSocketDelete {
        void operator()(GuestSocket* ws) const;
    };
    void guest_read();
    void guest_message(std::size_t n);
    void guest_write_next();
    void guest_close();
    void configure_socket();
    void take_bytes(std::size_t n);
    void continue_move();
    void start_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void arm_timer(Clock::time_point when);
    void on_timer(const boost::system::error_code& ec);
    void on_write(const boost::system::error_code& ec);
    void take_batch();
    void write_async();
    void move_control_ahead();
    void note_drained();
    net::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }

    RelayServer& server_;
    net::ip::tcp::socket socket_;  // moved into tls_ for an end over TLS
    std::shared_ptr<net::ssl::context> tls_context_;  // kept for the life of the stream
    std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls_;
    net::steady_timer timer_;
    const std::uint64_t id_;
    std::string remote_;
    std::string address_;
    bool closed_ = false;
    bool closing_ = false;  // close_later() was called
    bool joined_ = false;
    std::string closing_reason_;

    Clock::time_point connected_at_;
    Clock::time_point last_heard_;

    FrameReader in_;
    std::vector<std::uint8_t> move_bytes_;  // read and not handled, on the way to another loop

    // Outbound. Frames wait in `pending_` in the order they came; while a write is on the wire
    // (the receiver is behind), control frames wait in `pending_control_` instead, which goes
    // out first, so that a CUE or CHAT overtakes the queued AUDIO. `writing_` is the batch on
    // the wire, with at most a little AUDIO in it for control to wait behind.
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint32_t> pending_frames_;  // size of each frame, kAudioFlag for AUDIO
    std::vector<std::uint8_t> pending_control_;
    std::vector<std::uint8_t> writing_;
    std::unique_ptr<GuestSocket, GuestSocketDelete> ws_;  // null for a TCP end
    bool write_in_flight_ = false;
    bool flush_listed_ = false;
    std::size_t pending_audio_packets_ = 0, pending_audio_bytes_ = 0, pending_control_bytes_ = 0;
    std::size_t writing_audio_packets_ = 0, writing_audio_bytes_ = 0, writing_control_bytes_ = 0;

    friend class RelayServer;
};

}  // namespace vn
