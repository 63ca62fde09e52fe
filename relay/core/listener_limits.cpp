/*
 * Admits listeners against shared counts, with the check and the counting under one lock so that
 * two event loops cannot both take the last place. Each Listen::Ok needs one later stop_listening
 * with the same address; other results have counted nothing.
 */
#include "relay/core/listener_limits.h"

namespace vn {

ListenerLimits::Listen ListenerLimits::listen(const std::string& address, std::size_t in_room,
                                              bool head_only, bool unstreamable) {
    std::lock_guard lock(mu_);
    const auto by_address = listeners_by_address_.find(address);
    if (s_.max_listeners_per_ip != 0 && by_address != listeners_by_address_.end() &&
        by_address->second >= s_.max_listeners_per_ip)
        return Listen::AddressLimit;
    // Asked before the relay and room limits, so a HEAD is answered alike when those are full.
    if (head_only) return Listen::HeadOnly;
    if (listeners_ >= s_.max_listeners) return Listen::RelayLimit;
    if (in_room >= s_.max_listeners_per_room) return Listen::RoomLimit;
    if (unstreamable) return Listen::Unstreamable;
    ++listeners_by_address_[address];
    listeners_seen_.store(++listeners_, std::memory_order_relaxed);
    return Listen::Ok;
}

void ListenerLimits::stop_listening(const std::string& address) {
    std::lock_guard lock(mu_);
    listeners_seen_.store(--listeners_, std::memory_order_relaxed);
    const auto n = listeners_by_address_.find(address);
    // Dropping the entry at zero keeps the map to addresses that are listening now.
    if (n != listeners_by_address_.end() && --n->second == 0) listeners_by_address_.erase(n);
}

}  // namespace vn
