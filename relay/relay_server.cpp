// The relay server: rooms, pairing and forwarding, all on one asio thread so that room state
// needs no locks.
#include "relay/relay_server.h"

#include "relay/listen_token.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vn {

namespace {

// Packs the code into one integer, first byte highest, so it can serve as the key of rooms_. The
// caller must pass at least ROOM_CODE_LEN bytes. If the last two are 0x41 and 0x42, the low 16
// bits of the key are 0x4142.
std::uint64_t room_key_of(std::span<const std::uint8_t> room) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < ROOM_CODE_LEN; ++i)
        key = (key << 8) | room[i];
    return key;
}

// The inverse of room_key_of(): takes the lowest byte first and fills the code from its end, so a
// code survives the round trip unchanged. The two must keep the same byte order, because tokens
// and control packets are built from the code recovered here.
RoomCode room_of(std::uint64_t key) {
    RoomCode room{};
    for (std::size_t i = ROOM_CODE_LEN; i-- > 0;) {
        room[i] = static_cast<std::uint8_t>(key & 0xff);
        key >>= 8;
    }
    return room;
}

// Any value but ROLE_STUDIO prints as REMOTO, so this is for roles that handle_join() has already
// checked.
const char* role_text(std::uint8_t role) {
    return role == ROLE_STUDIO ? "STUDIO" : "REMOTO";
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, LogSink log)
    : config_(std::move(config)),
      log_(std::move(log)),
      guesses_(GuessBudget::Settings{config_.guess_burst, config_.guess_refill,
                                     config_.guess_delay, config_.guess_lockout}) {
    // Room tokens and guest keys are derived from this key. A random one is drawn once per object,
    // so stop() followed by start() keeps the same URLs while a new process does not.
    listen_key_ = config_.listen_key.empty() ? random_key() : config_.listen_key;
    // A bad certificate or key stops the relay here, with the file and the reason, rather than
    // at the first handshake.
    if (!config_.tls_cert.empty() || !config_.tls_key.empty()) {
        // One file without the other is an error, not a reason to run quietly without TLS.
        if (config_.tls_cert.empty() || config_.tls_key.empty())
            throw std::runtime_error("TLS needs both a certificate and a key file");
        tls_ = std::make_shared<TlsContext>(config_.tls_cert, config_.tls_key);
    }
}

// Swaps the certificate inside the shared TlsContext. on_accept() asks that context for its
// current state at each TLS connection, which is how a reload reaches new connections and leaves
// open ones alone.
bool RelayServer::reload_tls() {
    // Called from the signal's thread: the log line goes through the server's own.
    auto say = [this](std::string line) {
        // While the server runs, the line is moved into a posted handler so that the sink is
        // called on the server's thread. With no thread running there is nobody to run the
        // handler, so the line is logged directly.
        if (running_)
            asio::post(io_, [this, line = std::move(line)] { log(line); });
        else
            log(line);
    };
    if (!tls_) {
        say("TLS reload asked for, but TLS is off");
        return false;
    }
    std::string err;
    if (!tls_->reload(err)) {
        say("TLS reload failed, keeping the current certificate: " + err);
        return false;
    }
    say("TLS certificate and key reloaded; new connections use them");
    return true;
}

RelayServer::~RelayServer() {
    stop();
}

