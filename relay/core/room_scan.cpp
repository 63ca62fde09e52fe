// Rooms opened that nobody else joined, per address.
#include "relay/core/room_scan.h"

#include <algorithm>
#include <iterator>

namespace vn {

namespace {
// Rooms remembered for one address whatever the settings: free ones, and those paired for now.
constexpr std::size_t kMaxRooms = 1024;
}  // namespace

std::size_t RoomScan::tidy(Entry& e, Clock::time_point now) const {
    std::erase_if(e.rooms, [&](const Room& r) {
        return r.paired ? now - r.paired_at >= s_.paired_enough : now - r.seen >= s_.memory;
    });
    return static_cast<std::size_t>(
        std::count_if(e.rooms.begin(), e.rooms.end(), [](const Room& r) { return !r.paired; }));
}

void RoomScan::prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        tidy(it->second, now);
        it = it->second.rooms.empty() ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() < s_.max_tracked) return;
    // A flood from more addresses than that: only rooms still paired are kept in mind, and the
    // relay holds few enough of those.
    std::erase_if(entries_, [](const auto& kv) {
        return std::none_of(kv.second.rooms.begin(), kv.second.rooms.end(),
                            [](const Room& r) { return r.paired; });
    });
}

RoomScan::Opening RoomScan::opened(const std::string& address, std::uint64_t room,
                                   Clock::time_point now, GuessBudget& budget,
                                   std::string& report) {
    report.clear();
    Opening o;
    if (s_.free_rooms == 0) return o;
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= s_.max_tracked) prune(now);
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    const std::size_t counted = tidy(e, now);
    const auto known =
        std::find_if(e.rooms.begin(), e.rooms.end(), [&](const Room& r) { return r.key == room; });
    if (known != e.rooms.end()) {
        // Opened again (an end reconnecting): the same room is no new code.
        known->seen = now;
        known->paired = false;
        return o;
    }
    if (counted < s_.free_rooms && e.rooms.size() < kMaxRooms) {
        e.rooms.push_back(Room{room, now, {}, false});
        return o;
    }
    // Not remembered: each opening past the free ones is charged, the same room again too.
    o.charged = true;
    o.verdict = budget.fail(address, now, report);
    return o;
}

void RoomScan::paired(const std::string& opener, std::uint64_t room, Clock::time_point now) {
    const auto it = entries_.find(opener);
    if (it == entries_.end()) return;
    for (Room& r : it->second.rooms)
        if (r.key == room && !r.paired) {
            r.paired = true;
            r.paired_at = now;
        }
}

void RoomScan::unpaired(const std::string& opener, std::uint64_t room, Clock::time_point now) {
    const auto it = entries_.find(opener);
    if (it == entries_.end()) return;
    auto& rooms = it->second.rooms;
    for (auto r = rooms.begin(); r != rooms.end(); ++r) {
        if (r->key != room || !r->paired) continue;
        if (now - r->paired_at >= s_.paired_enough) {
            rooms.erase(r);
        } else {
            r->paired = false;
            r->seen = now;
        }
        break;
    }
    if (rooms.empty()) entries_.erase(it);
}

std::size_t RoomScan::lonely(const std::string& address, Clock::time_point now) {
    const auto it = entries_.find(address);
    return it == entries_.end() ? 0 : tidy(it->second, now);
}

}  // namespace vn
