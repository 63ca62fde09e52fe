/*
 * Holds the state that the relay's event loops share and decides which new connections get in.
 * admit() takes a client through the guessing budget, the TLS handshake rate, the count per
 * address and the slot table; the first to refuse ends it with id 0, and an address already
 * counted is given back. slot_closed() undoes an admission when the connection ends. Shared tables
 * are locked for the lookup or change alone, with logging done after the lock is released, while
 * connections are reached by posting to the loops. Refusals pass through a summary, which decides
 * what is logged at once and what waits for flush_refusals().
 */
#include "relay/server/relay_context.h"

#include <optional>

#include "relay/core/listen_token.h"
#include "relay/core/room_seats.h"
#include "relay/net/socket_move.h"

namespace vn {

// Everything after the first line reads the member config, not the parameter c, which has been
// moved from. Members are initialised in the order of their declaration, so config must stay
// declared ahead of those that read it. Without a configured key a random one is made, which lasts
// for this run.
RelayContext::RelayContext(RelayConfig c, LogSink log, std::string prefix)
    : config(std::move(c)),
      listen_key(config.listen_key.empty() ? random_key() : config.listen_key),
      room_limits({config.max_rooms, config.max_rooms_per_ip}),
      listener_limits(
          {config.max_listeners, config.max_listeners_per_room, config.max_listeners_per_ip}),
      end_settings{
          config.join_timeout,
          config.idle_timeout,
          config.send_buffer,
          EndSettings::kNotsentLowat,
          {config.queue_audio_packets, config.queue_audio_bytes, config.queue_control_bytes,
           config.max_audio_age}},
      http_settings{config.http_head_timeout, config.listener_wait_timeout,
                    config.listener_queue_pages},
      fanout_settings{config.page_frames, config.listener_burst, config.listener_backlog,
                      config.listener_quiet_timeout},
      guesses(GuessBudget::Settings{config.guess_burst, config.guess_refill, config.guess_delay,
                                    config.guess_lockout}),
      scan(RoomScan::Settings{config.scan_free_rooms, config.scan_memory,
                              config.scan_paired_enough}),
      // The per-address total stays with admit_address(), which counts both kinds together.
      end_slots({config.max_connections, 0, config.max_unjoined_per_ip,
                 config.evict_unjoined_after}),
      http_slots({ListenerLimits::http_bound(config.max_listeners), 0, config.max_unjoined_per_ip,
                  config.evict_unjoined_after}),
      handshakes(HandshakeRate::Settings{config.handshake_burst, config.handshake_refill}),
      log_(std::move(log)),
      prefix_(std::move(prefix)) {}

// LoopCounters::add is a load followed by a store, not one atomic step, so this has to run on the
// thread of the loop it counts for; two threads on one counter would lose counts.
void RelayContext::count_drop(std::size_t loop, Drop why) {
    LoopCounters& c = loops[loop]->counters;
    c.add(c.drops[static_cast<int>(why)]);
}

void RelayContext::log_http(const HttpConnection& conn, const std::string& text) {
    // The request line is never logged: its path is the room code.
    log("HTTP #" + std::to_string(conn.id()) + " " + conn.remote() + " " + text);
}

void RelayContext::count_http_answer(const HttpConnection& conn, int status) {
    // The array has 500 places for 100 to 599: status 404 lands at index 304, and anything outside
    // would write past it.
    if (status < 100 || status > 599) return;
    LoopCounters& c = loops[conn.loop()]->counters;
    c.add(c.http_answers[status - 100]);
}

// With a limit of 3 the third connection brings n to 3 and the fourth is refused without being
// counted. A limit of 0 refuses nobody but still counts, so each true must be matched by one
// release_address().
bool RelayContext::admit_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    auto& n = per_address_[address];
    if (config.max_per_ip != 0 && n >= config.max_per_ip) {
        if (n == 0) per_address_.erase(address);
        return false;
    }
    ++n;
    return true;
}

void RelayContext::release_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    const auto it = per_address_.find(address);
    if (it == per_address_.end()) return;
    // Dropping the entry at zero keeps the map to addresses that have connections open, instead of
    // every address ever seen.
    if (--it->second == 0) per_address_.erase(it);
}

// The two locks are taken one after the other, never nested, so no lock order arises between them.
// An empty address means there is no count to give back.
void RelayContext::slot_closed(ConnectionSlots& slots, std::uint64_t id,
                               const std::string& address) {
    {
        std::lock_guard lock(slots_mu);
        slots.closed(id);
    }
    if (!address.empty()) release_address(address);
}

