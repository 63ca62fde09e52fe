// The relay server: rooms, pairing and forwarding, all on one asio thread so that room state
// needs no locks.
#include "relay/relay_server.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vn {

namespace {

std::uint64_t room_key_of(std::span<const std::uint8_t> room) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < ROOM_CODE_LEN; ++i)
        key = (key << 8) | room[i];
    return key;
}

RoomCode room_of(std::uint64_t key) {
    RoomCode room{};
    for (std::size_t i = ROOM_CODE_LEN; i-- > 0;) {
        room[i] = static_cast<std::uint8_t>(key & 0xff);
        key >>= 8;
    }
    return room;
}

const char* role_text(std::uint8_t role) {
    return role == ROLE_STUDIO ? "STUDIO" : "REMOTO";
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, LogSink log)
    : config_(std::move(config)), log_(std::move(log)) {
    // A bad certificate or key stops the relay here, with the file and the reason, rather than
    // at the first handshake.
    if (!config_.tls_cert.empty() || !config_.tls_key.empty()) {
        if (config_.tls_cert.empty() || config_.tls_key.empty())
            throw std::runtime_error("TLS needs both a certificate and a key file");
        tls_ = std::make_shared<TlsContext>(config_.tls_cert, config_.tls_key);
    }
}

bool RelayServer::reload_tls() {
    if (!tls_) {
        log("TLS reload asked for, but TLS is off");
        return false;
    }
    std::string err;
    if (!tls_->reload(err)) {
        log("TLS reload failed, keeping the current certificate: " + err);
        return false;
    }
    log("TLS certificate and key reloaded; new connections use them");
    return true;
}

RelayServer::~RelayServer() {
    stop();
}

void RelayServer::start() {
    if (running_) return;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(config_.bind_address),
                                           config_.port);
    const asio::ip::tcp::endpoint http_endpoint(endpoint.address(), config_.http_port);
    try {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        if (http_on()) {
            http_acceptor_.open(http_endpoint.protocol());
            http_acceptor_.set_option(asio::socket_base::reuse_address(true));
            http_acceptor_.bind(http_endpoint);
            http_acceptor_.listen();
        }
    } catch (...) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        http_acceptor_.close(ignored);
        throw;
    }
    port_ = acceptor_.local_endpoint().port();
    const auto addr = endpoint.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    log("listening on " + host + ":" + std::to_string(port_));
    if (http_on()) {
        http_port_ = http_acceptor_.local_endpoint().port();
        log("listening for HTTP on " + host + ":" + std::to_string(http_port_));
    } else {
        log("HTTP endpoint off");
    }
    // Ogg serial numbers need only differ between streams a player may see.
    next_serial_ = std::random_device{}();

    stopping_ = false;
    io_.restart();
    accept_next();
    if (http_on()) http_accept_next();
    running_ = true;
    thread_ = std::thread([this] {
        // A failure inside one handler (memory, most likely) must not take every room down.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                log(std::string("internal error, carrying on: ") + e.what());
            }
        }
    });
}

void RelayServer::stop() {
    if (!running_) return;
    asio::post(io_, [this] {
        stopping_ = true;
        close_all();
    });
    // Every operation ends once its socket or timer is closed, so run() returns by itself.
    thread_.join();
    running_ = false;
}

void RelayServer::close_all() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    http_acceptor_.close(ignored);
    http_accept_retry_.cancel();
    std::vector<std::shared_ptr<RelayConnection>> all;
    all.reserve(connections_.size());
    for (auto& [id, conn] : connections_)
        all.push_back(conn);
    for (auto& conn : all)
        conn->close("relay stopping");
    std::vector<std::shared_ptr<HttpConnection>> http;
    for (auto& [id, conn] : http_connections_)
        http.push_back(conn);
    for (auto& conn : http)
        conn->close("relay stopping");
    flush_list_.clear();
}

void RelayServer::accept_next() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void RelayServer::on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors, typically: wait a moment rather than spin.
        log("accept failed: " + ec.message());
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](const asio::error_code& e) {
            if (!e && !stopping_) accept_next();
        });
        return;
    }
    asio::error_code ignored;
    const auto ep = socket.remote_endpoint(ignored);
    const std::string address = ep.address().to_string();
    const bool full = connections_.size() >= config_.max_connections;
    if (full || !admit_address(address)) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(full ? Drop::ConnectionLimit : Drop::PerIpLimit);
        log("refused connection from " + address + ":" + std::to_string(ep.port()) +
            (full ? ": connection limit (" + std::to_string(config_.max_connections) + ") reached"
                  : ": limit of " + std::to_string(config_.max_per_ip) +
                        " connections per address reached"));
        socket.close(ignored);
        accept_next();
        return;
    }
    const std::uint64_t id = next_id_++;
    auto conn = std::make_shared<RelayConnection>(*this, std::move(socket), id);
    connections_.emplace(id, conn);
    connections_open_.store(connections_.size(), std::memory_order_relaxed);
    log(tag(*conn) + " connected");
    conn->start();
    accept_next();
}

