/*
 * Keeps the counts of open rooms and the map from listen token to room key behind one mutex. A
 * successful open() checks the limits and takes the place in the same locked step, so two threads
 * cannot both get the last one. close() undoes that and relies on being given the token open()
 * returned and the same address, once per opened room.
 */
#include "relay/core/room_limits.h"

#include "relay/core/listen_token.h"

namespace vn {

RoomLimits::Opening RoomLimits::open(std::uint64_t key, const std::string& address, bool listed,
                                     std::string_view listen_key) {
    Opening o;
    std::lock_guard lock(mu_);
    const auto by = rooms_by_address_.find(address);
    // Looked up without inserting, so a refused address leaves no entry behind.
    o.opened_by_address = by == rooms_by_address_.end() ? 0 : by->second;
    o.verdict =
        RoomOpening::decide(listed, rooms_, s_.max_rooms, o.opened_by_address, s_.max_rooms_per_ip);
    if (o.verdict != RoomOpening::Verdict::Open) return o;
    ++rooms_by_address_[address];
    ++rooms_;
    o.room_id = next_room_id_++;
    o.token = listen_token(listen_key, unpack_room(key));
    rooms_by_token_[o.token] = key;
    return o;
}

void RoomLimits::close(const std::string& token, const std::string& opener) {
    std::lock_guard lock(mu_);
    rooms_by_token_.erase(token);
    // An address leaves the map with its last room, which keeps idle addresses from piling up.
    if (const auto o = rooms_by_address_.find(opener);
        o != rooms_by_address_.end() && --o->second == 0)
        rooms_by_address_.erase(o);
    --rooms_;
}

std::uint64_t RoomLimits::room_of(const std::string& token) const {
    std::lock_guard lock(mu_);
    const auto t = rooms_by_token_.find(token);
    return t == rooms_by_token_.end() ? 0 : t->second;
}

std::size_t RoomLimits::rooms() const {
    std::lock_guard lock(mu_);
    return rooms_;
}

std::size_t RoomLimits::rooms_of(const std::string& address) const {
    std::lock_guard lock(mu_);
    const auto by = rooms_by_address_.find(address);
    return by == rooms_by_address_.end() ? 0 : by->second;
}

}  // namespace vn