// Returns the id of the new connection, or 0 when it is refused. Refusals are counted on loop 0,
// so this belongs on that loop's thread.
std::uint64_t RelayContext::admit(const ClientIdentity& client, bool http) {
    using K = RefusalSummary::Kind;
    const std::string& address = client.address;
    const auto now = std::chrono::steady_clock::now();
    // Without a kind, nothing is logged: the guessing budget's own lines speak for the address.
    auto refuse = [&](Drop why, std::optional<K> kind, const std::string& what) {
        // This total is for ends alone; a refused HTTP client shows only in the drops by reason.
        if (!http) connections_refused.fetch_add(1, std::memory_order_relaxed);
        count_drop(0, why);
        if (kind) refused(*kind, "refused connection from " + client.remote + ": " + what);
        return std::uint64_t{0};
    };
    bool guessing = false;
    {
        std::lock_guard lock(guesses_mu);
        guessing = guesses.refused(address, now);
    }
    if (guessing) return refuse(Drop::Guessing, std::nullopt, {});
    if (client.tls && !handshakes.allow(address, now))
        return refuse(Drop::HandshakeRate, K::HandshakeRate,
                      "TLS handshakes from this address come faster than " +
                          std::to_string(config.handshake_burst) + " at once");
    if (!admit_address(address))
        return refuse(Drop::PerIpLimit, K::PerAddressLimit,
                      "limit of " + std::to_string(config.max_per_ip) +
                          " connections per address reached");
    const std::uint64_t id = next_id++;
    std::string words;
    const Drop why = open_slot(id, client, http, 0, words);
    // Drop::Count, the size of the enum and no real reason, stands for "not refused" in what
    // open_slot returns.
    if (why == Drop::Count) return id;
    // admit_address() has already counted this client, and with no slot opened no slot_closed()
    // will follow to take the count back.
    release_address(address);
    return refuse(why, why == Drop::ConnectionLimit ? K::ConnectionLimit : K::UnjoinedLimit, words);
}

// Asks the slot table and turns its verdict into a drop reason, leaving the table's wording in
// words for the caller's log line. It does not touch the count per address; on a refusal that is
// for the caller to give back.
Drop RelayContext::open_slot(std::uint64_t id, const ClientIdentity& client, bool http,
                             std::size_t loop, std::string& words) {
    ConnectionSlots::Decision d;
    {
        std::lock_guard lock(slots_mu);
        ConnectionSlots& slots = http ? http_slots : end_slots;
        d = slots.open(id, client.address, std::chrono::steady_clock::now());
        // Described under the same lock as the decision, so no other thread can change the table
        // in between.
        words = slots.describe(d);
    }
    switch (d.verdict) {
        case ConnectionSlots::Verdict::Admit:
            return Drop::Count;
        case ConnectionSlots::Verdict::AdmitEvicting:
            count_drop(loop, Drop::Evicted);
            refused(RefusalSummary::Kind::Evicted, "made room for " + client.remote + ": " + words);
            // The closing is merely posted, so the newcomer is admitted before the old connection
            // is gone and both may be open for a moment.
            evict(d.evicted, http, "closed to make room: not joined after " +
                                       std::to_string(d.evicted_age.count()) + " ms");
            return Drop::Count;
        case ConnectionSlots::Verdict::RefuseFull:
            return Drop::ConnectionLimit;
        case ConnectionSlots::Verdict::RefusePerAddress:  // the per-address total is ours
        case ConnectionSlots::Verdict::RefuseUnjoined:
            return Drop::UnjoinedLimit;
    }
    return Drop::Count;
}

std::optional<net::ip::tcp::socket> RelayContext::socket_on(net::ip::tcp::socket socket,
                                                            std::size_t to) {
    // Loop 0 needs no move: the socket is taken to be there already. For another loop the result
    // is empty when the move fails.
    if (to == 0) return socket;
    std::string why;
    auto m = move_socket(socket, nullptr, loops[to]->io, why);
    if (!m) return std::nullopt;
    return std::move(m->socket);
}

void RelayContext::refused(RefusalSummary::Kind kind, const std::string& line) {
    std::string now_line;
    {
        std::lock_guard lock(refusals_mu_);
        now_line = refusals_.refused(kind, line, std::chrono::steady_clock::now());
    }
    // An empty line means the summary is holding this refusal back. Logging waits until
    // refusals_mu_ is released, so a slow sink does not hold up other threads that refuse.
    if (!now_line.empty()) log(now_line);
}

void RelayContext::flush_refusals() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(refusals_mu_);
        lines = refusals_.flush(std::chrono::steady_clock::now());
    }
    for (const auto& l : lines)
        log(l);
}

// Which loop holds the id is not known here, so each is asked. The lookup runs on the loop's own
// thread, and a connection that has closed by then is not found, which makes the request harmless.
// The handlers keep a bare pointer, so the loops must outlive them.
void RelayContext::evict(std::uint64_t id, bool http, const std::string& why) {
    // Ids are never reused: only the loop that holds it finds it.
    for (auto& lp : loops)
        net::post(lp->io, [l = lp.get(), id, http, why] {
            if (http) {
                if (const auto it = l->http_connections.find(id); it != l->http_connections.end())
                    it->second->close(why);
            } else if (const auto it = l->connections.find(id); it != l->connections.end()) {
                it->second->close(why);
            }
        });
}

void RelayContext::log(const std::string& line) {
    if (!log_) return;
    // Held while the sink runs, so lines from different loops come out one at a time. The sink
    // must therefore not call log() itself, which would lock the mutex again on the same thread.
    std::lock_guard lock(log_mu_);
    if (prefix_.empty())
        log_(line);
    else
        log_(prefix_ + line);
}

// The number of loops goes into the choice, so it has to stay fixed while rooms are open, or later
// arrivals could be sent to another loop than the room's.
std::size_t RelayContext::loop_for(std::uint64_t room_key) const {
    return room_loop(room_key, loops.size());
}

}  // namespace vn