void RelayServer::on_packet(RelayConnection& conn, std::span<const std::uint8_t> frame) {
    packets_received_.fetch_add(1, std::memory_order_relaxed);
    const auto packet = frame.subspan(HDR_LEN);
    const std::uint8_t type = packet[0];
    switch (type) {
        case PKT_JOIN:
            handle_join(conn, packet);
            return;
        case PKT_KEEPALIVE:
            return;  // being heard is all it is for
        case PKT_BYE:
            conn.close("BYE", true);
            return;
        case PKT_AUDIO:
        case PKT_CUE:
        case PKT_CHAT:
            if (!conn.joined) break;
            if (RelayConnection* to = conn.peer) {
                const bool audio = type == PKT_AUDIO;
                if (to->enqueue(frame, audio)) {
                    packets_forwarded_.fetch_add(1, std::memory_order_relaxed);
                    bytes_forwarded_ += frame.size();
                } else if (audio) {
                    count_audio_drop(*to);
                }
            }
            if (type == PKT_AUDIO) feed_listeners(conn, packet);
            return;
        default:
            break;
    }
    if (!conn.warned_unknown) {
        conn.warned_unknown = true;
        log(tag(conn) + " ignoring packet type " + std::to_string(type) +
            (conn.joined ? "" : " before JOIN") + " (logged once)");
    }
}

void RelayServer::handle_join(RelayConnection& conn, std::span<const std::uint8_t> packet) {
    if (conn.joined) {
        count_drop(Drop::BadJoin);
        conn.close("second JOIN on the same connection");
        return;
    }
    if (packet.size() < HDR_CTRL + 1) {
        count_drop(Drop::BadJoin);
        conn.close("JOIN without a role");
        return;
    }
    const std::uint8_t role = packet[HDR_CTRL];
    if (role != ROLE_STUDIO && role != ROLE_REMOTO) {
        count_drop(Drop::BadJoin);
        conn.close("JOIN with unknown role " + std::to_string(role));
        return;
    }
    const std::uint64_t key = room_key_of(packet.subspan(1, ROOM_CODE_LEN));
    if (!config_.allowed_rooms.empty() && !config_.allowed_rooms.contains(key)) {
        count_drop(Drop::RoomNotListed);
        conn.close("JOIN refused: room not in the rooms list");
        return;
    }
    auto it = rooms_.find(key);
    if (it == rooms_.end()) {
        if (rooms_.size() >= config_.max_rooms) {
            count_drop(Drop::RoomLimit);
            conn.close("room limit (" + std::to_string(config_.max_rooms) + ") reached");
            return;
        }
        it = rooms_.emplace(key, Room{}).first;
        it->second.id = next_room_id_++;
        rooms_open_.store(rooms_.size(), std::memory_order_relaxed);
    }
    Room& room = it->second;

    if (RelayConnection* holder = room.ends[role]) {
        // A live end is never knocked off: a second studio on the same code, or a mistyped
        // room, must not cut a broadcast. An end that has gone quiet (crashed, lost its
        // network) gives its place to the newcomer, so a restarted end gets back in at once.
        const auto now = RelayConnection::Clock::now();
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - std::max(holder->last_heard_, holder->paired_at));
        const auto bound = holder->peer ? config_.holder_quiet_paired : config_.holder_quiet_alone;
        if (quiet < bound) {
            count_drop(Drop::RoleTaken);
            conn.close("JOIN refused: " + room_label(key) + " already has a live " +
                       role_text(role) + " (#" + std::to_string(holder->id()) + ", heard " +
                       std::to_string(quiet.count()) + " ms ago)");
            return;
        }
        // Detach it by hand so that the room is not removed before the new end takes the slot.
        room.ends[role] = nullptr;
        holder->joined = false;
        if (holder->peer) holder->peer->peer = nullptr;
        holder->peer = nullptr;
        count_drop(Drop::Replaced);
        holder->close("replaced in " + room_label(key) + " as " + role_text(role) + " by #" +
                      std::to_string(conn.id()) + " after " + std::to_string(quiet.count()) +
                      " ms of silence");
    }

    conn.joined = true;
    conn.room_key = key;
    conn.role = role;
    room.ends[role] = &conn;
    log(tag(conn) + " joined " + room_label(key) + " as " + role_text(role));
    send_ctrl(conn, PKT_JOIN_ACK, key);

    if (RelayConnection* other = room.ends[1 - role]) {
        conn.peer = other;
        other->peer = &conn;
        conn.paired_at = other->paired_at = RelayConnection::Clock::now();
        send_ctrl(*other, PKT_PEER_READY, key);
        send_ctrl(conn, PKT_PEER_READY, key);
        const RelayConnection& studio = role == ROLE_STUDIO ? conn : *other;
        const RelayConnection& remoto = role == ROLE_STUDIO ? *other : conn;
        log(room_label(key) + " paired: STUDIO #" + std::to_string(studio.id()) + ", REMOTO #" +
            std::to_string(remoto.id()));
    }
}

