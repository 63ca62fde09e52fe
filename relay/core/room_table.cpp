/*
 * Seats connections in two-ended rooms and turns each change into an ordered list of actions for
 * the server. A JOIN finds its room by the packed code, or opens it through the room limits, and
 * then the room's seats decide who may sit. The seat, the member entry and the end pointer change
 * together, because forwarding reads all three. Leaving undoes them, and the last end out gives
 * the room back to the limits. Nothing here takes a lock, so calls that change one table must not
 * overlap.
 */
#include "relay/core/room_table.h"

#include "link/protocol.h"
#include "relay/core/listen_token.h"

namespace vn {

using Kind = RoomTable::Action::Kind;

// Anything that is not ROLE_STUDIO reads as "REMOTO", so a role off the wire has to be checked
// first, as join() does.
const char* role_name(std::uint8_t role) {
    return role == ROLE_STUDIO ? "STUDIO" : "REMOTO";
}

// Checks run from cheapest to most specific, and the seat is touched only once all have passed.
// `end` is kept as a bare pointer that forward() hands out, so it must stay valid until leave() or
// a replacement takes it out of the room.
RoomTable::Outcome RoomTable::join(std::uint64_t id, EndConnection* end, std::string_view who,
                                   const std::string& address, std::span<const std::uint8_t> packet,
                                   Clock::time_point now, const LastHeard& last_heard) {
    Outcome out;
    // Hands back whatever the outcome holds so far: a refusal before the room is found carries
    // room_key 0, a later one names the room and role. `out` is moved from, so each use must
    // return at once.
    auto refuse = [&](Kind kind, Drop why, std::string reason) {
        out.actions.push_back({kind, id, why, std::move(reason), {}});
        return std::move(out);
    };
    if (members_.contains(id))
        return refuse(Kind::Refuse, Drop::BadJoin, "second JOIN on the same connection");
    if (packet.size() < HDR_CTRL + 1)
        return refuse(Kind::Refuse, Drop::BadJoin, "JOIN without a role");
    const std::uint8_t role = packet[HDR_CTRL];
    // The role later indexes the two-element `ends`, and forward() flips it with ^ 1 to find the
    // peer, so no other value may get past here.
    if (role != ROLE_STUDIO && role != ROLE_REMOTO)
        return refuse(Kind::Refuse, Drop::BadJoin,
                      "JOIN with unknown role " + std::to_string(role));
    const std::uint64_t key = pack_room(packet.subspan(1, ROOM_CODE_LEN));

    auto it = rooms_.find(key);
    if (it == rooms_.end()) {
        // The limits are asked before the table gains an entry, so a refused opening leaves no
        // empty room behind.
        auto o = limits_.open(key, address, listed(key), s_.listen_key);
        switch (o.verdict) {
            case RoomOpening::Verdict::Open:
                break;
            case RoomOpening::Verdict::NotListed:
                return refuse(Kind::Refuse, Drop::RoomNotListed,
                              "JOIN refused: room not in the rooms list");
            case RoomOpening::Verdict::RoomLimit:
                // Close rather than Refuse: running into a limit does not spend the address's
                // guessing budget.
                return refuse(
                    Kind::Close, Drop::RoomLimit,
                    "room limit (" + std::to_string(limits_.settings().max_rooms) + ") reached");
            case RoomOpening::Verdict::AddressLimit:
                return refuse(Kind::Close, Drop::RoomLimit,
                              "JOIN refused: " + std::to_string(o.opened_by_address) +
                                  " rooms already open from this address (--max-rooms-per-ip)");
        }
        it = rooms_.emplace(key, Room{}).first;
        it->second.id = o.room_id;
        it->second.token = std::move(o.token);
        // Kept because the opener may not be the last to leave: if A opens the room and B leaves
        // last, the limits must still be credited for A.
        it->second.opener = address;
        out.opened = true;
    } else if (!listed(key)) {
        return refuse(Kind::Refuse, Drop::RoomNotListed,
                      "JOIN refused: room not in the rooms list");
    }
    Room& room = it->second;
    out.room_key = key;
    out.room_id = room.id;
    out.role = role;
    const std::string label = label_of(room);

    // forward() does not tell the seats about traffic, so the holder's time is refreshed just
    // before the decision. Without this a busy holder could look silent and lose its seat.
    if (const std::uint64_t holder = room.seats.seat(role).id; holder != 0)
        room.seats.heard(role, last_heard(holder));
    const auto d = room.seats.decide_join(role, id, now, s_.rules);
    if (d.verdict == RoomSeats::JoinDecision::Verdict::RefuseLive)
        return refuse(Kind::Refuse, Drop::RoleTaken,
                      "JOIN refused: " + label + " already has a live " + role_name(role) + " (#" +
                          std::to_string(d.holder) + ", heard " + std::to_string(d.quiet.count()) +
                          " ms ago)");
    // Read before the seats change, to tell a new pair from a replacement inside an existing one.
    const bool was_paired = room.seats.paired();
    room.seats.apply_join(role, id, now, d);
    if (d.replaces) {
        // Out of the room before it closes, so that its leaving does not take the room along.
        members_.erase(d.holder);
        out.actions.push_back({Kind::Close,
                               d.holder,
                               Drop::Replaced,
                               "replaced in " + label + " as " + role_name(role) + " by #" +
                                   std::to_string(id) + " after " +
                                   std::to_string(d.quiet.count()) + " ms of silence",
                               {}});
    }
    members_[id] = Member{key, role, &room};
    room.ends[role] = end;
    out.actions.push_back({Kind::Log,
                           0,
                           Drop::Count,
                           std::string(who) + " joined " + label + " as " + role_name(role),
                           {}});
    // Only the studio learns the guest link's key: it hands the link out.
    out.actions.push_back(
        {Kind::JoinAck, id, Drop::Count, room.token,
         role == ROLE_STUDIO ? guest_key(s_.listen_key, unpack_room(key)) : std::string()});
    // These follow the JoinAck in the list, so the newcomer gets its acknowledgement before it
    // hears of a peer.
    if (d.pair_with != 0) {
        out.actions.push_back({Kind::PeerReady, d.pair_with, Drop::Count, {}, {}});
        out.actions.push_back({Kind::PeerReady, id, Drop::Count, {}, {}});
        // With #7 and #9 paired, #12 replacing #9 sends PeerReady to #7 and #12 but leaves
        // `paired` at 0, since the room already counted as a pair. If #12 instead joins #7 sitting
        // alone, `paired` is 1.
        if (!was_paired) {
            out.paired = 1;
            out.opener = room.opener;
        }
        const std::uint64_t studio = role == ROLE_STUDIO ? id : d.pair_with;
        const std::uint64_t remoto = role == ROLE_STUDIO ? d.pair_with : id;
        out.actions.push_back({Kind::Log,
                               0,
                               Drop::Count,
                               label + " paired: STUDIO #" + std::to_string(studio) + ", REMOTO #" +
                                   std::to_string(remoto),
                               {}});
    }
    return out;
}

// A connection that was replaced has already lost its member entry, so its later leave() returns
// an empty outcome and cannot disturb the end now in its seat.
RoomTable::Outcome RoomTable::leave(std::uint64_t id, std::string_view who, std::string_view reason,
                                    bool left) {
    Outcome out;
    const auto m = members_.find(id);
    if (m == members_.end()) return out;
    // A copy, because erasing the entry on the next line invalidates the iterator.
    const Member me = m->second;
    members_.erase(m);
    Room& room = *me.room;
    out.room_key = me.room_key;
    out.room_id = room.id;
    out.role = me.role;
    out.actions.push_back({Kind::Log,
                           0,
                           Drop::Count,
                           std::string(who) + (left ? " left " : " dropped from ") +
                               label_of(room) + " as " + role_name(me.role) + ": " +
                               std::string(reason),
                           {}});
    const bool was_paired = room.seats.paired();
    room.seats.apply_leave(me.role, room.seats.decide_leave(me.role, id));
    room.ends[me.role] = nullptr;
    // When two paired ends leave in turn, the first gives `paired` -1 and the room stays; the
    // second gives 0 and `closed`.
    if (was_paired && !room.seats.paired()) {
        out.paired = -1;
        out.opener = room.opener;
    }
    if (room.seats.empty()) {
        // The token and opener live inside the room, so the limits are told before the erase,
        // after which `room` dangles.
        limits_.close(room.token, room.opener);
        rooms_.erase(me.room_key);
        out.closed = true;
    }
    return out;
}

// Changes no seat and adds no member: the decision is only a preview, and the guest's own JOIN is
// decided afresh, so the place may be gone by then.
RoomTable::Outcome RoomTable::guest_open(std::uint64_t id, std::string_view who,
                                         const std::string& token, std::string_view key,
                                         Clock::time_point now, const LastHeard& last_heard) {
    Outcome out;
    auto refuse = [&](Drop why, std::string reason) {
        out.actions.push_back({Kind::Refuse, id, why, std::move(reason), {}});
        return std::move(out);
    };
    const std::uint64_t room_key = limits_.room_of(token);
    // A room opened on another loop since the head was read is not here yet: the page asks
    // again in a few seconds, and its next head goes to that loop. An unknown token is a guess.
    const auto it = room_key != 0 ? rooms_.find(room_key) : rooms_.end();
    if (it == rooms_.end()) return refuse(Drop::NoGuestRoom, "no room for that guest link");
    Room& room = it->second;
    out.room_key = room_key;
    out.room_id = room.id;
    out.role = ROLE_REMOTO;
    const RoomCode code = unpack_room(room_key);
    // The key is checked before the seat, so a wrong key is not told whether the REMOTO place is
    // taken.
    if (!tokens_equal(key, guest_key(s_.listen_key, code)))
        return refuse(Drop::BadGuestKey, "guest key refused for " + label_of(room));
    if (const std::uint64_t holder = room.seats.seat(ROLE_REMOTO).id; holder != 0)
        room.seats.heard(ROLE_REMOTO, last_heard(holder));
    const auto d = room.seats.decide_join(ROLE_REMOTO, id, now, s_.rules);
    if (d.verdict == RoomSeats::JoinDecision::Verdict::RefuseLive)
        return refuse(Drop::RoleTaken,
                      "guest refused: " + label_of(room) + " already has a live REMOTO");
    std::string room_text(code.begin(), code.end());
    // Strips the padding: a code of "AB12" followed by spaces goes out as "AB12". The empty test
    // keeps back() off an empty string when the code is all spaces.
    while (!room_text.empty() && room_text.back() == ' ')
        room_text.pop_back();
    out.actions.push_back({Kind::Log,
                           0,
                           Drop::Count,
                           std::string(who) + " opened the guest link of " + label_of(room),
                           {}});
    out.actions.push_back({Kind::GuestOpen, id, Drop::Count, std::move(room_text), {}});
    return out;
}

RoomTable::End RoomTable::find_end(std::uint64_t room_key, std::uint8_t role) const {
    const auto it = rooms_.find(room_key);
    // An unlisted room gives the same zeros as one that does not exist.
    if (it == rooms_.end() || !listed(room_key)) return {};
    return {it->second.seats.seat(role).id, it->second.id};
}

std::string RoomTable::label(std::uint64_t room_key) const {
    const auto it = rooms_.find(room_key);
    return it == rooms_.end() ? std::string("room ?") : label_of(it->second);
}

}  // namespace vn