// Opens every enabled port first, then queues the accepts, and only then starts the thread. A
// failure to bind therefore reaches the caller as an exception, before any client has been
// accepted. A second call while running does nothing.
void RelayServer::start() {
    if (running_) return;
    // Throws on text that is not an IP address, before any socket is open.
    const auto address = asio::ip::make_address(config_.bind_address);
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    // Without TLS there must be a port for ends: 0 then means any free one.
    const bool plain_on = config_.port != 0 || config_.any_port || !tls_;
    // Unlike the plain port, a TLS port of 0 means off unless tls_any_port is set.
    const bool tls_on = tls_ && (config_.tls_port != 0 || config_.tls_any_port);
    // Returns the port really bound, read back from the socket: when asked for port 0 the system
    // picks one, and port() and the log must show that choice.
    auto open = [&](asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
        const asio::ip::tcp::endpoint endpoint(address, port);
        acceptor.open(endpoint.protocol());
        // Lets a restarted relay bind again while connections of the previous run still linger in
        // TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        return acceptor.local_endpoint().port();
    };
    try {
        port_ = plain_on ? open(acceptor_, config_.any_port ? 0 : config_.port) : 0;
        tls_port_ = tls_on ? open(tls_acceptor_, config_.tls_any_port ? 0 : config_.tls_port) : 0;
        http_port_ = http_on() ? open(http_acceptor_, config_.http_port) : 0;
        https_port_ =
            https_on() ? open(https_acceptor_, config_.https_any_port ? 0 : config_.https_port) : 0;
    } catch (...) {
        // Some acceptors may already be open when a later one fails. All are closed and the ports
        // zeroed, so nothing stays bound and start() can be tried again: opening an acceptor that
        // is already open is an error.
        asio::error_code ignored;
        acceptor_.close(ignored);
        tls_acceptor_.close(ignored);
        http_acceptor_.close(ignored);
        https_acceptor_.close(ignored);
        port_ = tls_port_ = http_port_ = https_port_ = 0;
        throw;
    }
    if (plain_on)
        log("listening on " + host + ":" + std::to_string(port_));
    else
        log("plain TCP port for ends off");
    if (tls_on) log("listening for TLS on " + host + ":" + std::to_string(tls_port_));
    if (http_on())
        log("listening for HTTP on " + host + ":" + std::to_string(http_port_));
    else
        log("HTTP endpoint off");
    if (https_on()) log("listening for HTTPS on " + host + ":" + std::to_string(https_port_));
    if (config_.listen_key.empty())
        log("no key file: listening URLs hold only until the relay restarts (see --key-file)");
    if (config_.listen_by_code) log("listening by room code allowed (--listen-by-code)");
    // Ogg serial numbers need only differ between streams a player may see.
    next_serial_ = std::random_device{}();

    // Both resets matter for a start after a stop: stopping_ would make on_accept() ignore every
    // client, and an io_context whose run() has finished returns at once until restart() is
    // called.
    stopping_ = false;
    io_.restart();
    // The accepts are queued before the thread exists, so that run() finds work and does not
    // return immediately.
    if (plain_on) accept_next(false);
    if (tls_on) accept_next(true);
    if (http_on()) http_accept_next();
    if (https_on()) http_accept_next(true);
    running_ = true;
    thread_ = std::thread([this] {
        // A failure inside one handler (memory, most likely) must not take every room down.
        for (;;) {
            // An exception leaves run() without stopping the io_context, so calling run() again
            // goes on with the remaining handlers. A normal return means no work is left, which
            // ends the thread.
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                log(std::string("internal error, carrying on: ") + e.what());
            }
        }
    });
}

