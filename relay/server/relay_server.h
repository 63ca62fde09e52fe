// The relay server: accepts client connections, keeps rooms of two ends (STUDIO and REMOTO),
// announces each end to the other and forwards AUDIO, CUE and CHAT between them. Its HTTP
// endpoint streams an end's audio to listeners as Ogg Opus and serves metrics.
#pragma once

#include "relay/net/asio.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/core/config.h"
#include "relay/core/drop.h"
#include "relay/core/guess_budget.h"
#include "relay/core/http_request.h"
#include "relay/core/listen_pacer.h"
#include "relay/core/listener_limits.h"
#include "relay/core/ogg_opus_muxer.h"
#include "relay/core/room_limits.h"
#include "relay/core/room_table.h"
#include "relay/ends/end_events.h"
#include "relay/ends/guest_end.h"
#include "relay/ends/stream_end.h"
#include "relay/http/http_connection.h"
#include "relay/net/acceptor.h"
#include "relay/net/client_identity.h"
#include "relay/net/proxy_protocol.h"
#include "relay/net/tls_context.h"
#include "relay/server/listener_fanout.h"
#include "relay/server/metrics.h"

namespace vn {

class RelayServer : private EndEvents, private HttpEvents, private ListenerFanout::Owner {
  public:
    // Receives one log line (no newline). Called from one thread at a time.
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
    using Drop = vn::Drop;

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
    // Event loops the rooms are spread over.
    std::size_t threads() const { return loops_.size(); }
    const RelayConfig& config() const { return config_; }

    // Writes the line with a UTC time stamp to stderr.
    static void stderr_log(std::string_view line);
    // What starts every log line of a relay named `node` ("[node] "), empty when unnamed.
    static std::string node_prefix(std::string_view node);
    // A name for --node: 1 to 64 letters, digits, '-', '_' or '.'.
    static bool valid_node_name(std::string_view node);

  private:
    // One event loop: a thread, its io_context and the rooms whose codes hash to it, with
    // every connection in them. Nothing in here is touched from another loop's thread.
    struct Loop {
        Loop(std::size_t i, RoomTable::Settings rooms, RoomLimits& limits,
             const ListenerFanout::Settings& fanout, std::atomic<std::uint32_t>& serials,
             ListenerFanout::Owner& owner)
            : index(i), table(std::move(rooms), limits), listeners(io, fanout, serials, owner) {}
        const std::size_t index;
        net::io_context io{1};
        std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
        std::thread thread;
        bool stopping = false;
        std::unordered_map<std::uint64_t, std::shared_ptr<EndConnection>> connections;
        RoomTable table;
        ListenerFanout listeners;
        std::vector<std::shared_ptr<EndConnection>> flush_list;
        std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> http_connections;
        std::vector<std::shared_ptr<net::steady_timer>> held_answers;
        LoopCounters counters;
    };

    Loop& loop_of(const EndConnection& conn) { return *loops_[conn.loop()]; }
    Loop& loop_of(const HttpConnection& conn) { return *loops_[conn.loop()]; }
    std::vector<std::unique_ptr<Loop>> make_loops(std::size_t threads);
    std::size_t loop_for(std::uint64_t room_key) const;
    void run_loop(Loop& l);

    // An end's connection, once its client is known: limits, then a StreamEnd.
    void admit_end(net::ip::tcp::socket socket, const ClientIdentity& client);
    // Learns who the client is, then hands the socket on: the socket's peer, or with
    // --proxy-protocol the client the header names (the socket's own peer for the balancer's
    // own checks). A connection reset before that, or without a valid header, ends here.
    void learn_client(net::ip::tcp::socket socket, bool tls,
                      std::function<void(net::ip::tcp::socket, const ClientIdentity&)> then);
    void refuse_without_proxy_header(const std::string& peer, const char* reason);
    // A failed JOIN: counted against the address's guessing budget, answered now or later.
    void refuse_join(EndConnection& conn, Drop why, const std::string& reason);
    // A 404 or 409 to a listener: the same budget. Returns false when the answer was refused
    // or held back and is no longer the caller's to give.
    bool spend_http_guess(HttpConnection& conn, int status, std::string_view body);
    void send_join_ack(EndConnection& to, const std::string& token, const std::string& guest);
    void close_all(Loop& l);

    // What the ends report, on their loop's thread.
    void on_packet(EndConnection& conn, std::span<const std::uint8_t> frame) override;
    void on_frames_handled(EndConnection& conn) override;
    void on_queued(EndConnection& conn, std::size_t bytes, bool flush) override;
    void on_dropped(EndConnection& conn, Drop why) override;
    void on_drained(EndConnection& conn, std::uint64_t audio_dropped) override;
    // Moves a connection whose JOIN names a room of another loop to that loop.
    void on_move(EndConnection& conn, std::vector<std::uint8_t> unread) override;
    void on_guest_key(EndConnection& conn, const std::string& key) override;
    void on_closed(EndConnection& conn, const std::string& reason, bool left) override;
    bool stopping(const EndConnection& conn) const override;
    void count_audio_drop(EndConnection& receiver);
    // What the ends are made with: the base is private.
    EndEvents& end_events() { return *this; }

