// The rooms of one event loop and who sits in them, apart from any socket. Each operation
// (join, leave, forward, a listener's or a guest's look-up) changes the table and returns what
// the server must do about it: whom to send what, whom to close and why, which lines to log,
// which counters move. The server applies that, in order, and keeps no membership of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relay/core/drop.h"
#include "relay/core/room_limits.h"
#include "relay/core/room_seats.h"

namespace vn {

// An end's connection, as the server holds it: the table hands it back on the hot path so that
// forwarding needs no look-up beyond its own, and never looks inside it.
class EndConnection;

// "STUDIO" or "REMOTO", as the log names a role.
const char* role_name(std::uint8_t role);

class RoomTable {
  public:
    using Clock = std::chrono::steady_clock;
    // When the connection with this id was last heard from.
    using LastHeard = std::function<Clock::time_point(std::uint64_t id)>;

    struct Settings {
        RoomSeats::Rules rules;
        std::string listen_key;                           // of the listen tokens and guest keys
        std::unordered_set<std::uint64_t> allowed_rooms;  // empty: any room
    };

    // One thing the server does, in the order the outcome lists them.
    struct Action {
        enum class Kind {
            Log,        // `text` is a whole log line
            Refuse,     // `conn`'s JOIN failed for `text`: it spends the address's guessing
                        // budget, and `drop` is counted
            Close,      // `conn` is closed for `text`, and `drop` is counted
            JoinAck,    // to `conn`: JOIN_ACK with the listen token `text` and `guest_key`
            PeerReady,  // to `conn`: PEER_READY for the room
            GuestOpen,  // `conn`, a guest, may now join the room, whose code reads `text`
        };
        Kind kind = Kind::Log;
        std::uint64_t conn = 0;
        Drop drop = Drop::Count;
        std::string text;
        std::string guest_key;
    };

    struct Outcome {
        std::vector<Action> actions;
        std::uint64_t room_key = 0;  // the room it was about; 0 for none
        std::uint64_t room_id = 0;
        std::uint8_t role = 0;
        bool opened = false;  // the room opened: one more room on this loop
        bool closed = false;  // its last end left and it is gone: one fewer
        int paired = 0;       // +1: it has both ends again; -1: it lost one of them
        std::string opener;   // the address that opened the room, when `paired` moved
    };

    // A forwarded packet's way: a member's peer (0 and null while it is alone) and its room and
    // role.
    struct Route {
        bool member = false;
        std::uint64_t to = 0;
        EndConnection* to_end = nullptr;
        std::uint64_t room_key = 0;
        std::uint8_t role = 0;
    };

    // Who holds a role of a room, for a listener: holder 0 when nobody (or the room is not
    // there, or not in the rooms list, which must look the same).
    struct End {
        std::uint64_t holder = 0;
        std::uint64_t room_id = 0;
    };

    RoomTable(Settings s, RoomLimits& limits) : s_(std::move(s)), limits_(limits) {}
    RoomTable(const RoomTable&) = delete;
    RoomTable& operator=(const RoomTable&) = delete;

    // A JOIN `packet` (its type byte first) from connection `id` (`end`), which the log names
    // `who` and the limits count as `address`.
    Outcome join(std::uint64_t id, EndConnection* end, std::string_view who,
                 const std::string& address, std::span<const std::uint8_t> packet,
                 Clock::time_point now, const LastHeard& last_heard);
    // Connection `id` is gone (`left`: by its own doing) for `reason`. Nothing for one that
    // holds no seat.
    Outcome leave(std::uint64_t id, std::string_view who, std::string_view reason, bool left);
    // A guest's key, sent over the guest link whose URL holds `token`: whether it may take the
    // REMOTO place of that room (it joins with a JOIN of its own afterwards).
    Outcome guest_open(std::uint64_t id, std::string_view who, const std::string& token,
                       std::string_view key, Clock::time_point now, const LastHeard& last_heard);

    // The hot path: no allocation, one look-up.
    Route forward(std::uint64_t id) const {
        const auto m = members_.find(id);
        if (m == members_.end()) return {};
        const Member& me = m->second;
        const int peer = me.role ^ 1;
        return {true, me.room->seats.seat(peer).id, me.room->ends[peer], me.room_key, me.role};
    }

    bool joined(std::uint64_t id) const { return members_.contains(id); }
    bool has_room(std::uint64_t room_key) const { return rooms_.contains(room_key); }
    End find_end(std::uint64_t room_key, std::uint8_t role) const;
    // "room N" for the log (the code and the token are secrets), "room ?" when it is not here.
    std::string label(std::uint64_t room_key) const;
    std::size_t rooms() const { return rooms_.size(); }

  private:
    struct Room {
        RoomSeats seats;
        EndConnection* ends[2] = {nullptr, nullptr};  // in the seats
        std::uint64_t id = 0;
        std::string token;
        std::string opener;  // the address that opened it, for the limit per address
    };
    struct Member {
        std::uint64_t room_key = 0;
        std::uint8_t role = 0;
        Room* room = nullptr;  // a map's node: it stays put while the room is open
    };

    bool listed(std::uint64_t key) const {
        return s_.allowed_rooms.empty() || s_.allowed_rooms.contains(key);
    }
    static std::string label_of(const Room& room) { return "room " + std::to_string(room.id); }

    const Settings s_;
    RoomLimits& limits_;
    std::unordered_map<std::uint64_t, Room> rooms_;
    std::unordered_map<std::uint64_t, Member> members_;
};

}  // namespace vn
