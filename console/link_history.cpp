// Sampling the link's counters for the plot.
#include "console/link_history.h"

#include "link/audio_format.h"

namespace vn {

void LinkHistory::add(double t, const LinkCounters& c) {
    LinkSample s;
    s.t = t;
    s.fillMs = static_cast<float>(c.fill) * FRAME_MS;
    s.targetMs = c.target_ms;
    s.delayMs = c.delay_ms;
    s.bitrateKbps = c.send_bitrate_kbps;
    s.farReports = c.far_reports;
    s.farArrivalKbps = c.far_arrival_kbps;
    s.farQueueMs = c.far_queue_ms;
    s.farRising = c.far_queue;
    s.rateWhy = c.rate_why;
    if (m_haveLast) {
        // Counters only grow within one engine; a smaller value is a new start, not an event.
        s.concealed = c.concealed > m_last.concealed || c.underruns > m_last.underruns;
        s.dropped = c.dropped > m_last.dropped || c.late > m_last.late;
        s.rejoined = c.rejoins > m_last.rejoins;
        // Only a step with a cause is marked: a new link that starts lower is none.
        const bool held = c.rate_why == RateWhy::OwnSocket || c.rate_why == RateWhy::FarQueue ||
                          c.rate_why == RateWhy::RelayDropped;
        s.steppedDown = held && c.send_bitrate_kbps > 0 &&
                        c.send_bitrate_kbps < m_last.send_bitrate_kbps;
    }
    m_last = c;
    m_haveLast = true;
    m_samples.push_back(s);
    while (!m_samples.empty() && m_samples.front().t < t - kSpanSeconds)
        m_samples.pop_front();
}

void LinkHistory::clear() {
    m_samples.clear();
    m_haveLast = false;
}

}  // namespace vn
