// The relay server: accepts client connections, keeps rooms of two ends (STUDIO and REMOTO),
// announces each end to the other and forwards AUDIO, CUE and CHAT between them.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/relay_config.h"
#include "relay/relay_connection.h"

namespace vn {

class RelayServer {
  public:
    // Receives one log line (no newline). Called from the server's thread only.
    using LogSink = std::function<void(std::string_view)>;

    struct Stats {
        std::uint64_t connections_open = 0;
        std::uint64_t connections_refused = 0;
        std::uint64_t rooms_open = 0;
        std::uint64_t packets_received = 0;
        std::uint64_t packets_forwarded = 0;
        std::uint64_t audio_dropped = 0;
        // Largest outgoing queue any connection has held, in bytes.
        std::uint64_t queue_high_water = 0;
    };

    explicit RelayServer(RelayConfig config, LogSink log = stderr_log);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds, listens and starts the server's thread; logs "listening on <addr>:<port>".
    // Throws std::system_error when the address cannot be bound.
    void start();
    // Closes every connection and joins the thread. Does nothing when not running.
    void stop();

    std::uint16_t port() const { return port_; }
    Stats stats() const;
    const RelayConfig& config() const { return config_; }

    // Writes the line with a UTC time stamp to stderr.
    static void stderr_log(std::string_view line);

  private:
    friend class RelayConnection;

    struct Room {
        RelayConnection* ends[2] = {nullptr, nullptr};
    };

    void accept_next();
    void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket);
    void close_all();

    // Called by connections on the server's thread.
    void on_packet(RelayConnection& conn, std::span<const std::uint8_t> frame);
    void on_closed(RelayConnection& conn, const std::string& reason, bool left);
    void list_for_flush(RelayConnection& conn);
    void flush_listed();
    void count_queue(std::size_t bytes);
    void count_audio_drop(RelayConnection& receiver);

    void handle_join(RelayConnection& conn, std::span<const std::uint8_t> packet);
    void leave_room(RelayConnection& conn);
    void send_ctrl(RelayConnection& to, std::uint8_t type, std::uint64_t room_key);
    void log(const std::string& line);
    std::string tag(const RelayConnection& conn) const;

    RelayConfig config_;
    LogSink log_;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::steady_timer accept_retry_{io_};
    std::thread thread_;
    std::uint16_t port_ = 0;
    bool running_ = false;
    bool stopping_ = false;

    std::unordered_map<std::uint64_t, std::shared_ptr<RelayConnection>> connections_;
    std::unordered_map<std::uint64_t, Room> rooms_;
    std::vector<std::shared_ptr<RelayConnection>> flush_list_;
    std::uint64_t next_id_ = 1;

    std::atomic<std::uint64_t> connections_open_{0}, connections_refused_{0}, rooms_open_{0},
        packets_received_{0}, packets_forwarded_{0}, audio_dropped_{0}, queue_high_water_{0};
};

}  // namespace vn
