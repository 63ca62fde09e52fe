// Slots of the relay's connections.
#include "relay/core/connection_slots.h"

namespace vn {

// Decides whether a new connection gets a slot, and keeps the counts that decision rests on. Three
// tables move together: slots by id, the connections not joined yet in order of opening, and
// totals per address. A connection enters all three in open, leaves the waiting set in joined, and
// gives up the rest through release, whether it was closed or evicted. The address limits refuse
// at the limit itself: with 256 allowed and 256 held, the next one is turned away.
ConnectionSlots::Decision ConnectionSlots::open(std::uint64_t id, const std::string& address,
                                                Clock::time_point now) {
    Decision d;
    const auto h = by_address_.find(address);
    const Held held = h == by_address_.end() ? Held{} : h->second;
    // An address's own limits come first: one at its cap takes nobody else's slot.
    if (s_.max_per_ip != 0 && held.total >= s_.max_per_ip) {
        d.verdict = Verdict::RefusePerAddress;
        return d;
    }
    if (s_.max_unjoined_per_ip != 0 && held.unjoined >= s_.max_unjoined_per_ip) {
        d.verdict = Verdict::RefuseUnjoined;
        return d;
    }
    if (slots_.size() >= s_.max_connections) {
        // The oldest is the likeliest to be a half-open that will never join; a young one may
        // be an end in the middle of its handshake.
        const auto oldest = waiting_.begin();
        // With evict_after at 2000 ms, an oldest of 1999 ms means refusal and one of 2000 ms gives
        // way. If every slot has joined, nobody can be evicted.
        if (oldest == waiting_.end() || now - oldest->first < s_.evict_after) {
            d.verdict = Verdict::RefuseFull;
            return d;
        }
        const auto victim = slots_.find(oldest->second);
        d.verdict = Verdict::AdmitEvicting;
        // Copied out before release, which erases the slot these values are read from.
        d.evicted = victim->first;
        d.evicted_address = victim->second.address;
        d.evicted_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->first);
        release(victim);
    }
    slots_.emplace(id, Slot{address, now, false});
    waiting_.emplace(now, id);
    // Looked up afresh: release may have erased this very address's entry, if the victim was its
    // last connection.
    Held& mine = by_address_[address];
    ++mine.total;
    ++mine.unjoined;
    return d;
}

bool ConnectionSlots::joined(std::uint64_t id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    // A repeated call must not lower the unjoined count twice.
    if (it->second.joined) return true;
    it->second.joined = true;
    waiting_.erase({it->second.opened, id});
    --by_address_[it->second.address].unjoined;
    return true;
}

// An id already evicted is not found here, so closing it afterwards changes no count.
void ConnectionSlots::closed(std::uint64_t id) {
    const auto it = slots_.find(id);
    if (it != slots_.end()) release(it);
}

void ConnectionSlots::rename(std::uint64_t from, std::uint64_t to) {
    auto node = slots_.extract(from);
    if (node.empty() || slots_.contains(to)) {
        // The new id is taken: the extracted slot goes back under its old one, and nothing has
        // changed.
        if (!node.empty()) slots_.insert(std::move(node));
        return;
    }
    if (!node.mapped().joined) {
        // The waiting set's entries contain the id, so a stale one would later lead an eviction to
        // a slot that no longer exists.
        waiting_.erase({node.mapped().opened, from});
        waiting_.emplace(node.mapped().opened, to);
    }
    node.key() = to;
    slots_.insert(std::move(node));
}

void ConnectionSlots::release(std::unordered_map<std::uint64_t, Slot>::iterator it) {
    const auto h = by_address_.find(it->second.address);
    --h->second.total;
    if (!it->second.joined) {
        waiting_.erase({it->second.opened, it->first});
        --h->second.unjoined;
    }
    // Addresses without connections are not kept, so the table grows only with the open slots.
    if (h->second.total == 0) by_address_.erase(h);
    // Last, because the steps above still read through the iterator.
    slots_.erase(it);
}

std::size_t ConnectionSlots::held_by(const std::string& address) const {
    const auto h = by_address_.find(address);
    return h == by_address_.end() ? 0 : h->second.total;
}

std::size_t ConnectionSlots::unjoined_by(const std::string& address) const {
    const auto h = by_address_.find(address);
    return h == by_address_.end() ? 0 : h->second.unjoined;
}

std::string ConnectionSlots::describe(const Decision& d) const {
    switch (d.verdict) {
        case Verdict::Admit:
            return "admitted";
        case Verdict::AdmitEvicting:
            return "connection limit (" + std::to_string(s_.max_connections) +
                   ") reached; closing #" + std::to_string(d.evicted) + " from " +
                   d.evicted_address + ", not joined after " +
                   std::to_string(d.evicted_age.count()) + " ms, to make room";
        case Verdict::RefuseFull:
            return "connection limit (" + std::to_string(s_.max_connections) +
                   ") reached, none waiting long enough to make room";
        case Verdict::RefusePerAddress:
            return "limit of " + std::to_string(s_.max_per_ip) +
                   " connections per address reached";
        case Verdict::RefuseUnjoined:
            return "limit of " + std::to_string(s_.max_unjoined_per_ip) +
                   " connections per address not joined yet reached";
    }
    return {};
}

}  // namespace vn
