// The link's counters in words.
#include "console/link_figures.h"

#include "console/strings.h"

namespace vn {

// Turns the link's counters into text in two forms: translated phrases looked up through t(), and
// fixed English fields for a log line. linkCountersText is the top of the translated side: it
// passes the finished strings of farViewText and rateWhyText as values into its second phrase.
// farReportFields does not go through them and takes the reason's words from rate_why_name, so a
// change of wording on one side leaves the other as it was. The functions keep no state and only
// read what they are given.
QString rateWhyText(RateWhy why) {
    switch (why) {
        case RateWhy::Chosen:
            return t("why_chosen");
        case RateWhy::OwnSocket:
            return t("why_own_socket");
        case RateWhy::FarQueue:
            return t("why_far_queue");
        case RateWhy::RelayDropped:
            return t("why_relay_dropped");
        case RateWhy::Climbing:
            return t("why_climbing");
    }
    // Reached when why holds a value outside the cases above. The switch has no default, so a
    // compiler can warn when a new reason is added without its words.
    return t("why_chosen");
}

QString farViewText(bool reports, int arrivalKbps, int queueMs, bool rising) {
    // Without a report the two figures are not used, so a zero in them cannot pass for a
    // measurement.
    if (!reports) return t("far_none");
    return t(rising ? "far_rising" : "far_seen", {{"kbps", arrivalKbps}, {"ms", queueMs}});
}

QString linkCountersText(const LinkCounters& c) {
    // The delay is rounded by adding a half before the cast cuts the fraction: 12.4 gives 12, 12.5
    // gives 13.
    return t("counters_tip", {{"under", c.underruns},
                              {"conc", c.concealed},
                              {"late", c.late},
                              {"drop", c.dropped},
                              {"tx", c.tx_dropped},
                              {"rejoins", c.rejoins},
                              {"delay", static_cast<int>(c.delay_ms + 0.5f)},
                              {"ppm", c.correction_ppm},
                              {"kbps", c.send_bitrate_kbps}}) +
           t("far_tail",
             {{"far", farViewText(c.far_reports, c.far_arrival_kbps, c.far_queue_ms, c.far_queue)},
              {"why", rateWhyText(c.rate_why)},
              {"lost", c.far_lost},
              {"rdrop", c.relay_dropped},
              {"cuts", c.cuts},
              {"cutms", c.cut_ms}});
}

// The second chain of arg() calls belongs to its own literal, because a member call binds tighter
// than +. The text already in far is therefore not searched for markers again.
QString farReportFields(const LinkCounters& c) {
    // The dashes keep both fields in the line when no report came.
    QString far = QStringLiteral(", far arrival -, far queue -");
    if (c.far_reports)
        far = QStringLiteral(", far arrival %1 kbit/s, far queue %2 ms%3")
                  .arg(c.far_arrival_kbps)
                  .arg(c.far_queue_ms)
                  .arg(c.far_queue ? QStringLiteral(" rising") : QString());
    // The reason's words come last: they are the one field that is free text.
    return far + QStringLiteral(", far lost %1, relay dropped %2, cuts %3 (%4 ms), step: %5")
                     .arg(c.far_lost)
                     .arg(c.relay_dropped)
                     .arg(c.cuts)
                     .arg(c.cut_ms)
                     .arg(QString::fromUtf8(rate_why_name(c.rate_why)));
}

}  // namespace vn
