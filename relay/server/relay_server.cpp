// The relay server: rooms, pairing and forwarding. A room and everything in it lives on one
// event loop, so that room state needs no locks; only the limits shared by all loops do.
#include "relay/server/relay_server.h"

#include "relay/core/listen_token.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vn {

std::vector<std::unique_ptr<RelayServer::Loop>> RelayServer::make_loops(std::size_t threads) {
    const std::size_t n = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    const RoomTable::Settings rooms{{config_.holder_quiet_paired, config_.holder_quiet_alone},
                                    listen_key_,
                                    config_.allowed_rooms};
    std::vector<std::unique_ptr<Loop>> loops;
    for (std::size_t i = 0; i < n; ++i)
        loops.push_back(std::make_unique<Loop>(i, rooms, room_limits_, fanout_settings_,
                                               next_serial_,
                                               static_cast<ListenerFanout::Owner&>(*this)));
    return loops;
}

std::size_t RelayServer::loop_for(std::uint64_t room_key) const {
    return room_loop(room_key, loops_.size());
}

RelayServer::RelayServer(RelayConfig config, LogSink log)
    : config_(std::move(config)),
      log_(std::move(log)),
      listen_key_(config_.listen_key.empty() ? random_key() : config_.listen_key),
      room_limits_({config_.max_rooms, config_.max_rooms_per_ip}),
      listener_limits_(
          {config_.max_listeners, config_.max_listeners_per_room, config_.max_listeners_per_ip}),
      end_settings_{
          config_.join_timeout,
          config_.idle_timeout,
          config_.send_buffer,
          {config_.queue_audio_packets, config_.queue_audio_bytes, config_.queue_control_bytes}},
      http_settings_{config_.http_head_timeout, config_.listener_wait_timeout,
                     config_.listener_queue_pages},
      fanout_settings_{config_.page_frames, config_.listener_burst, config_.listener_backlog,
                       config_.listener_quiet_timeout},
      loops_(make_loops(config_.threads)),
      io_(loops_[0]->io),
      guesses_(GuessBudget::Settings{config_.guess_burst, config_.guess_refill, config_.guess_delay,
                                     config_.guess_lockout}) {
    // It goes into every log line and metrics label unescaped.
    if (!config_.node.empty() && !valid_node_name(config_.node))
        throw std::runtime_error("node name must be 1 to 64 letters, digits, '-', '_' or '.'");
    // A bad certificate or key stops the relay here, with the file and the reason, rather than
    // at the first handshake.
    if (!config_.tls_cert.empty() || !config_.tls_key.empty()) {
        if (config_.tls_cert.empty() || config_.tls_key.empty())
            throw std::runtime_error("TLS needs both a certificate and a key file");
        tls_ = std::make_shared<TlsContext>(config_.tls_cert, config_.tls_key);
    }
}

