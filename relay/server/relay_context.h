// What every part of the relay server shares: the settings, the event loops, the limits and
// the guessing budget that count across loops, the log and the gauges. The server owns it;
// its parts (the ends' routes, the HTTP routes, the guest routes) are given a reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/core/config.h"
#include "relay/core/drop.h"
#include "relay/core/guess_budget.h"
#include "relay/core/listener_limits.h"
#include "relay/core/room_limits.h"
#include "relay/ends/end_settings.h"
#include "relay/http/http_connection.h"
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
    // Failed JOINs and unknown listening URLs, per address, across loops.
    std::mutex guesses_mu;
    GuessBudget guesses;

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

  private:
    LogSink log_;
    const std::string prefix_;
    std::mutex log_mu_;  // sinks need not be thread-safe
    std::mutex per_address_mu_;
    std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace vn
