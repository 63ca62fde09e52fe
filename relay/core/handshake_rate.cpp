// Handshakes started per address.
#include "relay/core/handshake_rate.h"

#include <algorithm>
#include <iterator>

namespace vn {

void HandshakeRate::refill(Entry& e, Clock::time_point now) const {
    if (now <= e.updated) return;
    const double earned = std::chrono::duration<double>(now - e.updated) /
                          std::chrono::duration<double>(s_.refill);
    e.tokens = std::min(static_cast<double>(s_.burst), e.tokens + earned);
    e.updated = now;
}

void HandshakeRate::prune(Clock::time_point now) {
    const double whole = static_cast<double>(s_.burst);
    for (auto it = entries_.begin(); it != entries_.end();) {
        refill(it->second, now);
        it = it->second.tokens >= whole ? entries_.erase(it) : std::next(it);
    }
    // More addresses handshaking at once than that: forget those not held back, which lose
    // little (they had a handshake or more left).
    if (entries_.size() >= s_.max_tracked)
        std::erase_if(entries_, [](const auto& kv) { return kv.second.tokens >= 1; });
}

bool HandshakeRate::allow(const std::string& address, Clock::time_point now) {
    if (s_.burst == 0) return true;
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= s_.max_tracked) prune(now);
        // Every address in mind is held back: this one, new, is let through unrecorded rather
        // than the bound broken.
        if (entries_.size() >= s_.max_tracked) return true;
        it = entries_.emplace(address, Entry{static_cast<double>(s_.burst), now}).first;
    }
    Entry& e = it->second;
    refill(e, now);
    if (e.tokens < 1) return false;
    e.tokens -= 1;
    return true;
}

}  // namespace vn