// Hands the closing to the server's thread, then waits for that thread to finish. It must not be
// called from a handler or from the log sink on that thread, since a thread cannot join itself.
void RelayServer::stop() {
    if (!running_) return;
    asio::post(io_, [this] {
        // Set before anything is closed: an accept or retry that has already completed may still
        // have its handler queued, and this flag stops it from taking a client or starting another
        // accept.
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
    tls_acceptor_.close(ignored);
    tls_accept_retry_.cancel();
    // cancel() only queues the handlers with an error and does not run them here, so the loop is
    // not disturbed. When they run later they find the list already empty and return without
    // answering.
    for (auto& t : held_answers_)
        t->cancel();
    held_answers_.clear();
    http_acceptor_.close(ignored);
    http_accept_retry_.cancel();
    https_acceptor_.close(ignored);
    https_accept_retry_.cancel();
    // Closed from a copy, because on_closed() erases from connections_ and would invalidate an
    // iterator over it. The copy also keeps each connection alive until the loop is done. The HTTP
    // connections below get the same treatment.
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

// Keeps one accept pending per acceptor. Nothing repeats it automatically: on_accept() has to call
// this again after each client.
void RelayServer::accept_next(bool tls) {
    auto& acceptor = tls ? tls_acceptor_ : acceptor_;
    acceptor.async_accept([this, tls](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        on_accept(ec, std::move(socket), tls);
    });
}

// Gives two forms of the address: the returned one is the key for limits and guessing budgets,
// while `remote` keeps the full address and port for the log. When the result is empty, `remote`
// is left untouched.
std::string RelayServer::client_address(const asio::ip::tcp::socket& socket,
                                        std::string& remote) {
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto addr = ep.address();
    // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d. Unmapping it makes that client
    // count as the plain a.b.c.d, and keeps it out of the /64 rule below, which would put all IPv4
    // clients under one key.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    remote = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                          : addr.to_string() + ":" + std::to_string(ep.port());
    if (!addr.is_v6()) return addr.to_string();
    // One IPv6 host usually holds a whole /64: count it as one address.
    auto bytes = addr.to_v6().to_bytes();
    // An IPv6 address has 16 bytes and a /64 covers the first 8, so clearing bytes 8 to 15 gives
    // every host in the block the same key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Screens a new client in order: still there, not barred for guessing, within the limits. Every
// path except shutdown must lead to another accept_next(), at once or through the retry timer, or
// the port would stop taking clients.
void RelayServer::on_accept(const asio::error_code& ec, asio::ip::tcp::socket socket, bool tls) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors, typically: wait a moment rather than spin.
        log(std::string(tls ? "TLS " : "") + "accept failed: " + ec.message());
        auto& retry = tls ? tls_accept_retry_ : accept_retry_;
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this, tls](const asio::error_code& e) {
            if (!e && !stopping_) accept_next(tls);
        });
        return;
    }
    asio::error_code ignored;
    std::string remote;
    const std::string address = client_address(socket, remote);
    // Reset before we got to it: nothing to count and nobody to answer.
    if (address.empty()) {
        socket.close(ignored);
        accept_next(tls);
        return;
    }
    // Checked before admit_address(), so a barred address takes up no connection slot. It is
    // counted but not logged, which keeps a flood of attempts out of the log.
    if (guesses_.refused(address, RelayConnection::Clock::now())) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(Drop::Guessing);
        socket.close(ignored);
        accept_next(tls);
        return;
    }
    const bool full = connections_.size() >= config_.max_connections;
    // The total is tested first, so admit_address() is asked only when there is room. An address
    // admitted here is given back by release_address() in on_closed().
    if (full || !admit_address(address)) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(full ? Drop::ConnectionLimit : Drop::PerIpLimit);
        log("refused connection from " + remote +
            (full ? ": connection limit (" + std::to_string(config_.max_connections) + ") reached"
                  : ": limit of " + std::to_string(config_.max_per_ip) +
                        " connections per address reached"));
        socket.close(ignored);
        accept_next(tls);
        return;
    }
    const std::uint64_t id = next_id_++;
    // A TLS connection takes the context current at this moment and keeps it through later
    // reloads. A null context marks a plain connection.
    auto conn = std::make_shared<RelayConnection>(*this, std::move(socket), id, address, remote,
                                                  tls ? tls_->current() : nullptr);
    // Registered before start(), because on_closed() finds the connection by its id and does its
    // clean-up only if it is in the map.
    connections_.emplace(id, conn);
    connections_open_.store(connections_.size(), std::memory_order_relaxed);
    // An address already slowed for guessing connects without a log line. handle_join() still logs
    // it if it does join a room.
    conn->quiet_log = guesses_.slowed(address, RelayConnection::Clock::now());
    if (!conn->quiet_log) log(tag(*conn) + " connected");
    conn->start();
    accept_next(tls);
}

