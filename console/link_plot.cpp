// Drawing of the link plot.
#include "console/link_plot.h"

#include <QFontMetrics>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>

#include "console/strings.h"
#include "console/theme.h"

namespace vn {
namespace {

// Top of the bitrate axis, which stays fixed while the millisecond axis rescales. It feeds both
// yForKbps and the label at the top right, so the two can't drift apart.
constexpr double kMaxKbps = 320;
constexpr const char* kGrid = "#21262d";

}  // namespace

// The canvas has a fixed size and belongs to this widget through the Qt parent chain, so it needs
// no delete.
LinkPlot::LinkPlot(QWidget* parent)
    : QWidget(parent), m_canvas(new Canvas(this, kWidth, kHeight, QColor(C::bg))) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(m_canvas);
    setObjectName(QStringLiteral("linkPlot"));
    // An empty history still yields the grid, axis texts and legend, so the widget is not blank
    // before the first sample.
    draw(LinkHistory(), 0);
}

// Newest is at the right edge. A sample 75 s old sits a quarter of the span back: 434 - 0.25 * 388
// = 337. The clamp pins samples older than the span to the left edge, which can happen because the
// history trims against its newest sample, not against `now`.
qreal LinkPlot::xFor(double t, double now) {
    const double age = std::clamp(now - t, 0.0, LinkHistory::kSpanSeconds);
    return kRight - age / LinkHistory::kSpanSeconds * (kRight - kLeft);
}

// Depends on m_msScale, which draw() sets, so a result holds only until the next draw. On a 300 ms
// scale, 150 ms lands halfway up: 134 - 0.5 * 116 = 76.
qreal LinkPlot::yForMs(double ms) const {
    const double r = std::clamp(ms / m_msScale, 0.0, 1.0);
    return kBottom - r * (kBottom - kTop);
}

// Works without a drawn history because its scale is constant: 128 kbps gives 0.4 of the height,
// so y = 134 - 46.4 = 87.6. Higher rates than the maximum stay on the top line.
qreal LinkPlot::yForKbps(double kbps) {
    const double r = std::clamp(kbps / kMaxKbps, 0.0, 1.0);
    return kBottom - r * (kBottom - kTop);
}

void LinkPlot::draw(const LinkHistory& history, double now) {
    const auto& samples = history.samples();
    // The millisecond scale grows in steps of 100 ms so the picture does not breathe.
    double peak = 200;
    for (const LinkSample& s : samples)
        peak = std::max({peak, double(s.fillMs), double(s.targetMs), double(s.delayMs)});
    // Must be settled before yForMs is used below. A peak of 230 ms rounds up to 300; with the
    // floor of 200 above, the divisor in yForMs can't be zero.
    m_msScale = std::ceil(peak / 100.0) * 100.0;

    m_canvas->clear();
    const QFont small = ui_font(7);
    for (int i = 0; i <= 4; ++i) {
        const qreal y = kTop + (kBottom - kTop) * i / 4.0;
        m_canvas->create_line({{qreal(kLeft), y}, {qreal(kRight), y}}, QColor(kGrid), 1);
    }
    m_canvas->create_text(kLeft - 3, kTop, QString::number(int(m_msScale)) + QStringLiteral(" ms"),
                          QColor(C::muted), small, QStringLiteral("e"));
    m_canvas->create_text(kLeft - 3, kBottom, QStringLiteral("0"), QColor(C::muted), small,
                          QStringLiteral("e"));
    m_canvas->create_text(kRight + 3, kTop, QStringLiteral("%1 kbps").arg(int(kMaxKbps)),
                          QColor(C::orange), small, QStringLiteral("w"));
    m_canvas->create_text(kLeft, kBottom + 8, QStringLiteral("-5 min"), QColor(C::muted), small,
                          QStringLiteral("w"));
    m_canvas->create_text(kRight, kBottom + 8, QStringLiteral("0"), QColor(C::muted), small,
                          QStringLiteral("e"));
    // The legend starts over the plot area; when a language's words need more room it moves
    // left to the canvas margin and then closes up its gaps, so no word is cut at the edge.
    const std::pair<const char*, const char*> legend[] = {
        {"plot_fill", C::green}, {"plot_target", C::yellow}, {"plot_delay", C::accent},
        {"plot_rate", C::orange}, {"plot_conc", C::yellow},  {"plot_drop", C::red},
        {"plot_rejoin", C::red}};
    // Measured with the same font the legend is drawn in; a different one would make the gaps and
    // the start position wrong.
    const QFontMetrics fm(small);
    qreal words = 0;
    for (const auto& [key, colour] : legend)
        words += fm.horizontalAdvance(t(key));
    constexpr int kGaps = static_cast<int>(std::size(legend)) - 1;
    const qreal room = kWidth - 2 * kLegendMargin;
    // With 300 px of words the free room per gap is about 30, cut to 10, and the legend starts at
    // kLeft. With 440 px it is (482 - 440) / 6 = 7, the span fills the room, and the start moves
    // to x = 4.
    const qreal gap = std::clamp((room - words) / kGaps, qreal(kLegendMinGap), qreal(kLegendGap));
    const qreal span = words + gap * kGaps;
    qreal lx = std::max(qreal(kLegendMargin), std::min(qreal(kLeft), kWidth - kLegendMargin - span));
    for (const auto& [key, colour] : legend) {
        const QString text = t(key);
        m_canvas->create_text(lx, 8, text, QColor(colour), small, QStringLiteral("w"));
        lx += fm.horizontalAdvance(text) + gap;
    }

    // Marks first, so the lines stay readable over them.
    for (const LinkSample& s : samples) {
        const qreal x = xFor(s.t, now);
        if (s.rejoined)
            m_canvas->create_line({{x, qreal(kTop)}, {x, qreal(kBottom)}}, QColor(C::red), 1, false,
                                  {3, 3});
        if (s.concealed)
            m_canvas->create_polygon({{x - 3, qreal(kTop)}, {x + 3, qreal(kTop)}, {x, qreal(kTop) + 6}},
                                     QColor(C::yellow));
        if (s.dropped)
            m_canvas->create_polygon(
                {{x - 3, qreal(kBottom) - 6}, {x + 3, qreal(kBottom) - 6}, {x, qreal(kBottom)}},
                QColor(C::red));
    }

    // `value` maps a sample to its y, so both axes share this code. The call order below is the
    // stacking order: buffer fill comes last and lies on top.
    const auto series = [&](auto value, const char* colour, qreal width, QVector<qreal> dash) {
        QVector<QPointF> pts;
        for (const LinkSample& s : samples)
            pts.push_back({xFor(s.t, now), value(s)});
        if (pts.size() == 1) pts.push_back(pts.front());  // one sample still shows as a dot
        if (!pts.isEmpty()) m_canvas->create_line(pts, QColor(colour), width, false, dash);
    };
    series([&](const LinkSample& s) { return yForKbps(s.bitrateKbps); }, C::orange, 1, {2, 2});
    series([&](const LinkSample& s) { return yForMs(s.targetMs); }, C::yellow, 1, {4, 2});
    series([&](const LinkSample& s) { return yForMs(s.delayMs); }, C::accent, 1.5, {});
    series([&](const LinkSample& s) { return yForMs(s.fillMs); }, C::green, 1.5, {});
    m_canvas->set_border(QColor(C::border));
}

}  // namespace vn
