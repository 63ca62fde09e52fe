// Drawing of the link plot.
#include "console/link_plot.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>

#include "console/link_figures.h"
#include "console/strings.h"
#include "console/theme.h"

namespace vn {
namespace {

// The bit rate scale: at least this, in these steps, a tenth above the highest rate.
constexpr double kMinKbps = 64, kKbpsStep = 32, kKbpsHeadroom = 1.1;
constexpr const char* kGrid = "#21262d";
// The tooltip names the sample nearest the pointer, when one lies this close (pixels).
constexpr qreal kTipReach = 6;

// One word of the legend: the key of its text and the colour it is written in. Both are bare
// pointers and nothing is copied, so they must outlive the row; the rows below use string literals
// and constants.
struct LegendWord {
    const char* key;
    const char* colour;
};

}  // namespace

// The canvas gets its tooltip events itself, so the plot installs itself as a filter on it and
// answers them in eventFilter.
LinkPlot::LinkPlot(QWidget* parent)
    : QWidget(parent), m_canvas(new Canvas(this, kWidth, kHeight, QColor(C::bg))) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(m_canvas);
    setObjectName(QStringLiteral("linkPlot"));
    m_canvas->installEventFilter(this);
    // An empty history still gives the grid, scale labels, legend and border, so the plot is
    // complete before a sample exists.
    draw(LinkHistory(), 0);
}

// Time runs to the right, with `now` at kRight. A sample 75 s old is a quarter of the span back:
// 434 - 0.25 * 388 = 337. Ages outside 0 to 300 s are held at the edges.
qreal LinkPlot::xFor(double t, double now) {
    const double age = std::clamp(now - t, 0.0, LinkHistory::kSpanSeconds);
    return kRight - age / LinkHistory::kSpanSeconds * (kRight - kLeft);
}

// Canvas y grows downwards, so a larger value gives a smaller y. At a scale of 200, 50 ms lands at
// 120 - 0.25 * 90 = 97.5; anything above the scale stays on the pane's top. The result holds for
// the scale of the last draw.
qreal LinkPlot::yForMs(double ms) const {
    const double r = std::clamp(ms / m_msScale, 0.0, 1.0);
    return kMsBottom - r * (kMsBottom - kTop);
}

// The same mapping for the lower pane, 54 pixels high: at a scale of 64, 32 kbit/s lands at 184 -
// 0.5 * 54 = 157.
qreal LinkPlot::yForKbps(double kbps) const {
    const double r = std::clamp(kbps / m_kbpsScale, 0.0, 1.0);
    return kBottom - r * (kBottom - kKbpsTop);
}