// Handles one whole frame, length header included. The type is read without a check, so the caller
// must pass at least one byte after HDR_LEN. The frame is forwarded as it came, header and all, so
// nothing is rebuilt on the way to the peer.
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
            // Leaves the switch rather than returning, so that media sent before JOIN gets the
            // one-time warning at the end.
            if (!conn.joined) break;
            // Without a peer the packet is dropped and not counted, but AUDIO still goes to the
            // listeners below: an end alone in its room can be listened to.
            if (RelayConnection* to = conn.peer) {
                const bool audio = type == PKT_AUDIO;
                // The second argument tells the queue whether this is audio. Only refused AUDIO is
                // counted as a drop.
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

// Checks the packet, finds or creates the room, settles who holds the role, then seats the
// connection and pairs it if the other end is there. Each refusal comes before `conn` is marked
// joined, so on_closed() does not treat it as leaving a room.
void RelayServer::handle_join(RelayConnection& conn, std::span<const std::uint8_t> packet) {
    if (conn.joined) {
        refuse_join(conn, Drop::BadJoin, "second JOIN on the same connection");
        return;
    }
    // The role is the byte right after the control header, so the packet needs HDR_CTRL + 1 bytes.
    // This also covers the room code read below.
    if (packet.size() < HDR_CTRL + 1) {
        refuse_join(conn, Drop::BadJoin, "JOIN without a role");
        return;
    }
    const std::uint8_t role = packet[HDR_CTRL];
    if (role != ROLE_STUDIO && role != ROLE_REMOTO) {
        refuse_join(conn, Drop::BadJoin, "JOIN with unknown role " + std::to_string(role));
        return;
    }
    const std::uint64_t key = room_key_of(packet.subspan(1, ROOM_CODE_LEN));
    // An empty list means that any room code is accepted.
    if (!config_.allowed_rooms.empty() && !config_.allowed_rooms.contains(key)) {
        refuse_join(conn, Drop::RoomNotListed, "JOIN refused: room not in the rooms list");
        return;
    }
    auto it = rooms_.find(key);
    if (it == rooms_.end()) {
        if (rooms_.size() >= config_.max_rooms) {
            // Room limits close the connection directly instead of through refuse_join(): a full
            // relay says nothing about guessing, so it costs the address none of its budget.
            count_drop(Drop::RoomLimit);
            conn.close("room limit (" + std::to_string(config_.max_rooms) + ") reached");
            return;
        }
        // The lookup may create an entry of zero. None is left behind by the refusal below, which
        // needs a nonzero limit and a count that has reached it, so at least 1.
        auto& opened = rooms_by_address_[conn.address()];
        if (config_.max_rooms_per_ip != 0 && opened >= config_.max_rooms_per_ip) {
            count_drop(Drop::RoomLimit);
            conn.close("JOIN refused: " + std::to_string(opened) +
                       " rooms already open from this address (--max-rooms-per-ip)");
            return;
        }
        // erase_room() takes this back through room.opener, so the count stays with the address
        // that opened the room even if that end leaves and another keeps it open.
        ++opened;
        it = rooms_.emplace(key, Room{}).first;
        it->second.id = next_room_id_++;
        it->second.opener = conn.address();
        it->second.token = listen_token(listen_key_, room_of(key));
        rooms_by_token_[it->second.token] = key;
        rooms_open_.store(rooms_.size(), std::memory_order_relaxed);
    }
    Room& room = it->second;

    if (RelayConnection* holder = room.ends[role]) {
        // A live end is never knocked off: a second studio on the same code, or a mistyped
        // room, must not cut a broadcast. An end that has gone quiet (crashed, lost its
        // network) gives its place to the newcomer, so a restarted end gets back in at once.
        const auto now = RelayConnection::Clock::now();
        // Silence is counted from the later of the last packet and the pairing. An end last heard
        // 9 s ago but paired 2 s ago counts as 2 s quiet, so a fresh pairing gives it time to
        // speak.
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - std::max(holder->last_heard_, holder->paired_at));
        const auto bound = holder->peer ? config_.holder_quiet_paired : config_.holder_quiet_alone;
        if (quiet < bound) {
            refuse_join(conn, Drop::RoleTaken,
                        "JOIN refused: " + room_label(key) + " already has a live " +
                            role_text(role) + " (#" + std::to_string(holder->id()) + ", heard " +
                            std::to_string(quiet.count()) + " ms ago)");
            return;
        }
        // Detach it by hand so that the room is not removed before the new end takes the slot.
        room.ends[role] = nullptr;
        // With joined cleared, on_closed() skips leave_room(). Otherwise, with no other end
        // present, it would erase the room that `room` still refers to.
        holder->joined = false;
        // The other end stays in the room and must not keep a pointer to the connection being
        // closed. It is paired with the newcomer further down.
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
    // A plain pointer: connections_ owns the connection, and leave_room() clears the slot before
    // on_closed() lets it go.
    room.ends[role] = &conn;
    log(tag(conn) + " joined " + room_label(key) + " as " + role_text(role));
    // Only the studio learns the guest link's key: it hands the link out.
    send_join_ack(conn, room.token,
                  role == ROLE_STUDIO ? guest_key(listen_key_, room_of(key)) : std::string());

    // The other slot is 1 - role, which relies on the two roles being 0 and 1, the indexes of
    // ends.
    if (RelayConnection* other = room.ends[1 - role]) {
        conn.peer = other;
        other->peer = &conn;
        // Restarts the silence count for both ends, so an end that waited quietly is not replaced
        // right after being paired.
        conn.paired_at = other->paired_at = RelayConnection::Clock::now();
        send_ctrl(*other, PKT_PEER_READY, key);
        send_ctrl(conn, PKT_PEER_READY, key);
        const RelayConnection& studio = role == ROLE_STUDIO ? conn : *other;
        const RelayConnection& remoto = role == ROLE_STUDIO ? *other : conn;
        log(room_label(key) + " paired: STUDIO #" + std::to_string(studio.id()) + ", REMOTO #" +
            std::to_string(remoto.id()));
    }
}

// Gives the number from the log rather than the code. It needs the room to exist still, so
// on_closed() writes its line before calling leave_room().
std::string RelayServer::room_label(std::uint64_t key) const {
    const auto it = rooms_.find(key);
    return it == rooms_.end() ? std::string("room ?") : "room " + std::to_string(it->second.id);
}

// Unpairs the connection and frees its slot. If the other end is still there the room lives on
// with its listeners; if not, the streams are finished, the room is erased and its listeners are
// sent away.
void RelayServer::leave_room(RelayConnection& conn) {
    if (conn.peer) conn.peer->peer = nullptr;
    conn.peer = nullptr;
    conn.joined = false;
    const auto it = rooms_.find(conn.room_key);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    if (room.ends[conn.role] == &conn) room.ends[conn.role] = nullptr;
    if (room.ends[0] || room.ends[1]) {
        listened_end_left(room, conn.role);
    } else {
        // Listeners go with the room: nobody can come back to it but a new JOIN.
        for (std::uint8_t role : {ROLE_STUDIO, ROLE_REMOTO})
            finish_listened(room, role);
        // The room holds its own pointers to the listeners and loses them in erase_room(). These
        // copies keep the connections alive for the loop after it.
        std::vector<std::shared_ptr<HttpConnection>> listeners;
        for (auto& l : room.listened)
            for (auto& c : l.listeners)
                listeners.push_back(c);
        // From here on `it` and `room` are invalid; only the copied list may be used.
        erase_room(it);
        for (auto& c : listeners) {
            detach_listener(*c);
            // A waiting listener has had no response yet, so it can still get a 404. One already
            // streaming can only have its stream ended.
            if (c->state() == HttpConnection::State::Waiting) {
                count_http_answer(404);
                c->answer(404, "The room has closed.\n");
            } else {
                c->end_stream();
            }
        }
    }
}

// Removes a room from all three maps. The token and opener live inside the room, so they are used
// before rooms_.erase() destroys them.
void RelayServer::erase_room(std::unordered_map<std::uint64_t, Room>::iterator it) {
    rooms_by_token_.erase(it->second.token);
    // The decrement sits in the condition: an address with two rooms goes from 2 to 1 and stays,
    // then from 1 to 0 and is removed, so the map holds no addresses without rooms.
    if (const auto o = rooms_by_address_.find(it->second.opener);
        o != rooms_by_address_.end() && --o->second == 0)
        rooms_by_address_.erase(o);
    rooms_.erase(it);
    rooms_open_.store(rooms_.size(), std::memory_order_relaxed);
}

// Counts the refusal, then lets the guessing budget decide how it is delivered: within budget it
// is closed and logged at once, past it the connection turns quiet and is closed after a delay or
// immediately.
void RelayServer::refuse_join(RelayConnection& conn, Drop why, const std::string& reason) {
    count_drop(why);
    std::string report;
    const auto verdict = guesses_.fail(conn.address(), RelayConnection::Clock::now(), report);
    if (!report.empty()) log(report);
    if (verdict == GuessBudget::Verdict::Answer) {
        conn.close(reason);
        return;
    }
    // Past its budget the address hears nothing more in the log, and waits for its answer.
    conn.quiet_log = true;
    if (verdict == GuessBudget::Verdict::Delay)
        conn.close_later(reason, config_.guess_delay);
    else
        conn.close(reason);
}

// True means the caller still has to send its answer: the address has budget left, or none is
// recorded for this connection. On false the answer has been sent or scheduled here, and a second
// one must not follow.
bool RelayServer::spend_http_guess(HttpConnection& conn, int status, std::string_view body) {
    const auto a = http_address_.find(conn.id());
    if (a == http_address_.end()) return true;
    std::string report;
    const auto verdict = guesses_.fail(a->second, RelayConnection::Clock::now(), report);
    if (!report.empty()) log(report);
    if (verdict == GuessBudget::Verdict::Answer) return true;
    count_drop(Drop::Guessing);
    // Counted now because the caller, told false, will not count it. A refusal goes down as the
    // 429 really sent, a delayed answer under its own status.
    count_http_answer(verdict == GuessBudget::Verdict::Refuse ? 429 : status);
    if (verdict == GuessBudget::Verdict::Refuse) {
        conn.answer(429, "Too many requests for unknown streams; try again later.\n");
        return false;
    }
    // Held back, without a log line: the summary above speaks for the address.
    auto timer = std::make_shared<asio::steady_timer>(io_, config_.guess_delay);
    held_answers_.push_back(timer);
    // The handler owns what it needs after this function returns: the timer, a copy of the body,
    // since a string_view could outlive its text, and the connection, which may have closed in the
    // meantime.
    timer->async_wait([this, timer, status, body = std::string(body),
                       c = conn.shared_from_this()](const asio::error_code& ec) {
        std::erase(held_answers_, timer);
        if (ec || c->closed()) return;
        c->answer(status, body);
    });
    return false;
}

void RelayServer::send_join_ack(RelayConnection& to, const std::string& token,
                                const std::string& guest) {
    // The type byte, the room's listen token, and for the studio the guest link's key: older
    // clients read only the first byte.
    std::vector<std::uint8_t> packet;
    // Nothing marks where the token ends and the guest key begins, so a reader has to know the
    // token's length. An empty guest key adds no bytes.
    packet.reserve(1 + token.size() + guest.size());
    packet.push_back(PKT_JOIN_ACK);
    packet.insert(packet.end(), token.begin(), token.end());
    packet.insert(packet.end(), guest.begin(), guest.end());
    to.enqueue(frame_packet(packet), false);
}

// The last step of every closed end: logs it, takes it out of its room, gives back its address
// slot and drops it from the map.
void RelayServer::on_closed(RelayConnection& conn, const std::string& reason, bool left) {
    if (conn.quiet_log && !conn.joined) {
        // A guess past its budget: the summary line speaks for it.
    } else if (conn.joined) {
        log(tag(conn) + (left ? " left " : " dropped from ") + room_label(conn.room_key) + " as " +
            role_text(conn.role) + ": " + reason);
        leave_room(conn);
    } else {
        log(tag(conn) + (left ? " disconnected: " : " dropped: ") + reason);
    }
    const auto it = connections_.find(conn.id());
    // A connection no longer in the map has been dealt with, so its address is not released twice.
    if (it == connections_.end()) return;
    release_address(conn.address());
    // The caller may still be inside this connection: release it from a later handler.
    asio::post(io_, [keep = std::move(it->second)] {});
    // The pointer was moved into the posted handler, so erasing the entry does not destroy `conn`,
    // and the caller can still return through it.
    connections_.erase(it);
    connections_open_.store(connections_.size(), std::memory_order_relaxed);
}

void RelayServer::send_ctrl(RelayConnection& to, std::uint8_t type, std::uint64_t room_key) {
    const auto frame = frame_packet(build_ctrl(type, room_of(room_key)));
    to.enqueue(frame, false);
}

// The flag keeps a connection from being listed twice, however many packets are queued for it
// before the flush. The shared pointer keeps it alive if it closes in between.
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

// A separate load and store are enough for a maximum because only the server's thread writes it.
// It is atomic so that stats() can read it from elsewhere.
void RelayServer::count_queue(std::size_t bytes) {
    if (bytes > queue_high_water_.load(std::memory_order_relaxed))
        queue_high_water_.store(bytes, std::memory_order_relaxed);
}

void RelayServer::count_audio_drop(RelayConnection& receiver) {
    audio_dropped_.fetch_add(1, std::memory_order_relaxed);
    // Logs only the receiver's first lost packet, while both counters go on counting, so a slow
    // client cannot fill the log.
    if (receiver.audio_dropped++ == 0)
        log(tag(receiver) + " not keeping up: outgoing queue full, dropping AUDIO");
}

// Each counter is read on its own without a lock, so the values may be from slightly different
// moments and need not add up.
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
    // An empty sink turns logging off.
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
    // Turns nanoseconds into three digits of milliseconds: 7,400,000 ns gives ".007Z ". That is
    // six characters and the terminator, which fits in the eight bytes.
    std::snprintf(ms, sizeof ms, ".%03dZ ", static_cast<int>(ts.tv_nsec / 1000000));
    out += ms;
    out += line;
    out += '\n';
    // One write per line keeps lines whole when stderr is shared.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        // write() may take only part of the line, so the loop goes on from where it stopped. On an
        // error the rest of the line is given up, as a log that cannot be written must not hold up
        // the relay.
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace vn
