// Slows down anyone guessing room codes or listening URLs: failed attempts from one address
// spend a budget that comes back slowly; past it answers are held back, and past twice the
// budget the address is refused for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vn {

class GuessBudget {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t burst = 20;                  // failures allowed at once (0 = no budget)
        std::chrono::milliseconds refill{3000};  // one failure earned back per this
        std::chrono::milliseconds delay{2000};   // how long an answer is held back past it
        std::chrono::milliseconds lockout{60000};
        // Addresses tracked at most; past it the oldest quiet ones are forgotten first.
        std::size_t max_tracked = 65536;
    };

    enum class Verdict { Answer, Delay, Refuse };

    explicit GuessBudget(Settings s) : s_(s) {}

    // Counts one failed attempt from `address`. When this attempt moves the address into the
    // slowed or refused state, `report` gets the one line to log about it (else it is cleared).
    Verdict fail(const std::string& address, Clock::time_point now, std::string& report);

    // Whether the address is past its budget now (slowed or refused).
    bool slowed(const std::string& address, Clock::time_point now);
    // Whether the address is refused now.
    bool refused(const std::string& address, Clock::time_point now);

    std::size_t tracked() const { return entries_.size(); }

  private:
    struct Entry {
        double tokens = 0;
        Clock::time_point updated{};
        Clock::time_point locked_until{};
        std::uint64_t held = 0;  // attempts slowed or refused in this episode
        bool slowed = false;
    };
    void refill(Entry& e, Clock::time_point now) const;
    void prune(Clock::time_point now);

    Settings s_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vn