bool RelayServer::reload_tls() {
    // Called from the signal's thread: the log line goes through the server's own.
    auto say = [this](std::string line) {
        if (running_)
            net::post(io_, [this, line = std::move(line)] { log(line); });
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

void RelayServer::start() {
    if (running_) return;
    const auto address = net::ip::make_address(config_.bind_address);
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    // Without TLS there must be a port for ends: 0 then means any free one.
    const bool plain_on = config_.port != 0 || config_.any_port || !tls_;
    const bool tls_on = tls_ && (config_.tls_port != 0 || config_.tls_any_port);
    auto open = [&](Acceptor& acceptor, std::uint16_t port) {
        return acceptor.open(net::ip::tcp::endpoint(address, port));
    };
    try {
        port_ = plain_on ? open(acceptor_, config_.any_port ? 0 : config_.port) : 0;
        tls_port_ = tls_on ? open(tls_acceptor_, config_.tls_any_port ? 0 : config_.tls_port) : 0;
        http_port_ = http_on() ? open(http_acceptor_, config_.http_port) : 0;
        https_port_ =
            https_on() ? open(https_acceptor_, config_.https_any_port ? 0 : config_.https_port) : 0;
    } catch (...) {
        for (Acceptor* a : {&acceptor_, &tls_acceptor_, &http_acceptor_, &https_acceptor_})
            a->close();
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
    if (loops_.size() > 1)
        log("rooms spread over " + std::to_string(loops_.size()) + " event loops");
    if (config_.proxy_protocol)
        log("every connection must start with a PROXY protocol v2 header (--proxy-protocol)");
    // Ogg serial numbers need only differ between streams a player may see.
    next_serial_ = std::random_device{}();

    for (auto& l : loops_) {
        l->stopping = false;
        l->io.restart();
        // A loop without rooms yet must stay up for the connections handed to it.
        l->work.emplace(l->io.get_executor());
    }
    // Every socket's client is learnt first (from its PROXY header behind a balancer), then it
    // becomes an end or an HTTP connection.
    auto accept = [this](Acceptor& acceptor, bool tls, bool http) {
        acceptor.start(
            [this, tls, http](net::ip::tcp::socket socket) {
                learn_client(std::move(socket), tls,
                             [this, http](net::ip::tcp::socket s, const ClientIdentity& client) {
                                 if (http)
                                     admit_http(std::move(s), client);
                                 else
                                     admit_end(std::move(s), client);
                             });
            },
            [this](const std::string& line) { log(line); });
    };
    if (plain_on) accept(acceptor_, false, false);
    if (tls_on) accept(tls_acceptor_, true, false);
    if (http_on()) accept(http_acceptor_, false, true);
    if (https_on()) accept(https_acceptor_, true, true);
    running_ = true;
    for (auto& l : loops_)
        l->thread = std::thread([this, lp = l.get()] { run_loop(*lp); });
}

void RelayServer::run_loop(Loop& l) {
    // A failure inside one handler (memory, most likely) must not take every room down.
    for (;;) {
        try {
            l.io.run();
            return;
        } catch (const std::exception& e) {
            log(std::string("internal error, carrying on: ") + e.what());
        }
    }
}

void RelayServer::stop() {
    if (!running_) return;
    // Every loop closes what it holds before any loop may run dry, so that a connection handed
    // over meanwhile still finds its new loop running, and is closed there.
    std::vector<std::promise<void>> closed(loops_.size());
    for (std::size_t i = 0; i < loops_.size(); ++i)
        net::post(loops_[i]->io, [this, i, &closed] {
            loops_[i]->stopping = true;
            close_all(*loops_[i]);
            closed[i].set_value();
        });
    for (auto& c : closed)
        c.get_future().wait();
    // Every operation ends once its socket or timer is closed, so run() returns by itself.
    for (auto& l : loops_)
        l->work.reset();
    for (auto& l : loops_)
        l->thread.join();
    running_ = false;
}

void RelayServer::close_all(Loop& l) {
    for (auto& t : l.held_answers)
        t->cancel();
    l.held_answers.clear();
    std::vector<std::shared_ptr<EndConnection>> all;
    all.reserve(l.connections.size());
    for (auto& [id, conn] : l.connections)
        all.push_back(conn);
    for (auto& conn : all)
        conn->close("relay stopping");
    std::vector<std::shared_ptr<HttpConnection>> http;
    for (auto& [id, conn] : l.http_connections)
        http.push_back(conn);
    for (auto& conn : http)
        conn->close("relay stopping");
    l.flush_list.clear();
    if (l.index != 0) return;
    // Headers still being read belong to the acceptors' loop.
    std::vector<std::shared_ptr<ProxyHeaderReader>> readers;
    for (auto& [key, r] : proxy_pending_)
        readers.push_back(r);
    for (auto& r : readers)
        r->cancel();
    proxy_pending_.clear();
    for (Acceptor* a : {&acceptor_, &tls_acceptor_, &http_acceptor_, &https_acceptor_})
        a->close();
}

void RelayServer::learn_client(
    net::ip::tcp::socket socket, bool tls,
    std::function<void(net::ip::tcp::socket, const ClientIdentity&)> then) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // Reset before we got to it: nothing to count and nobody to answer.
    if (ec) return;
    if (!config_.proxy_protocol) {
        then(std::move(socket), identify(peer, tls));
        return;
    }
    // Headers that never come hold a descriptor each until the timeout: bounded like the rest.
    if (proxy_pending_.size() >= config_.max_connections) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(0, Drop::ConnectionLimit);
        socket.close(ec);
        return;
    }
    auto self = std::make_shared<ProxyHeaderReader*>(nullptr);
    auto reader = std::make_shared<ProxyHeaderReader>(
        std::move(socket), config_.proxy_header_timeout,
        [this, peer, tls, self, then = std::move(then)](net::ip::tcp::socket&& s,
                                                        const ProxyHeader& h) {
            // The handler that called us still holds the reader.
            proxy_pending_.erase(*self);
            if (loops_[0]->stopping) return;
            if (h.status != ProxyHeader::Status::Complete) {
                refuse_without_proxy_header(identify(peer, tls).remote, h.reason);
                return;
            }
            then(std::move(s), identify(h.has_source ? h.source : peer, tls));
        });
    *self = reader.get();
    proxy_pending_.emplace(reader.get(), reader);
    reader->start();
}

void RelayServer::refuse_without_proxy_header(const std::string& peer, const char* reason) {
    connections_refused_.fetch_add(1, std::memory_order_relaxed);
    count_drop(0, Drop::BadProxyHeader);
    // A scanner or a misrouted client can knock many times a second: one line a minute says it.
    const auto now = std::chrono::steady_clock::now();
    if (proxy_refusal_logged_once_ && now - proxy_refusal_logged_ < std::chrono::minutes(1)) {
        ++proxy_refusals_unlogged_;
        return;
    }
    std::string line = "refused connection from " + peer + ": " + reason +
                       " (--proxy-protocol is on)";
    if (proxy_refusals_unlogged_ > 0)
        line += "; " + std::to_string(proxy_refusals_unlogged_) +
                " more such refusals since the last line";
    else if (!proxy_refusal_logged_once_)
        line += "; more such refusals are summed up once a minute";
    log(line);
    proxy_refusal_logged_once_ = true;
    proxy_refusal_logged_ = now;
    proxy_refusals_unlogged_ = 0;
}

void RelayServer::admit_end(net::ip::tcp::socket socket, const ClientIdentity& client) {
    boost::system::error_code ignored;
    const std::string& address = client.address;
    bool refused = false;
    {
        std::lock_guard lock(guesses_mu_);
        refused = guesses_.refused(address, EndConnection::Clock::now());
    }
    if (refused) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(0, Drop::Guessing);
        socket.close(ignored);
        return;
    }
    const bool full =
        connections_open_.load(std::memory_order_relaxed) >= config_.max_connections;
    if (full || !admit_address(address)) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(0, full ? Drop::ConnectionLimit : Drop::PerIpLimit);
        log("refused connection from " + client.remote +
            (full ? ": connection limit (" + std::to_string(config_.max_connections) + ") reached"
                  : ": limit of " + std::to_string(config_.max_per_ip) +
                        " connections per address reached"));
        socket.close(ignored);
        return;
    }
    const std::uint64_t id = next_id_++;
    auto conn = std::make_shared<StreamEnd>(end_events(), end_settings_, std::move(socket), id, 0,
                                            client, client.tls ? tls_->current() : nullptr);
    loops_[0]->connections.emplace(id, conn);
    connections_open_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(guesses_mu_);
        conn->set_quiet_log(guesses_.slowed(address, EndConnection::Clock::now()));
    }
    if (!conn->quiet_log()) log(tag(*conn) + " connected");
    conn->start();
}

