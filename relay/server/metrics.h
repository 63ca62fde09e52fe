// The relay's figures: each event loop's counters, and the page /metrics shows of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/core/drop.h"

namespace vn {

// Counters of one loop: written by its thread alone, read by /metrics and stats() on any.
// A loop's own line keeps the forwarding path free of writes other loops contend for.
struct alignas(64) LoopCounters {
    std::atomic<std::uint64_t> rooms{0}, paired{0}, packets_received{0}, packets_forwarded{0},
        bytes_forwarded{0}, audio_dropped{0}, audio_expired{0}, reports_sent{0},
        queue_high_water{0}, listener_bytes{0};
    std::atomic<std::uint64_t> drops[static_cast<int>(Drop::Count)] = {};
    // HTTP answers by status, 100 to 599.
    std::atomic<std::uint64_t> http_answers[500] = {};
    void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

class Metrics {
  public:
    struct Gauges {
        std::uint64_t connections = 0;        // relay connections open
        std::uint64_t listeners = 0;          // HTTP listeners attached to an end
        std::uint64_t listeners_dropped = 0;  // for falling too far behind
    };

    // Every loop's counters summed, and the gauges, as Prometheus text; `node` labels every
    // series when it is not empty.
    static std::string text(const std::vector<const LoopCounters*>& loops, const Gauges& gauges,
                            const std::string& node);
};

}  // namespace vn
