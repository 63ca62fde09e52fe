// What every part of the relay server shares: the settings, the event loops, the limits and
// the guessing budget that count across loops, the log and the gauges. The server owns it;
// its parts (the ends' routes, the HTTP routes, the guest routes) are given a reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/core/config.h"
#include "relay/core/connection_slots.h"
#include "relay/core/drop.h"
#include "relay/core/guess_budget.h"
#include "relay/core/handshake_rate.h"
#include "relay/core/listener_limits.h"
#include "relay/core/refusal_summary.h"
#include "relay/core/room_limits.h"
#include "relay/core/room_scan.h"
#include "relay/ends/end_settings.h"
#include "relay/http/http_connection.h"
#include "relay/net/client_identity.h"
#include "relay/net/tls_context.h"
#include "relay/server/event_loop.h"
#include "relay/server/listener_fanout.h"

namespace vn {

class RelayContext {
  public:
    // Receives one log line (no newline). Called from one thread at a time.
    using LogSink = std::function<void(std::string_view)>;

    // `prefix` starts every log line ("[node] ", or empty).
    RelayContext(RelayConfig config, LogSink log, std::string prefix);
    RelayContext(const RelayContext&) = delete;
    RelayContext& operator=(const RelayContext&) = delete;

    const RelayConfig config;
    const std::string listen_key;
    RoomLimits room_limits;
    ListenerLimits listener_limits;
    const EndSettings end_settings;
    const HttpConnection::Settings http_settings;
    const ListenerFanout::Settings fanout_settings;
    // Made by the server once the parts they report to exist. Loop 0 also holds the acceptors:
    // a connection starts there and moves to its room's loop.
    std::vector<std::unique_ptr<EventLoop>> loops;
    // Null when TLS is off.
    std::shared_ptr<TlsContext> tls;
    // The HTTPS port once listening, 0 when it is off: the guest page links to it.
    std::uint16_t https_port = 0;

    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint32_t> next_serial{0};  // of the Ogg streams
    std::atomic<std::uint64_t> connections_open{0}, connections_refused{0}, listeners_dropped{0};
    // Failed JOINs and unknown listening URLs, per address, across loops; and rooms opened
    // that nobody else joins, which spend the same budget past a few dozen (under the same lock).
    std::mutex guesses_mu;
    GuessBudget guesses;
    RoomScan scan;
    // The ends' and the HTTP connections' slots: the ones not joined yet are the first to go.
    mutable std::mutex slots_mu;
    ConnectionSlots end_slots, http_slots;
    // TLS handshakes begun per address; the acceptors' loop alone.
    HandshakeRate handshakes;

    void log(const std::string& line);
    EventLoop& loop_of(const EndConnection& conn) { return *loops[conn.loop()]; }
    EventLoop& loop_of(const HttpConnection& conn) { return *loops[conn.loop()]; }
    // The loop that holds the room with this key.
    std::size_t loop_for(std::uint64_t room_key) const;
    void count_drop(std::size_t loop, Drop why);
    void count_http_answer(const HttpConnection& conn, int status);
    void log_http(const HttpConnection& conn, const std::string& text);
    // Connections from one address, HTTP and relay together, for --max-per-ip.
    bool admit_address(const std::string& address);
    void release_address(const std::string& address);
    // Connection `id` is gone: its slot among `slots` (end_slots or http_slots) and its
    // address's count (none when the address was never counted).
    void slot_closed(ConnectionSlots& slots, std::uint64_t id, const std::string& address);
    // Whether a new connection from `client` (an end, or an HTTP one when `http`), accepted on
    // the acceptors' loop, gets in: the guessing lockout, the TLS handshake rate, the limit per
    // address and the slots, in that order. A refusal is counted and logged (summed up); a
    // connection not joined in time is evicted to make room. Its id, or 0 when refused.
    std::uint64_t admit(const ClientIdentity& client, bool http);
    // A slot for connection `id` (on `loop`) among the ends', or the HTTP connections' when
    // `http`; one not joined in time is evicted to make room. Drop::Count when it has one, else
    // why not; `words` say it for the log.
    Drop open_slot(std::uint64_t id, const ClientIdentity& client, bool http, std::size_t loop,
                   std::string& words);
    // `socket`, accepted on loop 0, as a socket of loop `to`; nullopt when it could not move.
    std::optional<net::ip::tcp::socket> socket_on(net::ip::tcp::socket socket, std::size_t to);
    // A refusal of `kind`: `line` is logged now, or summed into one line a minute.
    void refused(RefusalSummary::Kind kind, const std::string& line);
    // The summed refusals not told for a minute; for a timer.
    void flush_refusals();
    // Closes the connection `id` (an HTTP one when `http`) on whichever loop holds it, to make
    // room for a new one.
    void evict(std::uint64_t id, bool http, const std::string& why);
    // The loop a new TLS connection makes its handshake on: spread over all of them.
    std::size_t handshake_loop() {
        return next_handshake_loop_.fetch_add(1, std::memory_order_relaxed) % loops.size();
    }

  private:
    LogSink log_;
    const std::string prefix_;
    std::mutex log_mu_;  // sinks need not be thread-safe
    std::mutex per_address_mu_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::mutex refusals_mu_;
    RefusalSummary refusals_;
    std::atomic<std::size_t> next_handshake_loop_{0};
};

}  // namespace vn