void RelayServer::on_packet(EndConnection& conn, std::span<const std::uint8_t> frame) {
    const auto packet = frame.subspan(HDR_LEN);
    const std::uint8_t type = packet[0];
    Loop& lp = loop_of(conn);
    if (type == PKT_JOIN && !lp.table.joined(conn.id())) {
        if (conn.as_guest() && !guest_join_allowed(conn, packet)) return;
        // The room's loop takes a JOIN from here, and counts it; one too short to name a room is
        // refused where it is.
        if (packet.size() >= HDR_CTRL) {
            const std::size_t to = loop_for(pack_room(packet.subspan(1, ROOM_CODE_LEN)));
            if (to != conn.loop()) {
                conn.move_to(to);
                return;
            }
        }
    }
    LoopCounters& c = lp.counters;
    c.add(c.packets_received);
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
        case PKT_CHAT: {
            const RoomTable::Route route = lp.table.forward(conn.id());
            if (!route.member) break;
            if (const auto to =
                    route.to != 0 ? lp.connections.find(route.to) : lp.connections.end();
                to != lp.connections.end()) {
                const bool audio = type == PKT_AUDIO;
                if (to->second->enqueue(frame, audio)) {
                    c.add(c.packets_forwarded);
                    c.add(c.bytes_forwarded, frame.size());
                } else if (audio) {
                    count_audio_drop(*to->second);
                }
            }
            if (type == PKT_AUDIO) lp.listeners.feed(conn, route.room_key, route.role, packet);
            return;
        }
        default:
            break;
    }
    if (conn.first_unknown_packet()) {
        log(tag(conn) + " ignoring packet type " + std::to_string(type) +
            (lp.table.joined(conn.id()) ? "" : " before JOIN") + " (logged once)");
    }
}