std::string RelayServer::room_label(std::uint64_t key) const {
    const auto it = rooms_.find(key);
    return it == rooms_.end() ? std::string("room ?") : "room " + std::to_string(it->second.id);
}

void RelayServer::leave_room(RelayConnection& conn) {
    if (conn.peer) conn.peer->peer = nullptr;
    conn.peer = nullptr;
    conn.joined = false;
    const auto it = rooms_.find(conn.room_key);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    if (room.ends[conn.role] == &conn) room.ends[conn.role] = nullptr;
    if (!room.ends[0] && !room.ends[1]) {
        // Listeners go with the room: nobody can come back to it but a new JOIN.
        std::vector<std::shared_ptr<HttpConnection>> listeners;
        for (auto& l : room.listened)
            for (auto& c : l.listeners)
                listeners.push_back(c);
        rooms_.erase(it);
        rooms_open_.store(rooms_.size(), std::memory_order_relaxed);
        for (auto& c : listeners) {
            detach_listener(*c);
            if (c->state() == HttpConnection::State::Waiting) {
                count_http_answer(404);
                c->answer(404, "The room has closed.\n");
            } else {
                c->close("room closed");
            }
        }
    }
}

void RelayServer::on_closed(RelayConnection& conn, const std::string& reason, bool left) {
    if (conn.joined) {
        log(tag(conn) + (left ? " left " : " dropped from ") + room_label(conn.room_key) + " as " +
            role_text(conn.role) + ": " + reason);
        leave_room(conn);
    } else {
        log(tag(conn) + (left ? " disconnected: " : " dropped: ") + reason);
    }
    const auto it = connections_.find(conn.id());
    if (it == connections_.end()) return;
    release_address(conn.address());
    // The caller may still be inside this connection: release it from a later handler.
    asio::post(io_, [keep = std::move(it->second)] {});
    connections_.erase(it);
    connections_open_.store(connections_.size(), std::memory_order_relaxed);
}

void RelayServer::send_ctrl(RelayConnection& to, std::uint8_t type, std::uint64_t room_key) {
    const auto frame = frame_packet(build_ctrl(type, room_of(room_key)));
    to.enqueue(frame, false);
}

void RelayServer::list_for_flush(RelayConnection& conn) {
    if (conn.flush_listed_) return;
    conn.flush_listed_ = true;
    flush_list_.push_back(conn.shared_from_this());
}

void RelayServer::flush_listed() {
    // flush() never lists anything new, so the list does not change under the loop.
    for (auto& conn : flush_list_)
        conn->flush();
    flush_list_.clear();
}

void RelayServer::count_queue(std::size_t bytes) {
    if (bytes > queue_high_water_.load(std::memory_order_relaxed))
        queue_high_water_.store(bytes, std::memory_order_relaxed);
}

void RelayServer::count_audio_drop(RelayConnection& receiver) {
    audio_dropped_.fetch_add(1, std::memory_order_relaxed);
    if (receiver.audio_dropped++ == 0)
        log(tag(receiver) + " not keeping up: outgoing queue full, dropping AUDIO");
}

RelayServer::Stats RelayServer::stats() const {
    Stats s;
    s.connections_open = connections_open_.load(std::memory_order_relaxed);
    s.connections_refused = connections_refused_.load(std::memory_order_relaxed);
    s.rooms_open = rooms_open_.load(std::memory_order_relaxed);
    s.packets_received = packets_received_.load(std::memory_order_relaxed);
    s.packets_forwarded = packets_forwarded_.load(std::memory_order_relaxed);
    s.audio_dropped = audio_dropped_.load(std::memory_order_relaxed);
    s.queue_high_water = queue_high_water_.load(std::memory_order_relaxed);
    s.listeners = listeners_.load(std::memory_order_relaxed);
    s.listeners_dropped = listeners_dropped_.load(std::memory_order_relaxed);
    return s;
}

std::string RelayServer::tag(const RelayConnection& conn) const {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "#" + std::string.
    std::string out(1, '#');
    out += std::to_string(conn.id());
    out += ' ';
    out += conn.remote();
    return out;
}

void RelayServer::log(const std::string& line) {
    if (log_) log_(line);
}

void RelayServer::stderr_log(std::string_view line) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    ::gmtime_r(&ts.tv_sec, &utc);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out(stamp, n);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ ", static_cast<int>(ts.tv_nsec / 1000000));
    out += ms;
    out += line;
    out += '\n';
    // One write per line keeps lines whole when stderr is shared.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace vn
