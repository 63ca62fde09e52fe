// The relay server: accepts client connections, keeps rooms of two ends (STUDIO and REMOTO),
// announces each end to the other and forwards AUDIO, CUE and CHAT between them. Its HTTP
// endpoint streams an end's audio to listeners as Ogg Opus and serves metrics.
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

#include "relay/http_connection.h"
#include "relay/http_request.h"
#include "relay/listen_pacer.h"
#include "relay/ogg_opus_muxer.h"
#include "relay/relay_config.h"
#include "relay/guess_budget.h"
#include "relay/relay_connection.h"
#include "relay/tls_context.h"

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
        std::uint64_t listeners = 0;          // HTTP listeners attached to an end
        std::uint64_t listeners_dropped = 0;  // for falling too far behind
    };

    // Why the relay closed an end or refused a connection; the metrics count each.
    enum class Drop {
        BadFrame,
        BadJoin,
        JoinTimeout,
        IdleTimeout,
        NotReading,
        WriteFailed,
        RoleTaken,
        Replaced,
        RoomLimit,
        RoomNotListed,
        ConnectionLimit,
        PerIpLimit,
        Guessing,
        Count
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
    // Port of the HTTP endpoint, 0 when it is off.
    std::uint16_t http_port() const { return http_port_; }
    // Port of the TLS endpoint for ends, 0 when it is off.
    std::uint16_t tls_port() const { return tls_port_; }
    // Port of the HTTPS endpoint for listeners, 0 when it is off.
    std::uint16_t https_port() const { return https_port_; }
    // Reads the TLS certificate and key again; connections keep the ones they began with.
    // Returns false (and logs why) when TLS is off or the files are bad. Any thread.
    bool reload_tls();
    Stats stats() const;
    const RelayConfig& config() const { return config_; }

    // Writes the line with a UTC time stamp to stderr.
    static void stderr_log(std::string_view line);

  private:
    friend class RelayConnection;
    friend class HttpConnection;

    // The listeners of one end of a room, the muxer that makes their pages and the pacer that
    // feeds it.
    struct Listened {
        std::unique_ptr<OggOpusMuxer> mux;
        std::vector<std::shared_ptr<HttpConnection>> listeners;  // waiting or streaming
        std::unique_ptr<ListenPacer> pacer;
        std::unique_ptr<asio::steady_timer> timer;
        bool timer_armed = false;
        std::chrono::steady_clock::time_point timer_at{};
        std::uint64_t room_key = 0;
        std::uint64_t end_id = 0;  // the end whose numbering the muxer follows
        std::chrono::steady_clock::time_point last_audio{};
    };

    struct Room {
        RelayConnection* ends[2] = {nullptr, nullptr};
        // Names the room in the log: the code and the token are secrets and never printed.
        std::uint64_t id = 0;
        Listened listened[2];
        std::string token;   // of the listening URL
        std::string opener;  // address that opened it, for --max-rooms-per-ip
    };

    void accept_next(bool tls);
    void on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket, bool tls);
    // The client's address as the limits count it (an IPv6 client by its /64), or empty when
    // the connection is already gone. `remote` gets the address and port for the log.
    static std::string client_address(const asio::ip::tcp::socket& socket, std::string& remote);
    // A failed JOIN: counted against the address's guessing budget, answered now or later.
    void refuse_join(RelayConnection& conn, Drop why, const std::string& reason);
    // A 404 or 409 to a listener: the same budget. Returns false when the answer was refused
    // or held back and is no longer the caller's to give.
    bool spend_http_guess(HttpConnection& conn, int status, std::string_view body);
    void erase_room(std::unordered_map<std::uint64_t, Room>::iterator it);
    void send_join_ack(RelayConnection& to, const std::string& token, const std::string& guest);
    void close_all();

    // Called by connections on the server's thread.
    void on_packet(RelayConnection& conn, std::span<const std::uint8_t> frame);
    void on_closed(RelayConnection& conn, const std::string& reason, bool left);
    void list_for_flush(RelayConnection& conn);
    void flush_listed();
    void count_queue(std::size_t bytes);
    void count_audio_drop(RelayConnection& receiver);

    void count_drop(Drop why);
    bool http_on() const { return config_.http_port != 0 || config_.http_any_port; }

    // HTTP endpoint.
    // `tls`: the HTTPS acceptor.
    void http_accept_next(bool tls = false);
    void on_http_accept(const asio::error_code& ec, asio::ip::tcp::socket socket, bool tls);
    bool https_on() const { return tls_ && (config_.https_port != 0 || config_.https_any_port); }
    void on_http_request(HttpConnection& conn, const HttpRequest& req);
    void on_http_closed(HttpConnection& conn, HttpConnection::State was, const std::string& reason,
                        bool left);
    void log_http(const HttpConnection& conn, const std::string& text);
    void count_http_answer(int status);
    void count_listener_drop();
    void count_listener_bytes(std::size_t n);
    void feed_listeners(RelayConnection& from, std::span<const std::uint8_t> packet);
    void start_listener(Room& room, std::uint8_t role, HttpConnection& conn);
    void detach_listener(HttpConnection& conn);
    void end_listeners(Room& room, std::uint8_t role, bool pcm);
    void on_listener_wait_expired(HttpConnection& conn);
    // Listener fan-out: paced muxing, bounded per handler, and its timer.
    void pace_listeners(Room& room, std::uint8_t role);
    void on_pace_timer(std::uint64_t key, std::uint64_t room_id, std::uint8_t role);
    void fan_out(Listened& l, const std::vector<OggOpusMuxer::Page>& pages);
    void reset_listened(Listened& l);
    // The end of `role` left: what it sent goes out at once and the page being gathered closes.
    void listened_end_left(Room& room, std::uint8_t role);
    // The room closes: the streams end with an end-of-stream page.
    void finish_listened(Room& room, std::uint8_t role);
    std::string metrics_text() const;

    // Connections from one address, HTTP and relay together, for --max-per-ip.
    bool admit_address(const std::string& address);
    void release_address(const std::string& address);

    void handle_join(RelayConnection& conn, std::span<const std::uint8_t> packet);
    std::string room_label(std::uint64_t key) const;
    void leave_room(RelayConnection& conn);
    void send_ctrl(RelayConnection& to, std::uint8_t type, std::uint64_t room_key);
    void log(const std::string& line);
    std::string tag(const RelayConnection& conn) const;

    RelayConfig config_;
    LogSink log_;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::steady_timer accept_retry_{io_};
    asio::ip::tcp::acceptor tls_acceptor_{io_};
    asio::steady_timer tls_accept_retry_{io_};
    asio::ip::tcp::acceptor http_acceptor_{io_};
    asio::steady_timer http_accept_retry_{io_};
    asio::ip::tcp::acceptor https_acceptor_{io_};
    asio::steady_timer https_accept_retry_{io_};
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::uint16_t https_port_ = 0;
    // Null when TLS is off.
    std::shared_ptr<TlsContext> tls_;
    bool running_ = false;
    bool stopping_ = false;

    std::unordered_map<std::uint64_t, std::shared_ptr<RelayConnection>> connections_;
    std::unordered_map<std::uint64_t, Room> rooms_;
    std::vector<std::shared_ptr<RelayConnection>> flush_list_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_room_id_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> http_connections_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::unordered_map<std::uint64_t, std::string> http_address_;  // by HTTP connection id
    std::unordered_map<std::string, std::size_t> rooms_by_address_;
    std::unordered_map<std::string, std::size_t> listeners_by_address_;
    std::unordered_map<std::string, std::uint64_t> rooms_by_token_;
    std::string listen_key_;
    GuessBudget guesses_;
    std::vector<std::shared_ptr<asio::steady_timer>> held_answers_;
    std::size_t listener_count_ = 0;
    std::uint32_t next_serial_ = 0;
    bool fanning_out_ = false;  // pages are being handed to listeners: leave the lists alone

    // Read by the metrics on the server's thread only.
    std::uint64_t bytes_forwarded_ = 0;
    std::uint64_t listener_bytes_ = 0;
    std::uint64_t drops_[static_cast<int>(Drop::Count)] = {};
    std::unordered_map<int, std::uint64_t> http_answers_;

    std::atomic<std::uint64_t> connections_open_{0}, connections_refused_{0}, rooms_open_{0},
        packets_received_{0}, packets_forwarded_{0}, audio_dropped_{0}, queue_high_water_{0},
        listeners_{0}, listeners_dropped_{0};
};

}  // namespace vn