void RelayServer::handle_join(EndConnection& conn, std::span<const std::uint8_t> packet) {
    Loop& lp = loop_of(conn);
    apply(lp, conn,
          lp.table.join(conn.id(), tag(conn), conn.address(), packet, EndConnection::Clock::now(),
                        last_heard_in(lp)));
}

RoomTable::LastHeard RelayServer::last_heard_in(Loop& lp) {
    return [&lp](std::uint64_t id) {
        const auto it = lp.connections.find(id);
        return it == lp.connections.end() ? EndConnection::Clock::time_point{}
                                          : it->second->last_heard();
    };
}

void RelayServer::apply(Loop& lp, EndConnection& conn, const RoomTable::Outcome& out) {
    using Kind = RoomTable::Action::Kind;
    if (out.opened) lp.counters.add(lp.counters.rooms);
    for (const auto& a : out.actions) {
        if (a.kind == Kind::Log) {
            log(a.text);
            continue;
        }
        if (a.kind == Kind::Refuse) {
            refuse_join(conn, a.drop, a.text);
            continue;
        }
        const auto it = lp.connections.find(a.conn);
        if (it == lp.connections.end()) continue;
        // Held here: a close below may take the connection out of the loop's table.
        const std::shared_ptr<EndConnection> to = it->second;
        switch (a.kind) {
            case Kind::Close:
                count_drop(lp.index, a.drop);
                to->close(a.text);
                break;
            case Kind::JoinAck:
                to->mark_joined();
                send_join_ack(*to, a.text, a.guest_key);
                break;
            case Kind::PeerReady:
                send_ctrl(*to, PKT_PEER_READY, out.room_key);
                break;
            case Kind::GuestOpen:
                if (GuestEnd* guest = to->as_guest()) guest->admitted(out.room_key, a.text);
                break;
            case Kind::Log:
            case Kind::Refuse:
                break;
        }
    }
    if (out.paired != 0)
        lp.counters.add(lp.counters.paired, static_cast<std::uint64_t>(out.paired));
    if (out.closed) lp.counters.add(lp.counters.rooms, static_cast<std::uint64_t>(-1));
}

void RelayServer::leave_room(Loop& lp, EndConnection& conn, const std::string& reason, bool left) {
    const auto out = lp.table.leave(conn.id(), tag(conn), reason, left);
    apply(lp, conn, out);
    if (out.closed)
        lp.listeners.room_closed(out.room_key);
    else
        lp.listeners.end_left(out.room_key, out.role);
}

