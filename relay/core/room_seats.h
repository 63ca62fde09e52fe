// The rules of a room, apart from any socket: who may take a role, when a quiet holder gives
// its place up, when two ends pair and what a leaving end takes with it. Each rule is a pure
// decision over the room's state and the time; the server applies what it decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "link/byte_order.h"
#include "link/protocol.h"

namespace vn {

// A room's code as the number the server's tables are keyed by (its first ROOM_CODE_LEN
// bytes, big-endian), and back.
inline std::uint64_t pack_room(std::span<const std::uint8_t> code) {
    return get_be(code.data(), ROOM_CODE_LEN);
}

inline RoomCode unpack_room(std::uint64_t key) {
    RoomCode room{};
    for (std::size_t i = ROOM_CODE_LEN; i-- > 0;) {
        room[i] = static_cast<std::uint8_t>(key & 0xff);
        key >>= 8;
    }
    return room;
}

class RoomSeats {
  public:
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;

    struct Rules {
        // A holder heard within this bound is alive and keeps its role.
        ms quiet_paired{3000};
        ms quiet_alone{10000};
    };

    // One end in the room. `id` 0 means the seat is empty.
    struct Seat {
        std::uint64_t id = 0;
        Clock::time_point heard{};      // last time anything came from it
        Clock::time_point paired_at{};  // when it last found a peer
    };

    struct JoinDecision {
        enum class Verdict { Admit, RefuseLive };
        Verdict verdict = Verdict::Admit;
        std::uint64_t holder = 0;  // the live holder refused for, or the quiet one replaced
        bool replaces = false;
        ms quiet{0};               // how long the holder has been silent
        std::uint64_t pair_with = 0;  // the other end, when the newcomer completes the room
    };

    struct LeaveDecision {
        bool held = false;            // the end still held its seat (not replaced meanwhile)
        std::uint64_t unpair = 0;     // the peer that is alone from now on
        bool room_empty = false;      // nobody is left: the room closes
    };

    const Seat& seat(std::uint8_t role) const { return seats_[role & 1]; }
    bool paired() const { return seats_[0].id != 0 && seats_[1].id != 0; }
    bool empty() const { return seats_[0].id == 0 && seats_[1].id == 0; }

    // What a JOIN for `role` (0 or 1) by `id` at `now` leads to.
    JoinDecision decide_join(std::uint8_t role, std::uint64_t id, Clock::time_point now,
                             const Rules& rules) const;
    // Takes the seat as decided: a replaced holder is out, a pair is made at `now`.
    void apply_join(std::uint8_t role, std::uint64_t id, Clock::time_point now,
                    const JoinDecision& d);

    LeaveDecision decide_leave(std::uint8_t role, std::uint64_t id) const;
    void apply_leave(std::uint8_t role, const LeaveDecision& d);

    // The seat holder of `role` was heard at `when` (its connection keeps the time; the server
    // copies it in before deciding).
    void heard(std::uint8_t role, Clock::time_point when) { seats_[role & 1].heard = when; }

  private:
    Seat seats_[2];
};

// Whether a JOIN that opens a new room may do so.
struct RoomOpening {
    enum class Verdict { Open, NotListed, RoomLimit, AddressLimit };
    static Verdict decide(bool listed, std::size_t rooms_open, std::size_t max_rooms,
                          std::size_t opened_by_address, std::size_t max_rooms_per_ip);
};

// The event loop, of `loops`, that holds the room with this key. Codes are typed by people and
// share prefixes: every bit is mixed in before the remainder is taken.
std::size_t room_loop(std::uint64_t room_key, std::size_t loops);

}  // namespace vn