// Rebuilds the whole picture. The scales are settled before anything is placed, because yForMs and
// yForKbps read them; then come grid, labels, legend, marks, lines, and the step marks over the
// lines.
void LinkPlot::draw(const LinkHistory& history, double now) {
    const auto& samples = history.samples();
    // Both scales move in steps (100 ms, 32 kbps) so the picture does not breathe; the bit
    // rates get the room of their pane, where 40 against 62 kbit/s must stand apart.
    double peak = 200;
    double peakKbps = 0;
    for (const LinkSample& s : samples) {
        peak = std::max({peak, double(s.fillMs), double(s.targetMs), double(s.delayMs)});
        peakKbps = std::max(peakKbps, double(s.bitrateKbps));
        // Far figures count only where a report came, the same condition under which farSeries
        // draws them.
        if (s.farReports) {
            peak = std::max(peak, double(s.farQueueMs));
            peakKbps = std::max(peakKbps, double(s.farArrivalKbps));
        }
    }
    // Rounds up to the next full 100: a peak of 200 keeps 200, a peak of 201 gives 300.
    m_msScale = std::ceil(peak / 100.0) * 100.0;
    // A peak of 62 becomes 68.2 with the headroom, which needs three steps of 32, so the scale is
    // 96. With no rates at all the minimum of 64 applies, which also keeps yForKbps from dividing
    // by zero.
    m_kbpsScale =
        std::max(kMinKbps, std::ceil(peakKbps * kKbpsHeadroom / kKbpsStep) * kKbpsStep);
    // tipAt works on this copy and this time, so the tooltip matches the picture on screen even
    // after the history has moved on.
    m_drawn.assign(samples.begin(), samples.end());
    m_drawnAt = now;

    m_canvas->clear();
    const QFont small = ui_font(7);
    // Five lines make four equal parts, each 50 ms at a scale of 200.
    for (int i = 0; i <= 4; ++i) {
        const qreal y = kTop + (kMsBottom - kTop) * i / 4.0;
        m_canvas->create_line({{qreal(kLeft), y}, {qreal(kRight), y}}, QColor(kGrid), 1);
    }
    for (int i = 0; i <= 2; ++i) {
        const qreal y = kKbpsTop + (kBottom - kKbpsTop) * i / 2.0;
        m_canvas->create_line({{qreal(kLeft), y}, {qreal(kRight), y}}, QColor(kGrid), 1);
    }
    m_canvas->create_text(kLeft - 3, kTop, QString::number(int(m_msScale)) + QStringLiteral(" ms"),
                          QColor(C::muted), small, QStringLiteral("e"));
    m_canvas->create_text(kLeft - 3, kMsBottom, QStringLiteral("0"), QColor(C::muted), small,
                          QStringLiteral("e"));
    m_canvas->create_text(kRight + 3, kKbpsTop, QStringLiteral("%1 kbps").arg(int(m_kbpsScale)),
                          QColor(C::orange), small, QStringLiteral("w"));
    m_canvas->create_text(kRight + 3, kBottom, QStringLiteral("0"), QColor(C::orange), small,
                          QStringLiteral("w"));
    m_canvas->create_text(kLeft, kBottom + 8, QStringLiteral("-5 min"), QColor(C::muted), small,
                          QStringLiteral("w"));
    m_canvas->create_text(kRight, kBottom + 8, QStringLiteral("0"), QColor(C::muted), small,
                          QStringLiteral("e"));
    // Each legend row starts over the plot area; when a language's words need more room it
    // moves left to the canvas margin and then closes up its gaps, so no word is cut.
    const QFontMetrics fm(small);
    const auto legendRow = [&](std::initializer_list<LegendWord> row, qreal y) {
        qreal words = 0;
        for (const LegendWord& w : row)
            words += fm.horizontalAdvance(t(w.key));
        const int gaps = static_cast<int>(row.size()) - 1;
        const qreal room = kWidth - 2 * kLegendMargin;
        // With five words there are four gaps and 482 pixels of room. Words of 460 pixels leave
        // 22, so the gap is 5.5; words of 300 would leave 45.5 each, which is held at 10.
        const qreal gap =
            std::clamp((room - words) / gaps, qreal(kLegendMinGap), qreal(kLegendGap));
        const qreal span = words + gap * gaps;
        // A row of 340 pixels starts at kLeft, 46. One of 460 must end at 486, so it starts at 26.
        qreal lx =
            std::max(qreal(kLegendMargin), std::min(qreal(kLeft), kWidth - kLegendMargin - span));
        for (const LegendWord& w : row) {
            const QString text = t(w.key);
            m_canvas->create_text(lx, y, text, QColor(w.colour), small, QStringLiteral("w"));
            lx += fm.horizontalAdvance(text) + gap;
        }
    };
    legendRow({{"plot_fill", C::green},
               {"plot_target", C::yellow},
               {"plot_delay", C::accent},
               {"plot_far_queue", kFarColour},
               {"plot_rejoin", C::red}},
              kLegendRow1);
    legendRow({{"plot_rate", C::orange},
               {"plot_far_rate", kFarColour},
               {"plot_step", C::orange},
               {"plot_conc", C::yellow},
               {"plot_drop", C::red}},
              kLegendRow2);

    // Marks first, so the lines stay readable over them.
    for (const LinkSample& s : samples) {
        const qreal x = xFor(s.t, now);
        // The rejoin line crosses both panes, while the two triangles sit at opposite edges of the
        // millisecond pane, so one sample can show all three marks.
        if (s.rejoined)
            m_canvas->create_line({{x, qreal(kTop)}, {x, qreal(kBottom)}}, QColor(C::red), 1, false,
                                  {3, 3});
        if (s.concealed)
            m_canvas->create_polygon({{x - 3, qreal(kTop)}, {x + 3, qreal(kTop)}, {x, qreal(kTop) + 6}},
                                     QColor(C::yellow));
        if (s.dropped)
            m_canvas->create_polygon(
                {{x - 3, qreal(kMsBottom) - 6}, {x + 3, qreal(kMsBottom) - 6}, {x, qreal(kMsBottom)}},
                QColor(C::red));
    }

    const auto line = [&](const QVector<QPointF>& pts, const char* colour, qreal width,
                          const QVector<qreal>& dash) {
        if (pts.isEmpty()) return;
        QVector<QPointF> drawn = pts;
        if (drawn.size() == 1) drawn.push_back(drawn.front());  // one sample still shows as a dot
        m_canvas->create_line(drawn, QColor(colour), width, false, dash);
    };
    // `value` turns a sample into its y, so the caller picks both the figure and the pane; x comes
    // from the sample's time.
    const auto series = [&](auto value, const char* colour, qreal width, QVector<qreal> dash) {
        QVector<QPointF> pts;
        for (const LinkSample& s : samples)
            pts.push_back({xFor(s.t, now), value(s)});
        line(pts, colour, width, dash);
    };
    // The far end's series break where no report had come: a gap, not a fall to zero.
    const auto farSeries = [&](auto value, qreal width, QVector<qreal> dash) {
        QVector<QPointF> pts;
        for (const LinkSample& s : samples) {
            if (s.farReports) {
                pts.push_back({xFor(s.t, now), value(s)});
                continue;
            }
            // A sample without a report ends the run so far. Reports in samples 1 to 3 and again
            // in 6 give a line of three points and a single dot; the empty run at sample 5 is
            // ignored by line().
            line(pts, kFarColour, width, dash);
            pts.clear();
        }
        // The last run has no gap after it to end it, so it is drawn here.
        line(pts, kFarColour, width, dash);
    };
    // Within a pane the order decides what lies on top: the send rate over the far arrival rate,
    // and the buffer fill over the other millisecond lines.
    farSeries([&](const LinkSample& s) { return yForKbps(s.farArrivalKbps); }, 1, {2, 2});
    series([&](const LinkSample& s) { return yForKbps(s.bitrateKbps); }, C::orange, 1, {2, 2});
    farSeries([&](const LinkSample& s) { return yForMs(s.farQueueMs); }, 1.5, {});
    series([&](const LinkSample& s) { return yForMs(s.targetMs); }, C::yellow, 1, {4, 2});
    series([&](const LinkSample& s) { return yForMs(s.delayMs); }, C::accent, 1.5, {});
    series([&](const LinkSample& s) { return yForMs(s.fillMs); }, C::green, 1.5, {});
    // A step down sits on the send line, where the bit rate landed; its reason is the tooltip's.
    for (const LinkSample& s : samples) {
        if (!s.steppedDown) continue;
        const qreal x = xFor(s.t, now);
        const qreal y = yForKbps(s.bitrateKbps);
        m_canvas->create_polygon({{x, y - 4}, {x + 4, y}, {x, y + 4}, {x - 4, y}}, QColor(C::orange),
                                 QColor(C::bg));
    }
    m_canvas->set_border(QColor(C::border));
}