void RelayServer::refuse_join(EndConnection& conn, Drop why, const std::string& reason) {
    count_drop(conn.loop(), why);
    std::string report;
    GuessBudget::Verdict verdict;
    {
        std::lock_guard lock(guesses_mu_);
        verdict = guesses_.fail(conn.address(), EndConnection::Clock::now(), report);
    }
    if (!report.empty()) log(report);
    // A guest's page tells these apart by the WebSocket's close code.
    if (why == Drop::RoleTaken) conn.set_close_code(4409);
    if (why == Drop::NoGuestRoom) conn.set_close_code(4404);
    if (why == Drop::BadGuestKey) conn.set_close_code(4401);
    if (verdict == GuessBudget::Verdict::Refuse) conn.set_close_code(4429);
    if (verdict == GuessBudget::Verdict::Answer) {
        conn.close(reason);
        return;
    }
    // Past its budget the address hears nothing more in the log, and waits for its answer.
    conn.set_quiet_log(true);
    if (verdict == GuessBudget::Verdict::Delay)
        conn.close_later(reason, config_.guess_delay);
    else
        conn.close(reason);
}

bool RelayServer::spend_http_guess(HttpConnection& conn, int status, std::string_view body) {
    if (conn.counted_address().empty()) return true;
    std::string report;
    GuessBudget::Verdict verdict;
    {
        std::lock_guard lock(guesses_mu_);
        verdict = guesses_.fail(conn.counted_address(), EndConnection::Clock::now(), report);
    }
    if (!report.empty()) log(report);
    if (verdict == GuessBudget::Verdict::Answer) return true;
    count_drop(conn.loop(), Drop::Guessing);
    count_http_answer(conn, verdict == GuessBudget::Verdict::Refuse ? 429 : status);
    if (verdict == GuessBudget::Verdict::Refuse) {
        conn.answer(429, "Too many requests for unknown streams; try again later.\n");
        return false;
    }
    // Held back, without a log line: the summary above speaks for the address.
    Loop& lp = loop_of(conn);
    auto timer = std::make_shared<net::steady_timer>(lp.io, config_.guess_delay);
    lp.held_answers.push_back(timer);
    timer->async_wait([&lp, timer, status, body = std::string(body),
                       c = conn.shared_from_this()](const boost::system::error_code& ec) {
        std::erase(lp.held_answers, timer);
        if (ec || c->closed()) return;
        c->answer(status, body);
    });
    return false;
}

void RelayServer::send_join_ack(EndConnection& to, const std::string& token,
                                const std::string& guest) {
    // The type byte, the room's listen token, and for the studio the guest link's key: older
    // clients read only the first byte.
    std::vector<std::uint8_t> packet;
    packet.reserve(1 + token.size() + guest.size());
    packet.push_back(PKT_JOIN_ACK);
    packet.insert(packet.end(), token.begin(), token.end());
    packet.insert(packet.end(), guest.begin(), guest.end());
    to.enqueue(frame_packet(packet), false);
}

void RelayServer::on_closed(EndConnection& conn, const std::string& reason, bool left) {
    Loop& lp = loop_of(conn);
    const bool joined = lp.table.joined(conn.id());
    if (conn.quiet_log() && !joined) {
        // A guess past its budget: the summary line speaks for it.
    } else if (joined) {
        leave_room(lp, conn, reason, left);
    } else {
        log(tag(conn) + (left ? " disconnected: " : " dropped: ") + reason);
    }
    const auto it = lp.connections.find(conn.id());
    if (it == lp.connections.end()) return;
    release_address(conn.address());
    // The caller may still be inside this connection: release it from a later handler.
    net::post(lp.io, [keep = std::move(it->second)] {});
    lp.connections.erase(it);
    connections_open_.fetch_sub(1, std::memory_order_relaxed);
}

void RelayServer::on_move(EndConnection& conn, std::vector<std::uint8_t> unread) {
    Loop& from = loop_of(conn);
    Loop& to = *loops_[conn.moving_to()];
    const auto it = from.connections.find(conn.id());
    if (it == from.connections.end()) return;
    std::string why;
    std::shared_ptr<EndConnection> moved = conn.detach(to.io, to.index, why);
    if (!moved) {
        // A TLS session that holds what cannot move, or a descriptor the system would not
        // move: the end joins again by itself.
        conn.move_to(EndConnection::kStay);
        conn.close("could not move to its room's event loop: " + why);
        return;
    }
    net::post(from.io, [keep = std::move(it->second)] {});
    from.connections.erase(it);
    net::post(to.io, [&to, moved, unread = std::move(unread)]() mutable {
        to.connections.emplace(moved->id(), moved);
        if (to.stopping) {
            moved->close("relay stopping");
            return;
        }
        moved->resume(std::move(unread));
    });
}

