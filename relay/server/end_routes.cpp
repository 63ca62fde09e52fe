// The ends' side of the relay: rooms, pairing and forwarding. A room and everything in it lives
// on one event loop, so that room state needs no locks; only the limits shared by all loops do.
#include "relay/server/end_routes.h"

#include "link/protocol.h"

namespace vn {

void EndRoutes::admit(net::ip::tcp::socket socket, const ClientIdentity& client) {
    const std::uint64_t id = c_.admit(client, false);
    if (id == 0) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    c_.connections_open.fetch_add(1, std::memory_order_relaxed);
    bool quiet = false;
    {
        std::lock_guard lock(c_.guesses_mu);
        quiet = c_.guesses.slowed(client.address, EndConnection::Clock::now());
    }
    // A TLS handshake costs far more than anything else a connection does before its JOIN:
    // each goes to the next loop in turn, so that they use every core.
    const std::size_t loop = client.tls ? c_.handshake_loop() : 0;
    auto moved = c_.socket_on(std::move(socket), loop);
    EventLoop& lp = *c_.loops[moved ? loop : 0];
    net::post(lp.io, [this, &lp, id, client, quiet, s = std::move(moved)]() mutable {
        if (!s) {
            // Never seen by an end: its slot and count go at once.
            forget(id, client.address);
            return;
        }
        auto conn = std::make_shared<StreamEnd>(*this, c_.end_settings, std::move(*s), id,
                                                lp.index, client,
                                                client.tls ? c_.tls->current() : nullptr);
        lp.connections.emplace(id, conn);
        conn->set_quiet_log(quiet);
        if (lp.stopping) {
            conn->close("relay stopping");
            return;
        }
        if (!quiet) c_.log(tag(*conn) + " connected");
        conn->start();
    });
}

void EndRoutes::forget(std::uint64_t id, const std::string& address) {
    c_.slot_closed(c_.end_slots, id, address);
    c_.connections_open.fetch_sub(1, std::memory_order_relaxed);
}

void EndRoutes::admit_guest(HttpConnection::Transport t, std::uint64_t id, std::size_t loop,
                            const ClientIdentity& client, const std::string& token,
                            const std::string& upgrade_head) {
    auto end =
        std::make_shared<GuestEnd>(*this, c_.end_settings, std::move(t.socket), std::move(t.tls),
                                   std::move(t.tls_context), id, loop, client, token, upgrade_head);
    c_.loops[loop]->connections.emplace(id, end);
    c_.connections_open.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(c_.guesses_mu);
        end->set_quiet_log(c_.guesses.slowed(client.address, EndConnection::Clock::now()));
    }
    // The token is as secret as the room's listening URL: the room is named by number.
    if (!end->quiet_log()) c_.log(tag(*end) + " connected");
    end->start();
}

