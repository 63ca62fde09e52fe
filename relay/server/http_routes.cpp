// The relay's HTTP endpoint.
#include "relay/server/http_routes.h"

#include <algorithm>

#include "relay/core/listen_token.h"
#include "relay/server/metrics.h"

namespace vn {

namespace {

// One text covers both a room that is not known and a role that nobody holds, so the answer does
// not tell a guesser which of the two it was.
constexpr std::string_view kNoSuchRoom =
    "No such room, or nobody there in that role yet. Try again once the link is up.\n";

}  // namespace

// An id of 0 means no slot was taken: the address is empty or c_.admit refused, and the socket
// closes without an HTTP answer. Any other id owns a slot that must be given back, by the handler
// below if the socket could not be moved, and by on_closed once a connection exists.
void HttpRoutes::admit(net::ip::tcp::socket socket, const ClientIdentity& client) {
    boost::system::error_code ignored;
    const std::uint64_t id = client.address.empty() ? 0 : c_.admit(client, true);
    if (id == 0) {
        socket.close(ignored);
        return;
    }
    // HTTPS handshakes go to the loops in turn, as the ends' do.
    const std::size_t loop = client.tls ? c_.handshake_loop() : 0;
    // The result may be empty. The handler is then posted to loop 0, just to give the slot back.
    auto moved = c_.socket_on(std::move(socket), loop);
    EventLoop& lp = *c_.loops[moved ? loop : 0];
    net::post(lp.io, [this, &lp, id, client, s = std::move(moved)]() mutable {
        if (!s) {
            forget(id, client.address);
            return;
        }
        // A TLS client's connection gets the context that is current now; a plain one gets a null
        // pointer.
        auto conn = std::make_shared<HttpConnection>(*this, c_.http_settings, std::move(*s), id,
                                                     lp.index, client,
                                                     client.tls ? c_.tls->current() : nullptr);
        // on_closed gives a slot back just for a connection it finds in this map, so the entry
        // goes in before the stopping check or start() can lead to a close.
        lp.http_connections.emplace(id, conn);
        if (lp.stopping) {
            conn->close("relay stopping");
            return;
        }
        conn->start();
    });
}

void HttpRoutes::forget(std::uint64_t id, const std::string& address) {
    c_.slot_closed(c_.http_slots, id, address);
}

// The total is shared by the loops and orders no other data, so a relaxed add is enough. The
// metrics page shows it as the drop reason "slow_listener".
void HttpRoutes::on_too_slow(HttpConnection&) {
    c_.listeners_dropped.fetch_add(1, std::memory_order_relaxed);
}

void HttpRoutes::on_sent(const HttpConnection& conn, std::size_t n) {
    LoopCounters& c = c_.loops[conn.loop()]->counters;
    c.add(c.listener_bytes, n);
}

// Runs twice for a stream when there are several loops: in on_head to choose the loop, then in
// on_request to find the room there. Whatever looks like a token is never tried as a code. When
// listening by code is off, a code gives 0, which on_request treats as a room that does not exist.
std::uint64_t HttpRoutes::stream_room_key(const HttpRequest& req) {
    if (looks_like_listen_token(req.path_room)) {
        std::string token = req.path_room;
        // Tokens are looked up with upper-case hex digits, so "3fa9" and "3FA9" name the same
        // room.
        for (char& c : token)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return c_.room_limits.room_of(token);
    }
    return c_.config.listen_by_code ? pack_room(req.room) : 0;
}

void HttpRoutes::on_head(HttpConnection& conn, const HttpRequest& req) {
    bool held = false;
    {
        // The slots are shared by the loops, hence the mutex; it covers the lookup alone and is
        // released before the connection is closed.
        std::lock_guard lock(c_.slots_mu);
        held = c_.http_slots.joined(conn.id());
    }
    // Its slot went to a newcomer while the head was on its way.
    if (!held) {
        conn.close("closed to make room before its request");
        return;
    }
    const bool guest_socket = req.route == HttpRequest::Route::GuestSocket;
    // Rooms and their listeners are kept per loop and used without locks, so the request has to
    // run on the loop that holds the room. With a single loop there is nowhere to move to.
    if ((req.route == HttpRequest::Route::Stream || guest_socket) && c_.loops.size() > 1) {
        const std::uint64_t key = stream_room_key(req);
        // A room not found is answered where it is; the loop of a found one serves it.
        if (key != 0) {
            const std::size_t to = c_.loop_for(key);
            if (to != conn.loop()) {
                EventLoop& from = c_.loop_of(conn);
                EventLoop& dest = *c_.loops[to];
                // A connection that is no longer in its loop's map has already been through
                // on_closed, so there is nothing left to move.
                const auto it = from.http_connections.find(conn.id());
                if (it == from.http_connections.end()) return;
                std::string why;
                // On success the connection goes on as `moved`, under the same id. On failure
                // `conn` still has its place in this loop's map and is closed here, with the
                // reason in the log.
                std::shared_ptr<HttpConnection> moved = conn.detach(dest.io, to, why);
                if (!moved) {
                    c_.log_http(conn, "could not move to its room's event loop: " + why);
                    conn.close("could not move to its room's event loop");
                    return;
                }
                // `conn` is still in use further up the call stack, so its last reference is
                // dropped in a later handler. The entry is erased without forget(): the slot stays
                // taken for the moved connection, whose own on_closed returns it.
                net::post(from.io, [keep = std::move(it->second)] {});
                from.http_connections.erase(it);
                // The handler runs later on another loop, when the caller's request may be gone,
                // so it carries a copy. It registers the connection before looking at `stopping`,
                // for the same reason as in admit.
                net::post(dest.io, [this, &dest, moved, req]() {
                    dest.http_connections.emplace(moved->id(), moved);
                    if (dest.stopping) {
                        moved->close("relay stopping");
                        return;
                    }
                    // A WebSocket's socket is read by the WebSocket alone.
                    if (req.route != HttpRequest::Route::GuestSocket) moved->resume();
                    on_request(*moved, req);
                });
                return;
            }
        }
    }
    if (!guest_socket) conn.resume();
    on_request(conn, req);
}

// Runs on the loop chosen by on_head. All routes but Stream are answered or handed on inside the
// switch; what follows it deals with a listener.
void HttpRoutes::on_request(HttpConnection& conn, const HttpRequest& req) {
    // `body` goes to the client and `why` to the log alone, so details such as configured limits
    // or room labels stay out of the answer.
    auto refuse = [&](int status, std::string_view body, const std::string& why) {
        c_.count_http_answer(conn, status);
        c_.log_http(conn, std::to_string(status) + ": " + why);
        conn.answer(status, body);
    };
    switch (req.route) {
        case HttpRequest::Route::Error:
            refuse(req.status, std::string(req.reason) + ".\n", req.reason);
            return;
        case HttpRequest::Route::NotFound:
            refuse(404, "Not found. Listen at /ROOM/stream.\n", "no such path");
            return;
        case HttpRequest::Route::Health:
            // A balancer asks every few seconds: neither logged, counted nor a guess.
            conn.answer(200, "ok\n");
            return;
        case HttpRequest::Route::Metrics:
            c_.count_http_answer(conn, 200);
            conn.answer(200, metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
            return;
        case HttpRequest::Route::GuestPage:
            guests_.serve_file(conn, req);
            return;
        case HttpRequest::Route::GuestSocket:
            guests_.admit(conn, req);
            return;
        case HttpRequest::Route::Stream:
            break;
    }
    // The room by its listen token, or by its code where the operator allows that.
    const std::string& address = conn.counted_address();
    EventLoop& lp = c_.loop_of(conn);
    const std::uint64_t key = stream_room_key(req);
    // The room may have closed, or opened on another loop, since the head was read: then it is
    // not here, as if nobody were in it.
    const RoomTable::End end = key != 0 ? lp.table.find_end(key, req.role) : RoomTable::End{};
    // A holder of 0 means nobody has the role. A holder whose connection is not on this loop ends
    // in the same 404.
    const auto holding = end.holder != 0 ? lp.connections.find(end.holder) : lp.connections.end();
    if (holding == lp.connections.end()) {
        // When spend_guess returns false it has answered or set a timer to do so; a second answer
        // from here would be one too many.
        if (spend_guess(conn, 404, kNoSuchRoom)) refuse(404, kNoSuchRoom, "no such room or end");
        return;
    }
    const EndConnection& holder = *holding->second;
    // A codec that is still unknown does not count as PCM: such a listener is accepted and waits
    // for the end's first audio.
    const bool pcm = holder.codec() == EndConnection::Codec::Pcm;
    // The room's count covers both roles: 3 listeners on one end and 2 on the other weigh as 5
    // against the room limit. After Ok the address is charged for one listener, which
    // detach_listener must undo later.
    switch (c_.listener_limits.listen(address, lp.listeners.count(key), conn.head_only(), pcm)) {
        case ListenerLimits::Listen::Ok:
            break;
        case ListenerLimits::Listen::AddressLimit:
            refuse(503, "Too many listeners from your address; try again later.\n",
                   "listener limit per address (" + std::to_string(c_.config.max_listeners_per_ip) +
                       ") reached");
            return;
        // conn.listener stays false here, so closing the connection later uncounts nothing.
        case ListenerLimits::Listen::HeadOnly:
            // What a GET would be answered, without becoming a listener.
            if (pcm) {
                refuse(409, "", "end sends uncompressed audio in " + lp.table.label(key));
                return;
            }
            c_.count_http_answer(conn, 200);
            conn.answer_stream_head();
            return;
        case ListenerLimits::Listen::RelayLimit:
            refuse(503, "Too many listeners on this relay; try again later.\n",
                   "listener limit (" + std::to_string(c_.config.max_listeners) + ") reached");
            return;
        case ListenerLimits::Listen::RoomLimit:
            refuse(503, "Too many listeners in this room; try again later.\n",
                   "room listener limit (" + std::to_string(c_.config.max_listeners_per_room) +
                       ") reached in " + lp.table.label(key));
            return;
        case ListenerLimits::Listen::Unstreamable: {
            constexpr std::string_view kPcm =
                "This end sends uncompressed audio (its program has no Opus), which the relay "
                "cannot stream. Install Opus at that end.\n";
            if (spend_guess(conn, 409, kPcm))
                refuse(409, kPcm, "end sends uncompressed audio in " + lp.table.label(key));
            return;
        }
    }
    // These fields are set before add(), which may begin the stream at once:
    // ListenerFanout::remove finds the list by room_key and role, and detach_listener uncounts by
    // the listener flag.
    conn.in_room = true;
    conn.listener = true;
    conn.room_key = key;
    conn.role = req.role;
    c_.log_http(conn,
                std::string("listening to ") + role_name(req.role) + " in " + lp.table.label(key));
    lp.listeners.add(key, end.room_id, req.role, conn, holder.codec());
}

// The budget gives one of three results: the caller answers as usual, the client gets a 429 at
// once, or the caller's own status and body go out after guess_delay. A connection without a
// counted address has no budget to spend.
bool HttpRoutes::spend_guess(HttpConnection& conn, int status, std::string_view body) {
    if (conn.counted_address().empty()) return true;
    std::string report;
    GuessBudget::Verdict verdict;
    {
        // The budget is shared by the loops. The report is filled under the lock and logged after
        // its release, so that logging does not hold up the others.
        std::lock_guard lock(c_.guesses_mu);
        verdict = c_.guesses.fail(conn.counted_address(), EndConnection::Clock::now(), report);
    }
    if (!report.empty()) c_.log(report);
    if (verdict == GuessBudget::Verdict::Answer) return true;
    c_.count_drop(conn.loop(), Drop::Guessing);
    // A held answer is counted now, under its final status: a delayed 404 adds to 404 even if the
    // client leaves before it is sent.
    c_.count_http_answer(conn, verdict == GuessBudget::Verdict::Refuse ? 429 : status);
    if (verdict == GuessBudget::Verdict::Refuse) {
        conn.answer(429, "Too many requests for unknown streams; try again later.\n");
        return false;
    }
    // Held back, without a log line: the summary above speaks for the address.
    EventLoop& lp = c_.loop_of(conn);
    auto timer = std::make_shared<net::steady_timer>(lp.io, c_.config.guess_delay);
    lp.held_answers.push_back(timer);
    // The handler outlives this call, so it owns a copy of the body and a reference to the
    // connection. It also holds the timer, which therefore survives being erased from
    // held_answers. A cancelled wait or a closed connection gets no answer.
    timer->async_wait([&lp, timer, status, body = std::string(body),
                       c = conn.shared_from_this()](const boost::system::error_code& ec) {
        std::erase(lp.held_answers, timer);
        if (ec || c->closed()) return;
        c->answer(status, body);
    });
    return false;
}

// May be called more than once for a connection, for instance through released() and then
// on_closed. The listener flag makes sure that the address is uncounted once.
void HttpRoutes::detach_listener(HttpConnection& conn) {
    conn.in_room = false;
    if (!conn.listener) return;
    conn.listener = false;
    c_.listener_limits.stop_listening(conn.counted_address());
}

// The listener leaves the fan-out's list before detach_listener clears in_room; in the other order
// the test would fail and the list would keep the connection.
void HttpRoutes::on_wait_expired(HttpConnection& conn) {
    if (conn.in_room) c_.loop_of(conn).listeners.remove(conn);
    detach_listener(conn);
    c_.count_http_answer(conn, 503);
    c_.log_http(conn, "503: no audio from that end within " +
                          std::to_string(c_.config.listener_wait_timeout.count()) + " ms");
    // The cast drops fractions: 2500 ms gives 2 seconds, and 400 ms gives 0, which is raised to 1
    // so that a client is not told to retry at once.
    const auto retry = std::max<long long>(
        1,
        std::chrono::duration_cast<std::chrono::seconds>(c_.config.listener_wait_timeout).count());
    conn.answer(503, "That end has sent no audio yet. Try again shortly.\n",
                "text/plain; charset=utf-8", "Retry-After: " + std::to_string(retry) + "\r\n");
}

// The log line comes first because detach_listener clears the flag it tests. The check for
// Streaming catches listeners that the fan-out had already released before closing them.
void HttpRoutes::on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                           bool left) {
    if (conn.listener || was == HttpConnection::State::Streaming)
        c_.log_http(conn, std::string(left ? "listener left: " : "listener dropped: ") + reason);
    // Saved because detach_listener clears it, while the removal below still depends on it.
    const bool in_room = conn.in_room;
    detach_listener(conn);
    EventLoop& lp = c_.loop_of(conn);
    if (in_room) lp.listeners.remove(conn);
    // A connection missing from the map has given its slot back or moved to another loop with it.
    // Returning here keeps the slot from being freed twice.
    const auto it = lp.http_connections.find(conn.id());
    if (it == lp.http_connections.end()) return;
    // After a hand-off to a guest's end the address is counted there.
    forget(conn.id(), conn.counted_address());
    // The caller may still be inside this connection: release it from a later handler.
    net::post(lp.io, [keep = std::move(it->second)] {});
    lp.http_connections.erase(it);
}

// Runs on the asking connection's loop while other loops go on counting; the pointers lead to
// their live counters, which are read atomically.
std::string HttpRoutes::metrics_text() const {
    std::vector<const LoopCounters*> counters;
    for (const auto& l : c_.loops)
        counters.push_back(&l->counters);
    return Metrics::text(
        counters,
        {c_.connections_open.load(std::memory_order_relaxed), c_.listener_limits.listeners(),
         c_.listeners_dropped.load(std::memory_order_relaxed)},
        c_.config.node);
}

}  // namespace vn
