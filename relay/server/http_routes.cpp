// The relay's HTTP endpoint: listeners of an end's audio as Ogg Opus, and the metrics.
#include <algorithm>

#include "link/byte_order.h"

#include "relay/core/listen_token.h"
#include "relay/server/relay_server.h"

namespace vn {

namespace {

// Packets muxed per handler at most: a backlog in one room leaves room for the others' handlers.
constexpr int kPacketsPerTurn = 16;
// A page being gathered is closed once its end has sent nothing this long.
constexpr auto kQuietFlush = std::chrono::milliseconds(200);
constexpr std::size_t kPacerBytes = 256 * 1024;

constexpr std::string_view kNoSuchRoom =
    "No such room, or nobody there in that role yet. Try again once the link is up.\n";

// `labels`: "" or `node="NAME"`, put on every series.
void metric(std::string& out, const std::string& labels, const char* name, const char* type,
            const char* help, std::uint64_t value) {
    out += "# HELP velmora_relay_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE velmora_relay_";
    out += name;
    out += ' ';
    out += type;
    out += "\nvelmora_relay_";
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

void RelayServer::count_drop(std::size_t loop, Drop why) {
    Counters& c = loops_[loop]->counters;
    c.add(c.drops[static_cast<int>(why)]);
}

bool RelayServer::admit_address(const std::string& address) {
    std::lock_guard lock(shared_.mu);
    auto& n = shared_.per_address[address];
    if (config_.max_per_ip != 0 && n >= config_.max_per_ip) {
        if (n == 0) shared_.per_address.erase(address);
        return false;
    }
    ++n;
    return true;
}

void RelayServer::release_address(const std::string& address) {
    std::lock_guard lock(shared_.mu);
    const auto it = shared_.per_address.find(address);
    if (it == shared_.per_address.end()) return;
    if (--it->second == 0) shared_.per_address.erase(it);
}

void RelayServer::admit_http(net::ip::tcp::socket socket, const ClientIdentity& client) {
    boost::system::error_code ignored;
    const std::string& address = client.address;
    // Listeners and the heads still being read share one bound: the listener cap plus room for
    // as many requests again.
    bool full = false;
    {
        std::lock_guard lock(shared_.mu);
        full = shared_.http_connections >= 2 * config_.max_listeners + 64;
    }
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
    {
        std::lock_guard lock(shared_.mu);
        ++shared_.http_connections;
    }
    loops_[0]->http_connections.emplace(id, conn);
    conn->start();
}

void RelayServer::log_http(const HttpConnection& conn, const std::string& text) {
    // The request line is never logged: its path is the room code.
    log("HTTP #" + std::to_string(conn.id()) + " " + conn.remote() + " " + text);
}

void RelayServer::count_http_answer(const HttpConnection& conn, int status) {
    if (status < 100 || status > 599) return;
    Counters& c = loops_[conn.loop()]->counters;
    c.add(c.http_answers[status - 100]);
}

void RelayServer::on_too_slow(HttpConnection&) {
    listeners_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RelayServer::on_sent(const HttpConnection& conn, std::size_t n) {
    Counters& c = loops_[conn.loop()]->counters;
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
    std::unique_lock lock(shared_.mu);
    const auto by_address = shared_.listeners_by_address.find(address);
    if (config_.max_listeners_per_ip != 0 && by_address != shared_.listeners_by_address.end() &&
        by_address->second >= config_.max_listeners_per_ip) {
        lock.unlock();
        refuse(503, "Too many listeners from your address; try again later.\n",
               "listener limit per address (" + std::to_string(config_.max_listeners_per_ip) +
                   ") reached");
        return;
    }
    const EndConnection& holder = *holding->second;
    if (conn.head_only()) {
        lock.unlock();
        // What a GET would be answered, without becoming a listener.
        if (holder.codec() == EndConnection::Codec::Pcm) {
            refuse(409, "", "end sends uncompressed audio in " + lp.table.label(key));
            return;
        }
        count_http_answer(conn, 200);
        conn.answer_stream_head();
        return;
    }
    const auto listened = lp.listened.find(key);
    const std::size_t in_room = listened == lp.listened.end()
                                    ? 0
                                    : listened->second.listened[0].listeners.size() +
                                          listened->second.listened[1].listeners.size();
    if (shared_.listeners >= config_.max_listeners) {
        lock.unlock();
        refuse(503, "Too many listeners on this relay; try again later.\n",
               "listener limit (" + std::to_string(config_.max_listeners) + ") reached");
        return;
    }
    if (in_room >= config_.max_listeners_per_room) {
        lock.unlock();
        refuse(503, "Too many listeners in this room; try again later.\n",
               "room listener limit (" + std::to_string(config_.max_listeners_per_room) +
                   ") reached in " + lp.table.label(key));
        return;
    }
    if (holder.codec() == EndConnection::Codec::Pcm) {
        lock.unlock();
        constexpr std::string_view kPcm =
            "This end sends uncompressed audio (its program has no Opus), which the relay "
            "cannot stream. Install Opus at that end.\n";
        if (spend_http_guess(conn, 409, kPcm))
            refuse(409, kPcm, "end sends uncompressed audio in " + lp.table.label(key));
        return;
    }
    ++shared_.listeners_by_address[address];
    listeners_.store(++shared_.listeners, std::memory_order_relaxed);
    lock.unlock();
    conn.in_room = true;
    conn.listener = true;
    conn.room_key = key;
    conn.role = req.role;
    RoomListeners& room =
        lp.listened.try_emplace(key, RoomListeners{end.room_id, {}}).first->second;
    room.listened[req.role].listeners.push_back(conn.shared_from_this());
    log_http(conn,
             std::string("listening to ") + role_name(req.role) + " in " + lp.table.label(key));
    if (holder.codec() == EndConnection::Codec::Opus)
        start_listener(room.listened[req.role], conn);
    else
        conn.wait_for_audio();  // the head waits until the codec is known
}

void RelayServer::start_listener(Listened& l, HttpConnection& conn) {
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(next_serial_++, config_.page_frames);
    count_http_answer(conn, 200);
    conn.begin_stream(l.mux->headers(), l.mux->next_page());
}

void RelayServer::detach_listener(HttpConnection& conn) {
    conn.in_room = false;
    if (!conn.listener) return;
    conn.listener = false;
    std::lock_guard lock(shared_.mu);
    listeners_.store(--shared_.listeners, std::memory_order_relaxed);
    const auto n = shared_.listeners_by_address.find(conn.counted_address());
    if (n != shared_.listeners_by_address.end() && --n->second == 0)
        shared_.listeners_by_address.erase(n);
}

void RelayServer::reset_listened(Listened& l) {
    l.mux.reset();
    l.pacer.reset();
    l.end_id = 0;
    if (l.timer) l.timer->cancel();
    l.timer_armed = false;
}

void RelayServer::end_listeners(Listened& l, bool pcm) {
    auto listeners = std::move(l.listeners);
    l.listeners.clear();
    reset_listened(l);
    for (auto& c : listeners) {
        detach_listener(*c);
        if (c->state() == HttpConnection::State::Waiting && pcm) {
            count_http_answer(*c, 409);
            c->answer(409,
                      "This end sends uncompressed audio (its program has no Opus), which "
                      "the relay cannot stream. Install Opus at that end.\n");
        } else {
            c->close(pcm ? "end sends uncompressed audio" : "stream ended");
        }
    }
}

void RelayServer::on_wait_expired(HttpConnection& conn) {
    if (conn.in_room) {
        Loop& lp = loop_of(conn);
        const auto it = lp.listened.find(conn.room_key);
        if (it != lp.listened.end()) {
            Listened& l = it->second.listened[conn.role];
            std::erase_if(l.listeners, [&](const auto& c) { return c.get() == &conn; });
            if (l.listeners.empty()) reset_listened(l);
        }
    }
    detach_listener(conn);
    count_http_answer(conn, 503);
    log_http(conn, "503: no audio from that end within " +
                       std::to_string(config_.listener_wait_timeout.count()) + " ms");
    const auto retry = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(config_.listener_wait_timeout).count());
    conn.answer(503, "That end has sent no audio yet. Try again shortly.\n",
                "text/plain; charset=utf-8", "Retry-After: " + std::to_string(retry) + "\r\n");
}

void RelayServer::feed_listeners(Loop& lp, EndConnection& from, std::uint64_t key,
                                 std::uint8_t role, std::span<const std::uint8_t> packet) {
    if (packet.size() <= HDR_AUDIO) return;
    const auto payload = packet.subspan(HDR_AUDIO);
    // Found once per end, so that a listener who comes later is answered at once.
    if (from.codec() == EndConnection::Codec::Unknown)
        from.set_codec(is_pcm_fallback_payload(payload) ? EndConnection::Codec::Pcm
                                                        : EndConnection::Codec::Opus);
    const auto it = lp.listened.find(key);
    if (it == lp.listened.end()) return;
    RoomListeners& room = it->second;
    Listened& l = room.listened[role];
    if (l.listeners.empty()) return;
    if (from.codec() == EndConnection::Codec::Pcm) {
        end_listeners(l, true);
        return;
    }
    const int samples = opus_packet_samples(payload);
    if (samples == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(next_serial_++, config_.page_frames);
    if (!l.pacer)
        l.pacer = std::make_unique<ListenPacer>(config_.listener_burst, config_.listener_backlog,
                                                kPacerBytes);
    for (std::size_t i = 0; i < l.listeners.size(); ++i)
        if (l.listeners[i]->state() == HttpConnection::State::Waiting)
            start_listener(l, *l.listeners[i]);
    ListenPacer::Packet p;
    p.seq = get_be32(packet.data() + HDR_CTRL);
    p.samples = samples;
    if (l.end_id != from.id()) {
        // Another end's numbering starts here; the silence since the last one's audio is kept.
        if (l.end_id != 0)
            p.restart = std::chrono::duration_cast<std::chrono::microseconds>(now - l.last_audio)
                            .count() *
                        48 / 1000;
        l.end_id = from.id();
    }
    p.payload.assign(payload.begin(), payload.end());
    l.room_key = key;
    l.pacer->push(std::move(p), now);
    l.last_audio = now;
    pace_listeners(lp, room, key, role);
}

void RelayServer::fan_out(Loop& lp, Listened& l, const std::vector<OggOpusMuxer::Page>& pages) {
    if (pages.empty()) return;
    lp.fanning_out = true;
    for (const auto& page : pages)
        for (std::size_t i = 0; i < l.listeners.size(); ++i)
            l.listeners[i]->push_page(page);
    lp.fanning_out = false;
    std::erase_if(l.listeners, [](const auto& c) { return c->closed(); });
    if (l.listeners.empty()) reset_listened(l);
}

void RelayServer::pace_listeners(Loop& lp, RoomListeners& room, std::uint64_t key,
                                 std::uint8_t role) {
    Listened& l = room.listened[role];
    if (!l.mux || !l.pacer) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<OggOpusMuxer::Page> pages;
    ListenPacer::Packet p;
    int n = 0;
    while (n < kPacketsPerTurn && l.pacer->pop(now, p)) {
        if (p.restart >= 0) l.mux->restart(p.restart);
        l.mux->add_packet(p.seq, p.payload, pages);
        ++n;
    }
    fan_out(lp, l, pages);
    if (!l.mux || !l.pacer) return;  // the last listener went

    auto due = std::chrono::steady_clock::time_point::max();
    if (!l.pacer->empty())
        due = n == kPacketsPerTurn ? now : l.pacer->next_due(now);
    else if (l.mux->pending())
        due = l.last_audio + kQuietFlush;
    else
        due = l.last_audio + config_.listener_quiet_timeout;
    if (l.timer_armed && l.timer_at <= due) return;
    if (!l.timer) l.timer = std::make_unique<net::steady_timer>(lp.io);
    l.timer_armed = true;
    l.timer_at = due;
    l.timer->expires_at(due);
    l.timer->async_wait(
        [this, &lp, key, id = room.room_id, role](const boost::system::error_code& ec) {
            if (!ec) on_pace_timer(lp, key, id, role);
        });
}

void RelayServer::on_pace_timer(Loop& lp, std::uint64_t key, std::uint64_t room_id,
                                std::uint8_t role) {
    const auto it = lp.listened.find(key);
    if (it == lp.listened.end() || it->second.room_id != room_id) return;
    RoomListeners& room = it->second;
    Listened& l = room.listened[role];
    l.timer_armed = false;
    if (!l.mux || !l.pacer) return;
    const auto now = std::chrono::steady_clock::now();
    if (l.pacer->empty()) {
        if (now - l.last_audio >= config_.listener_quiet_timeout) {
            // Nothing for this long: the players are told the stream ended, and reconnect.
            std::vector<OggOpusMuxer::Page> pages;
            l.mux->flush(pages);
            fan_out(lp, l, pages);
            auto listeners = std::move(l.listeners);
            l.listeners.clear();
            reset_listened(l);
            for (auto& c : listeners) {
                detach_listener(*c);
                c->end_stream();
            }
            return;
        }
        if (l.mux->pending() && now - l.last_audio >= kQuietFlush) {
            std::vector<OggOpusMuxer::Page> pages;
            l.mux->flush(pages);
            fan_out(lp, l, pages);
            if (!l.mux) return;
        }
    }
    pace_listeners(lp, room, key, role);
}

void RelayServer::listened_end_left(Loop& lp, std::uint64_t key, std::uint8_t role) {
    const auto it = lp.listened.find(key);
    if (it == lp.listened.end()) return;
    Listened& l = it->second.listened[role];
    if (!l.mux || !l.pacer) return;
    std::vector<OggOpusMuxer::Page> pages;
    for (auto& p : l.pacer->take_all()) {
        if (p.restart >= 0) l.mux->restart(p.restart);
        l.mux->add_packet(p.seq, p.payload, pages);
    }
    l.mux->flush(pages);
    fan_out(lp, l, pages);
}

void RelayServer::close_listened(Loop& lp, std::uint64_t key) {
    const auto it = lp.listened.find(key);
    if (it == lp.listened.end()) return;
    // Listeners go with the room: nobody can come back to it but a new JOIN.
    std::vector<std::shared_ptr<HttpConnection>> listeners;
    for (auto& l : it->second.listened) {
        finish_listened(lp, l);
        for (auto& c : l.listeners)
            listeners.push_back(c);
    }
    lp.listened.erase(it);
    for (auto& c : listeners) {
        detach_listener(*c);
        if (c->state() == HttpConnection::State::Waiting) {
            count_http_answer(*c, 404);
            c->answer(404, "The room has closed.\n");
        } else {
            c->end_stream();
        }
    }
}

void RelayServer::finish_listened(Loop& lp, Listened& l) {
    std::vector<OggOpusMuxer::Page> pages;
    if (l.mux && l.pacer) {
        for (auto& p : l.pacer->take_all()) {
            if (p.restart >= 0) l.mux->restart(p.restart);
            l.mux->add_packet(p.seq, p.payload, pages);
        }
    }
    if (l.mux && l.mux->granule() > OggOpusMuxer::PRE_SKIP) l.mux->finish(pages);
    fan_out(lp, l, pages);
}

void RelayServer::on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                            bool left) {
    if (conn.listener || was == HttpConnection::State::Streaming)
        log_http(conn, std::string(left ? "listener left: " : "listener dropped: ") + reason);
    const bool in_room = conn.in_room;
    detach_listener(conn);
    Loop& lp = loop_of(conn);
    if (in_room && !lp.fanning_out) {
        const auto it = lp.listened.find(conn.room_key);
        if (it != lp.listened.end()) {
            Listened& l = it->second.listened[conn.role];
            std::erase_if(l.listeners, [&](const auto& c) { return c.get() == &conn; });
            if (l.listeners.empty()) reset_listened(l);
        }
    }
    const auto it = lp.http_connections.find(conn.id());
    if (it == lp.http_connections.end()) return;
    release_address(conn.counted_address());
    {
        std::lock_guard lock(shared_.mu);
        --shared_.http_connections;
    }
    // The caller may still be inside this connection: release it from a later handler.
    net::post(lp.io, [keep = std::move(it->second)] {});
    lp.http_connections.erase(it);
}

std::string RelayServer::metrics_text() const {
    // Every loop's own counters, summed: each is written by its loop alone.
    auto sum = [this](auto field) {
        std::uint64_t n = 0;
        for (const auto& l : loops_)
            n += field(l->counters).load(std::memory_order_relaxed);
        return n;
    };
    std::string out;
    out.reserve(4096);
    // The node's name is checked at start, so it needs no escaping here.
    const std::string node = config_.node.empty() ? "" : "node=\"" + config_.node + "\"";
    const std::string node_ = node.empty() ? "" : node + ",";
    metric(out, node, "connections", "gauge", "Relay connections open.",
           connections_open_.load(std::memory_order_relaxed));
    metric(out, node, "rooms", "gauge", "Rooms open.",
           sum([](const Counters& c) -> const auto& { return c.rooms; }));
    metric(out, node, "rooms_paired", "gauge", "Rooms with both ends in.",
           sum([](const Counters& c) -> const auto& { return c.paired; }));
    metric(out, node, "packets_received_total", "counter", "Packets received from ends.",
           sum([](const Counters& c) -> const auto& { return c.packets_received; }));
    metric(out, node, "packets_forwarded_total", "counter", "Packets forwarded to the other end.",
           sum([](const Counters& c) -> const auto& { return c.packets_forwarded; }));
    metric(out, node, "bytes_forwarded_total", "counter",
           "Bytes forwarded to the other end, length prefixes included.",
           sum([](const Counters& c) -> const auto& { return c.bytes_forwarded; }));
    metric(out, node, "audio_dropped_total", "counter",
           "AUDIO packets dropped because the receiving end's queue was full.",
           sum([](const Counters& c) -> const auto& { return c.audio_dropped; }));
    out +=
        "# HELP velmora_relay_drops_total Connections closed or refused by the relay, by "
        "reason.\n# TYPE velmora_relay_drops_total counter\n";
    for (int i = 0; i < static_cast<int>(Drop::Count); ++i) {
        out += "velmora_relay_drops_total{" + node_ + "reason=\"";
        out += drop_name(static_cast<Drop>(i));
        out += "\"} " +
               std::to_string(sum([i](const Counters& c) -> const auto& { return c.drops[i]; })) +
               "\n";
    }
    out += "velmora_relay_drops_total{" + node_ + "reason=\"slow_listener\"} " +
           std::to_string(listeners_dropped_.load(std::memory_order_relaxed)) + "\n";
    metric(out, node, "listeners", "gauge", "HTTP listeners attached to an end.",
           listeners_.load(std::memory_order_relaxed));
    metric(out, node, "listener_bytes_total", "counter", "Bytes sent to HTTP clients.",
           sum([](const Counters& c) -> const auto& { return c.listener_bytes; }));
    out +=
        "# HELP velmora_relay_http_responses_total HTTP requests answered, by status.\n"
        "# TYPE velmora_relay_http_responses_total counter\n";
    std::vector<std::pair<int, std::uint64_t>> answers;
    for (int i = 0; i < 500; ++i)
        if (const auto n = sum([i](const Counters& c) -> const auto& { return c.http_answers[i]; }))
            answers.emplace_back(i + 100, n);
    for (const auto& [code, n] : answers)
        out += "velmora_relay_http_responses_total{" + node_ + "code=\"" + std::to_string(code) +
               "\"} " +
               std::to_string(n) + "\n";
    return out;
}

}  // namespace vn