QString LinkPlot::tipAt(qreal x) const {
    if (x < kLeft - kTipReach || x > kRight + kTipReach) return {};
    const LinkSample* nearest = nullptr;
    // Starting at the reach makes one comparison do both jobs: a sample farther than 6 pixels
    // never qualifies, and a nearer one tightens the limit.
    qreal best = kTipReach;
    for (const LinkSample& s : m_drawn) {
        const qreal d = std::abs(xFor(s.t, m_drawnAt) - x);
        if (d <= best) {  // the newer of two as near
            best = d;
            nearest = &s;
        }
    }
    if (nearest == nullptr) return {};
    // The age is counted from the last draw, not from the moment of hovering. 65 s reads 1:05, the
    // seconds padded to two digits; a sample later than the draw counts as 0.
    const int age = static_cast<int>(std::lround(std::max(0.0, m_drawnAt - nearest->t)));
    const QString ago =
        QStringLiteral("%1:%2").arg(age / 60).arg(age % 60, 2, 10, QLatin1Char('0'));
    const auto ms = [](float v) { return static_cast<int>(std::lround(v)); };
    return t("plot_tip", {{"ago", ago},
                          {"fill", ms(nearest->fillMs)},
                          {"target", ms(nearest->targetMs)},
                          {"delay", ms(nearest->delayMs)},
                          {"kbps", nearest->bitrateKbps},
                          {"far", farViewText(nearest->farReports, nearest->farArrivalKbps,
                                              nearest->farQueueMs, nearest->farRising)},
                          {"why", rateWhyText(nearest->rateWhy)}});
}

bool LinkPlot::eventFilter(QObject* watched, QEvent* event) {
    // The event was sent to the canvas, so its position is in canvas coordinates, as tipAt
    // expects.
    if (watched == m_canvas && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = tipAt(help->pos().x());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, m_canvas);
        // Handled here even when there was no text, so the canvas does not process the event as
        // well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vn