void EndRoutes::on_packet(EndConnection& conn, std::span<const std::uint8_t> frame) {
    const auto packet = frame.subspan(HDR_LEN);
    const std::uint8_t type = packet[0];
    EventLoop& lp = c_.loop_of(conn);
    if (type == PKT_JOIN && !lp.table.joined(conn.id())) {
        if (conn.as_guest() && !guest_join_allowed(conn, packet)) return;
        // The room's loop takes a JOIN from here, and counts it; one too short to name a room is
        // refused where it is.
        if (packet.size() >= HDR_CTRL) {
            const std::size_t to = c_.loop_for(pack_room(packet.subspan(1, ROOM_CODE_LEN)));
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
        case PKT_CHAT:
        case PKT_REPORT: {
            const RoomTable::Route route = lp.table.forward(conn.id());
            if (!route.member) break;
            if (EndConnection* to = route.to_end) {
                const bool audio = type == PKT_AUDIO;
                if (to->enqueue(frame, audio)) {
                    c.add(c.packets_forwarded);
                    c.add(c.bytes_forwarded, frame.size());
                }
                if (audio) report_drops(conn, *to, route.room_key);
            }
            if (type == PKT_AUDIO) lp.listeners.feed(conn, route.room_key, route.role, packet);
            return;
        }
        default:
            break;
    }
    if (conn.first_unknown_packet()) {
        c_.log(tag(conn) + " ignoring packet type " + std::to_string(type) +
               (lp.table.joined(conn.id()) ? "" : " before JOIN") + " (logged once)");
    }
}

void EndRoutes::handle_join(EndConnection& conn, std::span<const std::uint8_t> packet) {
    EventLoop& lp = c_.loop_of(conn);
    if (!lp.table.joined(conn.id())) {
        bool held = false;
        {
            std::lock_guard lock(c_.slots_mu);
            held = c_.end_slots.joined(conn.id());
        }
        // Its slot went to a newcomer while the JOIN was on its way.
        if (!held) {
            conn.close("closed to make room before its JOIN");
            return;
        }
        if (!room_opening_allowed(lp, conn, packet)) return;
    }
    apply(lp, conn,
          lp.table.join(conn.id(), &conn, tag(conn), conn.address(), packet, EndConnection::Clock::now(),
                        last_heard_in(lp)));
}

bool EndRoutes::room_opening_allowed(EventLoop& lp, EndConnection& conn,
                                     std::span<const std::uint8_t> packet) {
    // Only a valid JOIN that would open a room here is the scan's business; the table refuses
    // the rest itself.
    if (packet.size() < HDR_CTRL + 1 ||
        (packet[HDR_CTRL] != ROLE_STUDIO && packet[HDR_CTRL] != ROLE_REMOTO))
        return true;
    const std::uint64_t key = pack_room(packet.subspan(1, ROOM_CODE_LEN));
    if (lp.table.has_room(key)) return true;
    RoomScan::Opening o;
    std::string report;
    {
        std::lock_guard lock(c_.guesses_mu);
        o = c_.scan.opened(conn.address(), key, EndConnection::Clock::now(), c_.guesses, report);
    }
    if (!report.empty()) c_.log(report);
    if (o.verdict == GuessBudget::Verdict::Answer) return true;
    // Held back like a failed guess: the scan learns nothing faster than the budget allows.
    c_.count_drop(conn.loop(), Drop::RoomScan);
    c_.refused(RefusalSummary::Kind::RoomScan,
               tag(conn) + " JOIN refused: too many rooms opened from this address that nobody "
                           "else joined");
    conn.set_quiet_log(true);
    if (o.verdict == GuessBudget::Verdict::Delay) {
        conn.close_later("too many rooms opened that nobody joins", c_.config.guess_delay);
    } else {
        conn.set_close_code(4429);
        conn.close("too many rooms opened that nobody joins");
    }
    return false;
}

RoomTable::LastHeard EndRoutes::last_heard_in(EventLoop& lp) {
    return [&lp](std::uint64_t id) {
        const auto it = lp.connections.find(id);
        return it == lp.connections.end() ? EndConnection::Clock::time_point{}
                                          : it->second->last_heard();
    };
}

void EndRoutes::apply(EventLoop& lp, EndConnection& conn, const RoomTable::Outcome& out) {
    using Kind = RoomTable::Action::Kind;
    if (out.opened) lp.counters.add(lp.counters.rooms);
    for (const auto& a : out.actions) {
        if (a.kind == Kind::Log) {
            c_.log(a.text);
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
                c_.count_drop(lp.index, a.drop);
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
    if (out.paired != 0) {
        lp.counters.add(lp.counters.paired, static_cast<std::uint64_t>(out.paired));
        std::lock_guard lock(c_.guesses_mu);
        if (out.paired > 0)
            c_.scan.paired(out.opener, out.room_key, EndConnection::Clock::now());
        else
            c_.scan.unpaired(out.opener, out.room_key, EndConnection::Clock::now());
    }
    if (out.closed) lp.counters.add(lp.counters.rooms, static_cast<std::uint64_t>(-1));
}

void EndRoutes::leave_room(EventLoop& lp, EndConnection& conn, const std::string& reason,
                           bool left) {
    const auto out = lp.table.leave(conn.id(), tag(conn), reason, left);
    apply(lp, conn, out);
    if (out.closed)
        lp.listeners.room_closed(out.room_key);
    else
        lp.listeners.end_left(out.room_key, out.role);
}

void EndRoutes::refuse_join(EndConnection& conn, Drop why, const std::string& reason) {
    c_.count_drop(conn.loop(), why);
    std::string report;
    GuessBudget::Verdict verdict;
    {
        std::lock_guard lock(c_.guesses_mu);
        verdict = c_.guesses.fail(conn.address(), EndConnection::Clock::now(), report);
    }
    if (!report.empty()) c_.log(report);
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
        conn.close_later(reason, c_.config.guess_delay);
    else
        conn.close(reason);
}

void EndRoutes::send_join_ack(EndConnection& to, const std::string& token,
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

void EndRoutes::on_closed(EndConnection& conn, const std::string& reason, bool left) {
    EventLoop& lp = c_.loop_of(conn);
    const bool joined = lp.table.joined(conn.id());
    if (conn.quiet_log() && !joined) {
        // A guess past its budget: the summary line speaks for it.
    } else if (joined) {
        leave_room(lp, conn, reason, left);
    } else {
        c_.log(tag(conn) + (left ? " disconnected: " : " dropped: ") + reason);
    }
    const auto it = lp.connections.find(conn.id());
    if (it == lp.connections.end()) return;
    forget(conn.id(), conn.address());
    // The caller may still be inside this connection: release it from a later handler.
    net::post(lp.io, [keep = std::move(it->second)] {});
    lp.connections.erase(it);
}

void EndRoutes::on_move(EndConnection& conn, std::vector<std::uint8_t> unread) {
    EventLoop& from = c_.loop_of(conn);
    EventLoop& to = *c_.loops[conn.moving_to()];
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

void EndRoutes::send_ctrl(EndConnection& to, std::uint8_t type, std::uint64_t room_key) {
    const auto frame = frame_packet(build_ctrl(type, unpack_room(room_key)));
    to.enqueue(frame, false);
}

void EndRoutes::on_queued(EndConnection& conn, std::size_t bytes, bool flush) {
    EventLoop& lp = c_.loop_of(conn);
    auto& hw = lp.counters.queue_high_water;
    if (bytes > hw.load(std::memory_order_relaxed)) hw.store(bytes, std::memory_order_relaxed);
    if (flush) lp.flush_list.push_back(conn.shared_from_this());
}

void EndRoutes::on_frames_handled(EndConnection& conn) {
    // flush() never lists anything new, so the list does not change under the loop.
    auto& list = c_.loop_of(conn).flush_list;
    for (auto& c : list)
        c->flush();
    list.clear();
}

void EndRoutes::on_dropped(EndConnection& conn, Drop why) {
    c_.count_drop(conn.loop(), why);
}

void EndRoutes::on_drained(EndConnection& conn, std::uint64_t audio_dropped) {
    c_.log(tag(conn) + " queue drained after " + std::to_string(audio_dropped) +
           " AUDIO packets dropped");
}

bool EndRoutes::stopping(const EndConnection& conn) const {
    return c_.loops[conn.loop()]->stopping;
}

void EndRoutes::on_audio_dropped(EndConnection& receiver, std::uint64_t dropped,
                                 std::uint64_t expired, bool first) {
    LoopCounters& c = c_.loop_of(receiver).counters;
    c.add(c.audio_dropped, dropped);
    c.add(c.audio_expired, expired);
    if (!first) return;
    if (expired > 0)
        c_.log(tag(receiver) + " not keeping up: AUDIO waited over " +
               std::to_string(c_.config.max_audio_age.count()) + " ms, dropping AUDIO");
    else
        c_.log(tag(receiver) + " not keeping up: outgoing queue full, dropping AUDIO");
}

void EndRoutes::report_drops(EndConnection& sender, EndConnection& receiver,
                             std::uint64_t room_key) {
    const auto figures = receiver.drop_report(EndConnection::Clock::now());
    if (!figures) return;
    const RoomCode room = unpack_room(room_key);
    if (!sender.enqueue(DropReport::frame(room.data(), *figures), false)) return;
    LoopCounters& c = c_.loop_of(sender).counters;
    c.add(c.reports_sent);
}

std::string EndRoutes::tag(const EndConnection& conn) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "#" + std::string.
    std::string out(1, '#');
    out += std::to_string(conn.id());
    out += ' ';
    out += conn.remote();
    return out;
}

void EndRoutes::on_guest_key(EndConnection& conn, const std::string& key) {
    EventLoop& lp = c_.loop_of(conn);
    GuestEnd* guest = conn.as_guest();
    if (!guest) return;
    apply(lp, conn,
          lp.table.guest_open(conn.id(), tag(conn), guest->token(), key,
                              EndConnection::Clock::now(), last_heard_in(lp)));
}

bool EndRoutes::guest_join_allowed(EndConnection& conn, std::span<const std::uint8_t> packet) {
    if (packet.size() >= HDR_CTRL + 1 &&
        pack_room(packet.subspan(1, ROOM_CODE_LEN)) == conn.as_guest()->room() &&
        packet[HDR_CTRL] == ROLE_REMOTO)
        return true;
    refuse_join(conn, Drop::BadJoin, "guest JOIN for another room or role");
    return false;
}

}  // namespace vn
