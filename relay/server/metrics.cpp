/*
 * Writes the relay's counters as a page in the Prometheus text format. Metrics::text adds up the
 * counters of the loops, takes the relay-wide values from the gauges, and appends one metric
 * family after another to a single string. Families with one series go through metric; those split
 * by reason or status write their header once and then a line per label value. Nothing is stored
 * or reset here, so two pages can be compared to get a rate.
 */
#include "relay/server/metrics.h"

namespace vn {

namespace {

// `labels`: "" or `node="NAME"`, put on every series.
void metric(std::string& out, const std::string& labels, const char* name, const char* type,
            const char* help, std::uint64_t value) {
    // For "rooms" with the value 3 and the label node="a", the sample line reads:
    // velmora_relay_rooms{node="a"} 3. Without labels the braces are left out.
    out += "# HELP velmora_relay_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE velmora_relay_";
    out += name;
    out += ' ';
    out += type;
    out += "\nvelmora_relay_";
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

std::string Metrics::text(const std::vector<const LoopCounters*>& loops, const Gauges& gauges,
                          const std::string& node_name) {
    // Every loop's own counters, summed: each is written by its loop alone.
    auto sum = [&loops](auto field) {
        std::uint64_t n = 0;
        for (const LoopCounters* l : loops)
            n += field(*l).load(std::memory_order_relaxed);
        return n;
    };
    std::string out;
    out.reserve(4096);
    // The node's name is checked at start, so it needs no escaping here.
    const std::string node = node_name.empty() ? "" : "node=\"" + node_name + "\"";
    // The form for series that have a label of their own: node="a" becomes node="a", with the
    // comma, ready for reason= or code= to follow. It stays empty without a node name, so no stray
    // comma appears.
    const std::string node_ = node.empty() ? "" : node + ",";
    metric(out, node, "connections", "gauge", "Relay connections open.", gauges.connections);
    metric(out, node, "rooms", "gauge", "Rooms open.",
           sum([](const LoopCounters& c) -> const auto& { return c.rooms; }));
    metric(out, node, "rooms_paired", "gauge", "Rooms with both ends in.",
           sum([](const LoopCounters& c) -> const auto& { return c.paired; }));
    metric(out, node, "packets_received_total", "counter", "Packets received from ends.",
           sum([](const LoopCounters& c) -> const auto& { return c.packets_received; }));
    metric(out, node, "packets_forwarded_total", "counter", "Packets forwarded to the other end.",
           sum([](const LoopCounters& c) -> const auto& { return c.packets_forwarded; }));
    metric(out, node, "bytes_forwarded_total", "counter",
           "Bytes forwarded to the other end, length prefixes included.",
           sum([](const LoopCounters& c) -> const auto& { return c.bytes_forwarded; }));
    metric(out, node, "audio_dropped_total", "counter",
           "AUDIO packets dropped for a receiving end that was behind: its queue full or the "
           "AUDIO too old.",
           sum([](const LoopCounters& c) -> const auto& { return c.audio_dropped; }));
    metric(out, node, "audio_expired_total", "counter",
           "Of those, AUDIO packets dropped because they had waited longer than --max-audio-age.",
           sum([](const LoopCounters& c) -> const auto& { return c.audio_expired; }));
    metric(out, node, "reports_sent_total", "counter",
           "REPORTs the relay sent to a sender whose AUDIO it dropped.",
           sum([](const LoopCounters& c) -> const auto& { return c.reports_sent; }));
    // Written by hand, since metric would repeat the HELP and TYPE lines for each reason, and the
    // format allows them once per family.
    out +=
        "# HELP velmora_relay_drops_total Connections closed or refused by the relay, by "
        "reason.\n# TYPE velmora_relay_drops_total counter\n";
    // Relies on Drop::Count coming last and the reasons being numbered from 0. Reasons still at
    // zero are printed too, so their series exist before the first drop.
    for (int i = 0; i < static_cast<int>(Drop::Count); ++i) {
        out += "velmora_relay_drops_total{" + node_ + "reason=\"";
        out += drop_name(static_cast<Drop>(i));
        out +=
            "\"} " +
            std::to_string(sum([i](const LoopCounters& c) -> const auto& { return c.drops[i]; })) +
            "\n";
    }
    // Slow listeners are counted for the whole relay and not in the loops' drops, so this reason
    // is added by hand. It has to stay next to the loop above, as the lines of a family belong
    // together.
    out += "velmora_relay_drops_total{" + node_ + "reason=\"slow_listener\"} " +
           std::to_string(gauges.listeners_dropped) + "\n";
    metric(out, node, "listeners", "gauge", "HTTP listeners attached to an end.", gauges.listeners);
    metric(out, node, "listener_bytes_total", "counter", "Bytes sent to HTTP clients.",
           sum([](const LoopCounters& c) -> const auto& { return c.listener_bytes; }));
    out +=
        "# HELP velmora_relay_http_responses_total HTTP requests answered, by status.\n"
        "# TYPE velmora_relay_http_responses_total counter\n";
    std::vector<std::pair<int, std::uint64_t>> answers;
    // Index i stands for status i + 100, so the 500 entries cover 100 to 599, and a 404 is found
    // at index 304. Statuses never answered are left out, unlike the drop reasons, to keep the
    // page short.
    for (int i = 0; i < 500; ++i)
        if (const auto n =
                sum([i](const LoopCounters& c) -> const auto& { return c.http_answers[i]; }))
            answers.emplace_back(i + 100, n);
    // The statuses were collected in rising order, so the lines come out sorted by code.
    for (const auto& [code, n] : answers)
        out += "velmora_relay_http_responses_total{" + node_ + "code=\"" + std::to_string(code) +
               "\"} " + std::to_string(n) + "\n";
    return out;
}

}  // namespace vn
