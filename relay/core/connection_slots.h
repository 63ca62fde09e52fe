// The relay's open connections, ends and HTTP alike, and who gets a slot when they run short.
// A connection that has not joined (no JOIN taken, no whole request head) is what a flood of
// idle or half-open connections is made of: such connections are capped lower per address, and
// when the relay is full the oldest of them makes room for a newcomer, so that a flood can
// neither fill the relay nor hold it full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vn {

class ConnectionSlots {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t max_connections = 4096;
        std::size_t max_per_ip = 256;           // 0 = no limit
        std::size_t max_unjoined_per_ip = 96;   // 0 = no limit
        // An unjoined connection younger than this is never evicted.
        std::chrono::milliseconds evict_after{2000};
    };

    enum class Verdict {
        Admit,
        AdmitEvicting,     // admitted in the place of `evicted`, which the caller closes
        RefuseFull,        // max_connections reached and nothing unjoined old enough to evict
        RefusePerAddress,  // max_per_ip reached
        RefuseUnjoined,    // max_unjoined_per_ip reached
    };

    struct Decision {
        Verdict verdict = Verdict::Admit;
        // AdmitEvicting: the connection to close, its address and how long it had been open.
        std::uint64_t evicted = 0;
        std::string evicted_address;
        std::chrono::milliseconds evicted_age{0};
        bool admitted() const { return verdict == Verdict::Admit || verdict == Verdict::AdmitEvicting; }
    };

    explicit ConnectionSlots(Settings s) : s_(s) {}

    // A new connection `id` (unique, never reused) from `address`. When admitted it holds a slot,
    // unjoined, until closed(); an evicted connection has lost its slot already.
    Decision open(std::uint64_t id, const std::string& address, Clock::time_point now);
    // The connection joined (an end whose JOIN is being taken: a refused JOIN closes it anyway;
    // an HTTP connection with its whole head): it is no longer evicted, nor counted as unjoined.
    // False when it holds no slot (evicted while its JOIN was on its way): it is to be closed,
    // not joined. Ids without a slot are otherwise ignored, here and below.
    bool joined(std::uint64_t id);
    void closed(std::uint64_t id);
    // The same connection goes on under another id (an HTTP connection that becomes a guest's
    // end), keeping its slot, its age and whether it joined.
    void rename(std::uint64_t from, std::uint64_t to);

    std::size_t total() const { return slots_.size(); }
    std::size_t unjoined() const { return waiting_.size(); }
    // Connections held by `address`, and of those not joined.
    std::size_t held_by(const std::string& address) const;
    std::size_t unjoined_by(const std::string& address) const;

    // Words for the log: what a refusal or an eviction ran into.
    std::string describe(const Decision& d) const;

  private:
    struct Slot {
        std::string address;
        Clock::time_point opened;
        bool joined = false;
    };
    struct Held {
        std::size_t total = 0, unjoined = 0;
    };
    void release(std::unordered_map<std::uint64_t, Slot>::iterator it);

    Settings s_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::unordered_map<std::string, Held> by_address_;
    // Unjoined connections, oldest first.
    std::set<std::pair<Clock::time_point, std::uint64_t>> waiting_;
};

}  // namespace vn
