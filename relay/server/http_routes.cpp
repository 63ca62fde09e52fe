// The relay's HTTP endpoint: listeners of an end's audio as Ogg Opus, and the metrics page.
#include <algorithm>

#include "link/byte_order.h"

#include "relay/core/listen_token.h"
#include "relay/server/relay_server.h"

namespace vn {

namespace {

constexpr std::string_view kNoSuchRoom =
    "No such room, or nobody there in that role yet. Try again once the link is up.\n";

}  // namespace

void RelayServer::count_drop(std::size_t loop, Drop why) {
    LoopCounters& c = loops_[loop]->counters;
    c.add(c.drops[static_cast<int>(why)]);
}

void RelayServer::admit_http(net::ip::tcp::socket socket, const ClientIdentity& client) {
    boost::system::error_code ignored;
    const std::string& address = client.address;
    const bool full = listener_limits_.http_full();
    const bool gone = address.empty();
    bool guessing = false;
    if (!gone) {
        std::lock_guard lock(guesses_mu_);
        guessing = guesses_.refused(address, EndConnection::Clock::now());
    }
    if (gone || guessing || full || !admit_address(address)) {
        if (!gone)
            count_drop(0, guessing ? Drop::Guessing
                                   : full ? Drop::ConnectionLimit : Drop::PerIpLimit);
        socket.close(ignored);
        return;
    }
    const std::uint64_t id = next_id_++;
    auto conn =
        std::make_shared<HttpConnection>(http_events(), http_settings_, std::move(socket), id, 0,
                                         client, client.tls ? tls_->current() : nullptr);
    listener_limits_.http_opened();
    loops_[0]->http_connections.emplace(id, conn);
    conn->start();
}

void RelayServer::log_http(const HttpConnection& conn, const std::string& text) {
    // The request line is never logged: its path is the room code.
    log("HTTP #" + std::to_string(conn.id()) + " " + conn.remote() + " " + text);
}

void RelayServer::count_http_answer(const HttpConnection& conn, int status) {
    if (status < 100 || status > 599) return;
    LoopCounters& c = loops_[conn.loop()]->counters;
    c.add(c.http_answers[status - 100]);
}

void RelayServer::on_too_slow(HttpConnection&) {
    listeners_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RelayServer::on_sent(const HttpConnection& conn, std::size_t n) {
    LoopCounters& c = loops_[conn.loop()]->counters;
    c.add(c.listener_bytes, n);
}

// Which room a stream request names, by token or by code; 0 when none.
std::uint64_t RelayServer::stream_room_key(const HttpRequest& req) {
    if (looks_like_listen_token(req.path_room)) {
        std::string token = req.path_room;
        for (char& c : token)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return room_limits_.room_of(token);
    }
    return config_.listen_by_code ? pack_room(req.room) : 0;
}

void RelayServer::on_head(HttpConnection& conn, const HttpRequest& req) {
    const bool guest_socket = req.route == HttpRequest::Route::GuestSocket;
    if ((req.route == HttpRequest::Route::Stream || guest_socket) && loops_.size() > 1) {
        const std::uint64_t key = stream_room_key(req);
        // A room not found is answered where it is; the loop of a found one serves it.
        if (key != 0) {
            const std::size_t to = loop_for(key);
            if (to != conn.loop()) {
                Loop& from = loop_of(conn);
                Loop& dest = *loops_[to];
                const auto it = from.http_connections.find(conn.id());
                if (it == from.http_connections.end()) return;
                std::string why;
                std::shared_ptr<HttpConnection> moved = conn.detach(dest.io, to, why);
                if (!moved) {
                    log_http(conn, "could not move to its room's event loop: " + why);
                    conn.close("could not move to its room's event loop");
                    return;
                }
                net::post(from.io, [keep = std::move(it->second)] {});
                from.http_connections.erase(it);
                net::post(dest.io, [this, &dest, moved, req]() {
                    dest.http_connections.emplace(moved->id(), moved);
                    if (dest.stopping) {
                        moved->close("relay stopping");
                        return;
                    }
                    // A WebSocket's socket is read by the WebSocket alone.
                    if (req.route != HttpRequest::Route::GuestSocket) moved->resume();
                    on_http_request(*moved, req);
                });
                return;
            }
        }
    }
    if (!guest_socket) conn.resume();
    on_http_request(conn, req);
}

void RelayServer::on_http_request(HttpConnection& conn, const HttpRequest& req) {
    auto refuse = [&](int status, std::string_view body, const std::string& why) {
        count_http_answer(conn, status);
        log_http(conn, std::to_string(status) + ": " + why);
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
            count_http_answer(conn, 200);
            conn.answer(200, metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
            return;
        case HttpRequest::Route::GuestPage:
            serve_guest_file(conn, req);
            return;
        case HttpRequest::Route::GuestSocket:
            admit_guest(conn, req);
            return;
        case HttpRequest::Route::Stream:
            break;
    }
    // The room by its listen token, or by its code where the operator allows that.
    const std::string& address = conn.counted_address();
    Loop& lp = loop_of(conn);
    const std::uint64_t key = stream_room_key(req);
    // The room may have closed, or opened on another loop, since the head was read: then it is
    // not here, as if nobody were in it.
    const RoomTable::End end = key != 0 ? lp.table.find_end(key, req.role) : RoomTable::End{};
    const auto holding = end.holder != 0 ? lp.connections.find(end.holder) : lp.connections.end();
    if (holding == lp.connections.end()) {
        if (spend_http_guess(conn, 404, kNoSuchRoom))
            refuse(404, kNoSuchRoom, "no such room or end");
        return;
    }
    const EndConnection& holder = *holding->second;
    const bool pcm = holder.codec() == EndConnection::Codec::Pcm;
    switch (listener_limits_.listen(address, lp.listeners.count(key), conn.head_only(), pcm)) {
        case ListenerLimits::Listen::Ok:
            break;
        case ListenerLimits::Listen::AddressLimit:
            refuse(503, "Too many listeners from your address; try again later.\n",
                   "listener limit per address (" + std::to_string(config_.max_listeners_per_ip) +
                       ") reached");
            return;
        case ListenerLimits::Listen::HeadOnly:
            // What a GET would be answered, without becoming a listener.
            if (pcm) {
                refuse(409, "", "end sends uncompressed audio in " + lp.table.label(key));
                return;
            }
            count_http_answer(conn, 200);
            conn.answer_stream_head();
            return;
        case ListenerLimits::Listen::RelayLimit:
            refuse(503, "Too many listeners on this relay; try again later.\n",
                   "listener limit (" + std::to_string(config_.max_listeners) + ") reached");
            return;
        case ListenerLimits::Listen::RoomLimit:
            refuse(503, "Too many listeners in this room; try again later.\n",
                   "room listener limit (" + std::to_string(config_.max_listeners_per_room) +
                       ") reached in " + lp.table.label(key));
            return;
        case ListenerLimits::Listen::Unstreamable: {
            constexpr std::string_view kPcm =
                "This end sends uncompressed audio (its program has no Opus), which the relay "
                "cannot stream. Install Opus at that end.\n";
            if (spend_http_guess(conn, 409, kPcm))
                refuse(409, kPcm, "end sends uncompressed audio in " + lp.table.label(key));
            return;
        }
    }
    conn.in_room = true;
    conn.listener = true;
    conn.room_key = key;
    conn.role = req.role;
    log_http(conn,
             std::string("listening to ") + role_name(req.role) + " in " + lp.table.label(key));
    lp.listeners.add(key, end.room_id, req.role, conn, holder.codec());
}

void RelayServer::detach_listener(HttpConnection& conn) {
    conn.in_room = false;
    if (!conn.listener) return;
    conn.listener = false;
    listener_limits_.stop_listening(conn.counted_address());
}

void RelayServer::on_wait_expired(HttpConnection& conn) {
    if (conn.in_room) loop_of(conn).listeners.remove(conn);
    detach_listener(conn);
    count_http_answer(conn, 503);
    log_http(conn, "503: no audio from that end within " +
                       std::to_string(config_.listener_wait_timeout.count()) + " ms");
    const auto retry = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(config_.listener_wait_timeout).count());
    conn.answer(503, "That end has sent no audio yet. Try again shortly.\n",
                "text/plain; charset=utf-8", "Retry-After: " + std::to_string(retry) + "\r\n");
}

void RelayServer::on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                            bool left) {
    if (conn.listener || was == HttpConnection::State::Streaming)
        log_http(conn, std::string(left ? "listener left: " : "listener dropped: ") + reason);
    const bool in_room = conn.in_room;
    detach_listener(conn);
    Loop& lp = loop_of(conn);
    if (in_room) lp.listeners.remove(conn);
    const auto it = lp.http_connections.find(conn.id());
    if (it == lp.http_connections.end()) return;
    release_address(conn.counted_address());
    listener_limits_.http_closed();
    // The caller may still be inside this connection: release it from a later handler.
    net::post(lp.io, [keep = std::move(it->second)] {});
    lp.http_connections.erase(it);
}

std::string RelayServer::metrics_text() const {
    std::vector<const LoopCounters*> counters;
    for (const auto& l : loops_)
        counters.push_back(&l->counters);
    return Metrics::text(
        counters,
        {connections_open_.load(std::memory_order_relaxed), listener_limits_.listeners(),
         listeners_dropped_.load(std::memory_order_relaxed)},
        config_.node);
}

}  // namespace vn
