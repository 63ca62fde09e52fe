#include "relay/core/room_seats.h"

#include <algorithm>

namespace vn {

RoomSeats::JoinDecision RoomSeats::decide_join(std::uint8_t role, std::uint64_t id,
                                               Clock::time_point now, const Rules& rules) const {
    JoinDecision d;
    const Seat& mine = seats_[role & 1];
    const Seat& other = seats_[(role & 1) ^ 1];
    if (mine.id != 0 && mine.id != id) {
        // A live end is never knocked off: a second studio on the same code, or a mistyped
        // room, must not cut a broadcast. One gone quiet (crashed, lost its network) gives its
        // place up, so that a restarted end gets back in at once. Pairing counts as being heard:
        // a new peer has not had time to send anything yet.
        d.holder = mine.id;
        const auto since = std::max(mine.heard, mine.paired_at);
        d.quiet = std::max(ms(0), std::chrono::duration_cast<ms>(now - since));
        const ms bound = other.id != 0 ? rules.quiet_paired : rules.quiet_alone;
        if (d.quiet < bound) {
            d.verdict = JoinDecision::Verdict::RefuseLive;
            return d;
        }
        d.replaces = true;
    }
    d.pair_with = other.id;
    return d;
}

void RoomSeats::apply_join(std::uint8_t role, std::uint64_t id, Clock::time_point now,
                           const JoinDecision& d) {
    if (d.verdict != JoinDecision::Verdict::Admit) return;
    Seat& mine = seats_[role & 1];
    mine = Seat{id, now, {}};
    if (d.pair_with != 0) {
        mine.paired_at = now;
        seats_[(role & 1) ^ 1].paired_at = now;
    }
}

RoomSeats::LeaveDecision RoomSeats::decide_leave(std::uint8_t role, std::uint64_t id) const {
    LeaveDecision d;
    const Seat& mine = seats_[role & 1];
    const Seat& other = seats_[(role & 1) ^ 1];
    d.held = id != 0 && mine.id == id;
    if (!d.held) return d;
    d.unpair = other.id;
    d.room_empty = other.id == 0;
    return d;
}

void RoomSeats::apply_leave(std::uint8_t role, const LeaveDecision& d) {
    if (d.held) seats_[role & 1] = Seat{};
}

RoomOpening::Verdict RoomOpening::decide(bool listed, std::size_t rooms_open,
                                         std::size_t max_rooms, std::size_t opened_by_address,
                                         std::size_t max_rooms_per_ip) {
    if (!listed) return Verdict::NotListed;
    if (rooms_open >= max_rooms) return Verdict::RoomLimit;
    if (max_rooms_per_ip != 0 && opened_by_address >= max_rooms_per_ip)
        return Verdict::AddressLimit;
    return Verdict::Open;
}

std::size_t room_loop(std::uint64_t room_key, std::size_t loops) {
    if (loops <= 1) return 0;
    std::uint64_t h = room_key + 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h % loops);
}

}  // namespace vn
