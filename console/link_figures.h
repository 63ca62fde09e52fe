// The link's counters in words: the far end's view of what we send, the reason of the last
// bit rate step, and the counters' text of the buffer readout's tooltip. The same figures as
// fields of the window-less report line.
#pragma once

#include <QString>

#include "link/audio_engine.h"

namespace vn {

// The reason of a bit rate step, in LANG.
QString rateWhyText(RateWhy why);
// "far end: arriving at 62 kbit/s, queue 380 ms", or a dash when no report came (an older
// peer or relay), in LANG.
QString farViewText(bool reports, int arrivalKbps, int queueMs, bool rising);
// Everything the buffer readout's tooltip says, in LANG.
QString linkCountersText(const LinkCounters& c);
// The far end's view and the step's reason as fields to append to the report line
// (English, like the rest of the log): ", far arrival 62 kbit/s, far queue 380 ms rising,
// far lost 12, relay dropped 30, cuts 2 (640 ms), step: the far end sees a queue".
QString farReportFields(const LinkCounters& c);

}  // namespace vn