    void count_drop(std::size_t loop, Drop why);
    // Connections from one address, HTTP and relay together, for --max-per-ip.
    bool admit_address(const std::string& address);
    void release_address(const std::string& address);
    bool http_on() const { return config_.http_port != 0 || config_.http_any_port; }

    // HTTP endpoint.
    void admit_http(net::ip::tcp::socket socket, const ClientIdentity& client);
    bool https_on() const { return tls_ && (config_.https_port != 0 || config_.https_any_port); }
    std::uint64_t stream_room_key(const HttpRequest& req);
    // A whole request head: served here, or on the loop of the room it asks for.
    void on_head(HttpConnection& conn, const HttpRequest& req) override;
    void on_http_request(HttpConnection& conn, const HttpRequest& req);
    // The guest's page: its files, and its WebSocket becoming an end.
    void serve_guest_file(HttpConnection& conn, const HttpRequest& req);
    void admit_guest(HttpConnection& conn, const HttpRequest& req);
    // A guest's JOIN names the room its key opened, as REMOTO; refused otherwise.
    bool guest_join_allowed(EndConnection& conn, std::span<const std::uint8_t> packet);
    // What the HTTP connections report, on their loop's thread.
    void on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                   bool left) override;
    void on_log(const HttpConnection& conn, const std::string& text) override {
        log_http(conn, text);
    }
    void on_answered(const HttpConnection& conn, int status) override {
        count_http_answer(conn, status);
    }
    void on_wait_expired(HttpConnection& conn) override;
    void on_too_slow(HttpConnection& conn) override;
    void on_sent(const HttpConnection& conn, std::size_t n) override;
    HttpEvents& http_events() { return *this; }
    void log_http(const HttpConnection& conn, const std::string& text);
    void count_http_answer(const HttpConnection& conn, int status);
    // The listener fan-out's owner: it counts what it answers and uncounts whom it lets go.
    void answered(const HttpConnection& conn, int status) override {
        count_http_answer(conn, status);
    }
    void released(HttpConnection& conn) override { detach_listener(conn); }
    void detach_listener(HttpConnection& conn);
    std::string metrics_text() const;

    void handle_join(EndConnection& conn, std::span<const std::uint8_t> packet);
    void leave_room(Loop& lp, EndConnection& conn, const std::string& reason, bool left);
    // Does what the room table decided, in its order; `conn` is the connection it was asked
    // about.
    void apply(Loop& lp, EndConnection& conn, const RoomTable::Outcome& out);
    // When a connection of `lp` was last heard, for the table's seat rules.
    static RoomTable::LastHeard last_heard_in(Loop& lp);
    void send_ctrl(EndConnection& to, std::uint8_t type, std::uint64_t room_key);
    void log(const std::string& line);
    std::string tag(const EndConnection& conn) const;

    RelayConfig config_;
    LogSink log_;
    std::mutex log_mu_;  // sinks need not be thread-safe
    std::string listen_key_;
    RoomLimits room_limits_;
    ListenerLimits listener_limits_;
    std::mutex per_address_mu_;
    std::unordered_map<std::string, std::size_t> per_address_;
    EndSettings end_settings_;
    HttpConnection::Settings http_settings_;
    ListenerFanout::Settings fanout_settings_;
    // Loop 0 also holds the acceptors: a connection starts there and moves to its room's loop.
    std::vector<std::unique_ptr<Loop>> loops_;
    net::io_context& io_;
    Acceptor acceptor_{io_, ""};
    Acceptor tls_acceptor_{io_, "TLS "};
    Acceptor http_acceptor_{io_, "HTTP "};
    Acceptor https_acceptor_{io_, "HTTPS "};
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::uint16_t https_port_ = 0;
    // Null when TLS is off.
    std::shared_ptr<TlsContext> tls_;
    bool running_ = false;

    std::atomic<std::uint64_t> next_id_{1};
    std::mutex guesses_mu_;
    GuessBudget guesses_;
    std::atomic<std::uint32_t> next_serial_{0};
    // Accepted sockets whose PROXY header is being read; the acceptors' loop (0) alone.
    std::unordered_map<ProxyHeaderReader*, std::shared_ptr<ProxyHeaderReader>> proxy_pending_;
    // Connections without a valid PROXY header are logged once a minute, summed up (loop 0).
    std::chrono::steady_clock::time_point proxy_refusal_logged_{};
    bool proxy_refusal_logged_once_ = false;
    std::uint64_t proxy_refusals_unlogged_ = 0;

    std::atomic<std::uint64_t> connections_open_{0}, connections_refused_{0}, listeners_dropped_{0};
};

}  // namespace vn