void RelayServer::send_ctrl(EndConnection& to, std::uint8_t type, std::uint64_t room_key) {
    const auto frame = frame_packet(build_ctrl(type, unpack_room(room_key)));
    to.enqueue(frame, false);
}

void RelayServer::on_queued(EndConnection& conn, std::size_t bytes, bool flush) {
    Loop& lp = loop_of(conn);
    auto& hw = lp.counters.queue_high_water;
    if (bytes > hw.load(std::memory_order_relaxed)) hw.store(bytes, std::memory_order_relaxed);
    if (flush) lp.flush_list.push_back(conn.shared_from_this());
}

void RelayServer::on_frames_handled(EndConnection& conn) {
    // flush() never lists anything new, so the list does not change under the loop.
    auto& list = loop_of(conn).flush_list;
    for (auto& c : list)
        c->flush();
    list.clear();
}

void RelayServer::on_dropped(EndConnection& conn, Drop why) {
    count_drop(conn.loop(), why);
}

void RelayServer::on_drained(EndConnection& conn, std::uint64_t audio_dropped) {
    log(tag(conn) + " queue drained after " + std::to_string(audio_dropped) +
        " AUDIO packets dropped");
}

bool RelayServer::stopping(const EndConnection& conn) const {
    return loops_[conn.loop()]->stopping;
}

bool RelayServer::admit_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    auto& n = per_address_[address];
    if (config_.max_per_ip != 0 && n >= config_.max_per_ip) {
        if (n == 0) per_address_.erase(address);
        return false;
    }
    ++n;
    return true;
}

void RelayServer::release_address(const std::string& address) {
    std::lock_guard lock(per_address_mu_);
    const auto it = per_address_.find(address);
    if (it == per_address_.end()) return;
    if (--it->second == 0) per_address_.erase(it);
}

void RelayServer::count_audio_drop(EndConnection& receiver) {
    LoopCounters& c = loop_of(receiver).counters;
    c.add(c.audio_dropped);
    if (receiver.note_audio_dropped())
        log(tag(receiver) + " not keeping up: outgoing queue full, dropping AUDIO");
}

RelayServer::Stats RelayServer::stats() const {
    Stats s;
    s.connections_open = connections_open_.load(std::memory_order_relaxed);
    s.connections_refused = connections_refused_.load(std::memory_order_relaxed);
    for (const auto& l : loops_) {
        const LoopCounters& c = l->counters;
        s.rooms_open += c.rooms.load(std::memory_order_relaxed);
        s.packets_received += c.packets_received.load(std::memory_order_relaxed);
        s.packets_forwarded += c.packets_forwarded.load(std::memory_order_relaxed);
        s.audio_dropped += c.audio_dropped.load(std::memory_order_relaxed);
        s.queue_high_water =
            std::max(s.queue_high_water, c.queue_high_water.load(std::memory_order_relaxed));
    }
    s.listeners = listener_limits_.listeners();
    s.listeners_dropped = listeners_dropped_.load(std::memory_order_relaxed);
    return s;
}

std::string RelayServer::tag(const EndConnection& conn) const {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "#" + std::string.
    std::string out(1, '#');
    out += std::to_string(conn.id());
    out += ' ';
    out += conn.remote();
    return out;
}

void RelayServer::log(const std::string& line) {
    if (!log_) return;
    std::lock_guard lock(log_mu_);
    if (config_.node.empty())
        log_(line);
    else
        log_(node_prefix(config_.node) + line);
}

std::string RelayServer::node_prefix(std::string_view node) {
    return node.empty() ? std::string() : "[" + std::string(node) + "] ";
}

bool RelayServer::valid_node_name(std::string_view node) {
    if (node.empty() || node.size() > 64) return false;
    return std::all_of(node.begin(), node.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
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
