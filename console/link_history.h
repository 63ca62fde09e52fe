// The last five minutes of the link, one sample a second, taken from the engine's counters
// on the GUI thread: the plot draws from here, and nothing on the audio path is touched.
#pragma once

#include <deque>

#include "link/audio_engine.h"

namespace vn {

struct LinkSample {
    double t = 0;          // seconds, on the caller's clock
    float fillMs = 0;      // audio held in the receive buffer
    float targetMs = 0;    // the playout target
    float delayMs = 0;     // capture-to-playout delay on this side
    int bitrateKbps = 0;   // what is being sent
    bool concealed = false;  // frames were covered since the previous sample
    bool dropped = false;    // frames were thrown away since the previous sample
    bool rejoined = false;   // the link was made again since the previous sample
    // The far end's view from its last report, when one came on this link.
    bool farReports = false;
    int farArrivalKbps = 0;
    int farQueueMs = 0;
    bool farRising = false;     // it sees the delay rising
    RateWhy rateWhy = RateWhy::Chosen;  // the reason of the last bit rate step
    bool steppedDown = false;   // the bit rate went down since the previous sample, for rateWhy
};

class LinkHistory {
  public:
    static constexpr double kSpanSeconds = 300;

    // A new sample; older than the span falls off. The first sample after clear() marks nothing.
    void add(double t, const LinkCounters& c);
    void clear();
    const std::deque<LinkSample>& samples() const { return m_samples; }

  private:
    std::deque<LinkSample> m_samples;
    LinkCounters m_last;
    bool m_haveLast = false;
};

}  // namespace vn
