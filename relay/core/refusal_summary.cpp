// Refusals summed up per kind.
#include "relay/core/refusal_summary.h"

namespace vn {

namespace {
// `what` is a singular noun that takes a plain s: 1 gives "1 more refusal", 3 gives "3 more
// refusals".
std::string count_of(std::uint64_t n, const char* what) {
    return std::to_string(n) + " more " + what + (n == 1 ? "" : "s");
}
}  // namespace

const char* RefusalSummary::name(Kind kind) {
    switch (kind) {
        case Kind::ConnectionLimit:
            return "connection limit";
        case Kind::PerAddressLimit:
            return "connections per address";
        case Kind::UnjoinedLimit:
            return "connections per address not joined yet";
        case Kind::Evicted:
            return "unjoined connections closed to make room";
        case Kind::Guessing:
            return "addresses refused for guessing";
        case Kind::RoomScan:
            return "rooms opened that nobody joined";
        case Kind::BadProxyHeader:
            return "no valid PROXY header";
        case Kind::HandshakeRate:
            return "TLS handshakes per address";
        case Kind::Count:
            break;
    }
    return "?";
}

std::string RefusalSummary::every() const {
    if (interval_ == std::chrono::minutes(1)) return "once a minute";
    return "every " + std::to_string(interval_.count()) + " ms";
}

std::string RefusalSummary::refused(Kind kind, std::string_view line, Clock::time_point now) {
    State& s = kinds_[static_cast<int>(kind)];
    // `last` starts at the clock's epoch, which may lie less than an interval back, so `logged` is
    // what lets the first line through. A summed refusal leaves `last` alone, so a steady flood
    // still gets a line each interval.
    if (s.logged && now - s.last < interval_) {
        ++s.unlogged;
        return {};
    }
    std::string out(line);
    // With a one-minute interval, refusals at 0, 10, 20 and 70 s log the first with the notice,
    // sum two, and log the fourth with "2 more such refusals". After a quiet interval the line
    // goes out bare.
    if (s.unlogged > 0)
        out += "; " + count_of(s.unlogged, "such refusal") + " since the last line";
    else if (!s.logged)
        out += "; more such refusals are summed up " + every();
    s.logged = true;
    s.last = now;
    s.unlogged = 0;
    return out;
}

std::vector<std::string> RefusalSummary::flush(Clock::time_point now) {
    std::vector<std::string> out;
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
        State& s = kinds_[k];
        if (s.unlogged == 0 || now - s.last < interval_) continue;
        out.push_back(count_of(s.unlogged, "refusal") + " (" + name(static_cast<Kind>(k)) +
                      ") since the last line");
        // The summary counts as a line: a refusal within an interval after it is summed, not
        // logged.
        s.last = now;
        s.unlogged = 0;
    }
    return out;
}

}  // namespace vn
