/*
 * Keeps a token balance per address that failures spend and time restores. A balance below zero
 * delays answers, and a debt of about a whole burst locks the address out. Balances are brought up
 * to date only when an entry is looked at, so no timer is needed.
 */
#include "relay/core/guess_budget.h"

#include <algorithm>

namespace vn {

void GuessBudget::refill(Entry& e, Clock::time_point now) const {
    // During a lockout `updated` lies in the future, so this also stops earning until it ends.
    if (now <= e.updated) return;
    // Fractions count: 1.5 s at a 3 s refill earns 0.5.
    const double earned =
        std::chrono::duration<double>(now - e.updated) / std::chrono::duration<double>(s_.refill);
    e.tokens = std::min(static_cast<double>(s_.burst), e.tokens + earned);
    e.updated = now;
}

void GuessBudget::prune(Clock::time_point now) {
    // Forget addresses that have their whole budget back; if that is not enough (a flood from
    // very many addresses), forget those not refused.
    for (auto it = entries_.begin(); it != entries_.end();) {
        refill(it->second, now);
        if (it->second.tokens >= static_cast<double>(s_.burst) && now >= it->second.locked_until)
            it = entries_.erase(it);
        else
            ++it;
    }
    if (entries_.size() >= s_.max_tracked)
        std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.locked_until; });
}

GuessBudget::Verdict GuessBudget::fail(const std::string& address, Clock::time_point now,
                                       std::string& report) {
    report.clear();
    if (s_.burst == 0) return Verdict::Answer;
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= s_.max_tracked) prune(now);
        it = entries_.emplace(address, Entry{static_cast<double>(s_.burst), now, {}, 0, false})
                 .first;
    }
    Entry& e = it->second;
    refill(e, now);
    if (now < e.locked_until) {
        ++e.held;
        return Verdict::Refuse;
    }
    // With a burst of 20 and no time passing, failures 1 to 20 leave 19 down to 0 and are
    // answered, 21 to 39 are delayed, and the 40th reaches -20 and locks.
    e.tokens -= 1;
    if (e.tokens >= 0) {
        // Only a balance back at half the burst rearms the slowing report, so an address hovering
        // around zero is not logged repeatedly.
        if (e.tokens >= static_cast<double>(s_.burst) / 2) e.slowed = false;
        return Verdict::Answer;
    }
    ++e.held;
    // Half a unit of slack: what trickles back between two attempts must not postpone it.
    if (e.tokens <= 0.5 - static_cast<double>(s_.burst)) {
        e.locked_until = now + s_.lockout;
        // Nothing is earned back while refused.
        e.tokens = 0;
        // Earning resumes from zero when the lockout ends, so a failure right then is delayed
        // again.
        e.updated = e.locked_until;
        report = address + ": too many failed JOINs or unknown listening URLs (" +
                 std::to_string(e.held) + " slowed); refusing it for " +
                 std::to_string(s_.lockout.count() / 1000) + " s";
        e.held = 0;
        e.slowed = true;
        return Verdict::Refuse;
    }
    if (!e.slowed) {
        e.slowed = true;
        report = address + ": too many failed JOINs or unknown listening URLs; slowing its answers";
    }
    return Verdict::Delay;
}

bool GuessBudget::slowed(const std::string& address, Clock::time_point now) {
    const auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    refill(it->second, now);
    // The balance is zero during a lockout, hence the second test.
    return it->second.tokens < 0 || now < it->second.locked_until;
}

bool GuessBudget::refused(const std::string& address, Clock::time_point now) {
    const auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    if (now < it->second.locked_until) {
        ++it->second.held;
        return true;
    }
    return false;
}

}  // namespace vn
