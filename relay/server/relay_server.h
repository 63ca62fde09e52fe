// The relay server: accepts client connections, keeps rooms of two ends (STUDIO and REMOTO),
// announces each end to the other and forwards AUDIO, CUE and CHAT between them. Its HTTP
// endpoint streams an end's audio to listeners as Ogg Opus and serves metrics. This class is
// the wiring: it makes the event loops, the acceptors and the parts that serve what they accept
// (EndRoutes, HttpRoutes, GuestRoutes), and starts, stops, reloads and counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/core/config.h"
#include "relay/core/drop.h"
#include "relay/net/acceptor.h"
#include "relay/net/asio.h"
#include "relay/net/client_identity.h"
#include "relay/net/proxy_protocol.h"
#include "relay/server/end_routes.h"
#include "relay/server/event_loop.h"
#include "relay/server/guest_routes.h"
#include "relay/server/http_routes.h"
#include "relay/server/relay_context.h"

namespace vn {

class RelayServer {
  public:
    // Receives one log line (no newline). Called from one thread at a time.
    using LogSink = RelayContext::LogSink;

    struct Stats {
        std::uint64_t connections_open = 0;
        std::uint64_t connections_refused = 0;
        std::uint64_t rooms_open = 0;
        std::uint64_t packets_received = 0;
        std::uint64_t packets_forwarded = 0;
        std::uint64_t audio_dropped = 0;
        std::uint64_t audio_expired = 0;  // of those, for their age
        std::uint64_t reports_sent = 0;   // REPORTs of the relay's own to senders
        // Largest outgoing queue any connection has held, in bytes.
        std::uint64_t queue_high_water = 0;
        std::uint64_t listeners = 0;          // HTTP listeners attached to an end
        std::uint64_t listeners_dropped = 0;  // for falling too far behind
        std::uint64_t http_open = 0;          // HTTP connections open, listening or not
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
    std::size_t threads() const { return c_.loops.size(); }
    const RelayConfig& config() const { return c_.config; }

    // Writes the line with a UTC time stamp to stderr.
    static void stderr_log(std::string_view line);
    // What starts every log line of a relay named `node` ("[node] "), empty when unnamed.
    static std::string node_prefix(std::string_view node);
    // A name for --node: 1 to 64 letters, digits, '-', '_' or '.'.
    static bool valid_node_name(std::string_view node);

  private:
    void run_loop(EventLoop& l);
    void close_all(EventLoop& l);
    // Learns who the client is, then hands the socket on: the socket's peer, or with
    // --proxy-protocol the client the header names (the socket's own peer for the balancer's
    // own checks). A connection reset before that, or without a valid header, ends here.
    void learn_client(net::ip::tcp::socket socket, bool tls,
                      std::function<void(net::ip::tcp::socket, const ClientIdentity&)> then);
    void refuse_without_proxy_header(const std::string& peer, const char* reason);
    void housekeep();
    bool http_on() const { return c_.config.http_port != 0 || c_.config.http_any_port; }
    bool https_on() const {
        return c_.tls && (c_.config.https_port != 0 || c_.config.https_any_port);
    }

    RelayContext c_;
    EndRoutes ends_{c_};
    GuestRoutes guests_{c_, ends_};
    HttpRoutes http_{c_, guests_};
    // On loop 0, made once the loops are.
    std::unique_ptr<Acceptor> acceptor_, tls_acceptor_, http_acceptor_, https_acceptor_;
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::uint16_t https_port_ = 0;
    bool running_ = false;

    // Accepted sockets whose PROXY header is being read; the acceptors' loop (0) alone.
    std::unordered_map<ProxyHeaderReader*, std::shared_ptr<ProxyHeaderReader>> proxy_pending_;
    // Connections without a valid PROXY header are logged once a minute, summed up (loop 0).
    // Refusals summed up but not yet told, and the heap given back; loop 0, every 10 s.
    std::unique_ptr<net::steady_timer> housekeeping_;
};

}  // namespace vn
