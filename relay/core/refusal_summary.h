// Refusals in the log without flooding it: a scanner or a flood is refused thousands of times
// a second. Of each kind of refusal the first line goes through; the rest are summed into the
// next line of that kind a minute on ("N more such refusals since the last line"), or into a
// line of their own when asked for with flush().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn {

class RefusalSummary {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Kind {
        ConnectionLimit,  // the relay is full
        PerAddressLimit,  // one address holds its share of connections
        UnjoinedLimit,    // one address holds its share of connections not joined yet
        Evicted,          // an unjoined connection closed to make room
        Guessing,         // an address refused for guessing
        RoomScan,         // rooms opened that nobody else joins
        BadProxyHeader,
        HandshakeRate,  // TLS handshakes from one address
        Count
    };

    explicit RefusalSummary(std::chrono::milliseconds interval = std::chrono::minutes(1))
        : interval_(interval) {}

    // One refusal of `kind`, said by `line`. Returns the line to log now, with what was summed
    // since the last one of its kind, or an empty string when this one is summed instead.
    std::string refused(Kind kind, std::string_view line, Clock::time_point now);
    // One line for each kind with refusals summed and not told for a whole interval: a flood
    // that stops is still told. Meant for a timer about once an interval.
    std::vector<std::string> flush(Clock::time_point now);

    // Refusals of `kind` summed and not told yet.
    std::uint64_t pending(Kind kind) const { return kinds_[static_cast<int>(kind)].unlogged; }
    static const char* name(Kind kind);

  private:
    struct State {
        bool logged = false;
        Clock::time_point last{};
        std::uint64_t unlogged = 0;
    };
    std::string every() const;

    std::chrono::milliseconds interval_;
    std::array<State, static_cast<int>(Kind::Count)> kinds_{};
};

}  // namespace vn
