// One client connection of the relay: reads length-prefixed frames, keeps the bounded outgoing
// queue and the time-outs. What a frame means is the server's business.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "relay/frame_reader.h"

namespace vn {

class RelayServer;

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
  public:
    using Clock = std::chrono::steady_clock;

    RelayConnection(RelayServer& server, asio::ip::tcp::socket socket, std::uint64_t id);
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    void start();

    // Queues one whole frame (prefix included) for sending; the bytes go out on the next
    // flush(). Returns false when an AUDIO frame is dropped because the queue is full. A control
    // frame that does not fit closes this connection as a dead reader.
    bool enqueue(std::span<const std::uint8_t> frame, bool is_audio);
    void flush();

    // Closes the socket and tells the server once. `left` marks the client's own doing
    // (BYE, closed connection) as opposed to the relay dropping it.
    void close(const std::string& reason, bool left = false);

    bool closed() const { return closed_; }
    std::uint64_t id() const { return id_; }
    const std::string& remote() const { return remote_; }
    const std::string& address() const { return address_; }
    std::size_t queued_bytes() const { return pending_.size() + writing_.size(); }

    // Room membership, kept by the server.
    bool joined = false;
    std::uint64_t room_key = 0;
    std::uint8_t role = 0;
    RelayConnection* peer = nullptr;
    bool warned_unknown = false;
    std::uint64_t audio_dropped = 0;  // since the queue last drained
    // What this end's AUDIO carries, found from its first packet once someone listens.
    enum class Codec { Unknown, Opus, Pcm };
    Codec codec = Codec::Unknown;
    Clock::time_point paired_at{};

  private:
    void start_read();
    void on_read(const asio::error_code& ec, std::size_t n);
    void arm_timer(Clock::time_point when);
    void on_timer(const asio::error_code& ec);
    void on_write(const asio::error_code& ec);
    void reset_pending_counts();
    void note_drained();

    RelayServer& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    std::string remote_;
    std::string address_;
    bool closed_ = false;

    Clock::time_point connected_at_;
    Clock::time_point last_heard_;

    FrameReader in_;

    // Outbound: `pending_` collects frames while `writing_` is on the wire.
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> writing_;
    bool write_in_flight_ = false;
    bool flush_listed_ = false;
    std::size_t pending_audio_packets_ = 0, pending_audio_bytes_ = 0, pending_control_bytes_ = 0;
    std::size_t writing_audio_packets_ = 0, writing_audio_bytes_ = 0, writing_control_bytes_ = 0;

    friend class RelayServer;
};

}  // namespace vn
