// TLS handshakes cost the relay far more than they cost whoever starts them: each address may
// start a burst of them at once and then a steady few a second, asked before each handshake.
// Addresses with their whole burst back are forgotten, and only so many are kept in mind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace vn {

class HandshakeRate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t burst = 128;                // handshakes at once (0 = no limit)
        std::chrono::milliseconds refill{100};  // one more earned back per this
        std::size_t max_tracked = 65536;        // addresses
    };

    explicit HandshakeRate(Settings s) : s_(s) {}

    // Whether `address` may start a handshake now; one is counted when it may.
    bool allow(const std::string& address, Clock::time_point now);

    std::size_t tracked() const { return entries_.size(); }

  private:
    struct Entry {
        double tokens = 0;
        Clock::time_point updated{};
    };
    void refill(Entry& e, Clock::time_point now) const;
    void prune(Clock::time_point now);

    Settings s_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vn
