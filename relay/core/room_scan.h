// Scanning room codes by JOIN: a JOIN into an empty room opens it, which is no failed guess,
// yet tells the scanner the code is free. A station opens a few rooms and the same ones again
// as it reconnects; a scan opens ever new ones that nobody else joins. So an address may hold a
// few dozen distinct rooms nobody joined in memory for free; each further one spends its
// guessing budget like a failed guess, which slows it and then refuses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/core/guess_budget.h"

namespace vn {

class RoomScan {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // Distinct rooms nobody else joined, per address, opened for free (0 = never charged).
        std::size_t free_rooms = 32;
        // How long such a room is remembered after it was last opened or left unpaired.
        std::chrono::milliseconds memory{600000};
        // A room paired this long was no scan: it is forgotten. A pairing cut short, as a scan
        // with a second connection makes, leaves the room counted.
        std::chrono::milliseconds paired_enough{60000};
        std::size_t max_tracked = 65536;  // addresses
    };

    struct Opening {
        bool charged = false;  // counted as a failed guess
        // The budget's verdict on it: Answer (open the room) when not charged.
        GuessBudget::Verdict verdict = GuessBudget::Verdict::Answer;
    };

    explicit RoomScan(Settings s) : s_(s) {}

    // A JOIN from `address` is about to open `room` (nobody is in it). When charged, one failed
    // guess is spent in `budget` and `report` gets its line, if any (see GuessBudget::fail).
    Opening opened(const std::string& address, std::uint64_t room, Clock::time_point now,
                   GuessBudget& budget, std::string& report);
    // The room `opener` opened has both its ends now; then no longer. Closing a room that is not
    // paired needs no call.
    void paired(const std::string& opener, std::uint64_t room, Clock::time_point now);
    void unpaired(const std::string& opener, std::uint64_t room, Clock::time_point now);

    // Rooms of `address` that count against its free ones now.
    std::size_t lonely(const std::string& address, Clock::time_point now);
    std::size_t tracked() const { return entries_.size(); }

  private:
    struct Room {
        std::uint64_t key = 0;
        Clock::time_point seen{};  // last opened, or left unpaired
        Clock::time_point paired_at{};
        bool paired = false;
    };
    struct Entry {
        std::vector<Room> rooms;
    };
    // Drops what no longer counts; returns how many of the rest do.
    std::size_t tidy(Entry& e, Clock::time_point now) const;
    void prune(Clock::time_point now);

    Settings s_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vn
