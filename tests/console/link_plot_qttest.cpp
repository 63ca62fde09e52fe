// The link plot: counters in, a drawing out. Each row feeds counters second by second and
// checks the drawn series and marks against the figures it expects.
#include <QtTest>

#include "console/link_history.h"
#include "console/link_plot.h"
#include "console/strings.h"
#include "console/theme.h"
#include "window_fixture.h"

using namespace vn;

namespace {

// One sample of the link's counters, as draws_the_counters copies it into LinkCounters and hands
// it to LinkHistory::add. The rows list samples in rising t.
struct Feed {
    double t;
    // The plot is expected to show this as milliseconds, so 4 here reads as 80 on the millisecond
    // scale and 10 as 200.
    std::size_t fill;  // frames of 20 ms
    float target, delay;
    int kbps;
    // Running totals, not events per second: a mark is expected where a total grows from one
    // sample to the next. A concealed column of 0, 6, 6, 40, 40 gives marks at the second and
    // fourth samples and none where it holds still.
    std::uint64_t concealed, dropped, rejoins;
};

struct Mark {
    QString kind;  // "conceal", "drop", "rejoin"
    // Seconds in the expectations. The marks read back from the drawing reuse this field for their
    // x in pixels, so the two sides compare only after xOf has converted the expected one.
    double t;
};

struct Expect {
    // A history with one sample expects 2 here, since a lone sample is drawn as a dot of two
    // points.
    int points;           // per series
    double fillMs, targetMs, delayMs, kbps;  // the newest sample
    // The top of the upper pane. Peaks up to 200 ms in these rows leave it at 200, while a delay
    // of 430 takes it to 500.
    double scale;         // the millisecond scale
    double kbpsScale;     // the bit rate scale
    QList<Mark> marks;
};

// Sizes of the two stacked panes, taken from the plot's own constants so that the expected pixels
// follow a change of layout: milliseconds run from kTop to kMsBottom, bit rates from kKbpsTop to
// kBottom.
constexpr double kPlotW = LinkPlot::kRight - LinkPlot::kLeft;
constexpr double kMsH = LinkPlot::kMsBottom - LinkPlot::kTop;
constexpr double kKbpsH = LinkPlot::kBottom - LinkPlot::kKbpsTop;

// The plot spans 300 seconds and ends at now: t equal to now falls on kRight, t 300 seconds
// earlier on kLeft. With now at 350, a sample at 100 lies 250/300 of the width left of the right
// edge.
double xOf(double t, double now) {
    return LinkPlot::kRight - (now - t) / 300.0 * kPlotW;
}

}  // namespace

// addColumn and QFETCH find a type by its meta type, so the row types are declared before any test
// uses them. The macro specialises a Qt template and therefore has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Feed>)
Q_DECLARE_METATYPE(Expect)

class LinkPlotTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its partner runs
    // once for each row.
    void draws_the_counters_data();
    void draws_the_counters();
    void legend_fits_data();
    void legend_fits();
    void draws_the_far_end_data();
    void draws_the_far_end();
    void tooltip_data();
    void tooltip();
    // Runs after each row. LANG is global and some tests change it, so without this a row in
    // English would leak into the next test.
    void cleanup() { LANG = QStringLiteral("it"); }
};

void LinkPlotTest::draws_the_counters_data() {
    QTest::addColumn<QList<Feed>>("feed");
    QTest::addColumn<double>("now");
    QTest::addColumn<Expect>("expect");

    // The delay goes 120, 121, 119 and the row expects 119, the newest figure rather than the
    // peak.
    QTest::newRow("steady link, no marks")
        << QList<Feed>{{10, 4, 80, 120, 128, 0, 0, 0}, {11, 5, 80, 121, 128, 0, 0, 0},
                       {12, 4, 80, 119, 128, 0, 0, 0}}
        << 12.0 << Expect{3, 80, 80, 119, 128, 200, 160, {}};
    // Concealed grows at 101 and 103, dropped at 102, rejoins at 103, so one second can carry two
    // marks. now is six seconds past the last sample, which keeps the newest point off the right
    // edge.
    QTest::newRow("concealment, a drop and a rejoin are marked where they happened")
        << QList<Feed>{{100, 4, 80, 120, 128, 0, 0, 0},
                       {101, 3, 80, 120, 128, 6, 0, 0},
                       {102, 4, 80, 120, 96, 6, 2, 0},
                       {103, 0, 100, 150, 96, 40, 2, 1},
                       {104, 5, 100, 150, 96, 40, 2, 1}}
        << 110.0
        << Expect{5, 100, 100, 150, 96, 200, 160,
                  {{"conceal", 101}, {"drop", 102}, {"conceal", 103}, {"rejoin", 103}}};
    // Ten frames make 200 ms, but the delay of 430 is the larger figure and sets the scale to 500.
    QTest::newRow("a long delay widens the scale in steps of 100 ms")
        << QList<Feed>{{0, 10, 80, 430, 64, 0, 0, 0}} << 0.0 << Expect{2, 200, 80, 430, 64, 500, 96, {}};
    // The window starts at 50, so the sample at 0 is gone and two points remain. The rise from 0
    // to 9 at 100 is still marked, although the sample it is measured against has left the window.
    QTest::newRow("samples older than five minutes fall off")
        << QList<Feed>{{0, 4, 80, 120, 128, 0, 0, 0}, {100, 4, 80, 120, 128, 9, 0, 0},
                       {350, 4, 80, 120, 128, 9, 0, 0}}
        << 350.0 << Expect{2, 80, 80, 120, 128, 200, 160, {{"conceal", 100}}};
    // The totals fall from 50, 7 and 3 to zero. They are unsigned, so a bare subtraction would
    // wrap to a huge rise and show as marks. A first sample with totals already above zero gives
    // no mark either.
    QTest::newRow("counters of a new engine start over without a mark")
        << QList<Feed>{{0, 4, 80, 120, 128, 50, 7, 3}, {1, 4, 80, 120, 128, 0, 0, 0}}
        << 1.0 << Expect{2, 80, 80, 120, 128, 200, 160, {}};
    // Both scales keep a floor, 200 ms and 64 kbit/s, so a peak of zero never becomes a divisor.
    QTest::newRow("idle engine: bitrate and target at zero still drawn")
        << QList<Feed>{{0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}
        << 1.0 << Expect{2, 0, 0, 0, 0, 200, 64, {}};
}

// Fills a history from the row, draws it, and works back from the canvas items to the figures: the
// scales first, then the last point of each line, then the marks.
void LinkPlotTest::draws_the_counters() {
    QFETCH(QList<Feed>, feed);
    QFETCH(double, now);
    QFETCH(Expect, expect);

    LinkHistory history;
    for (const Feed& f : feed) {
        LinkCounters c;
        c.fill = f.fill;
        c.target_ms = f.target;
        c.delay_ms = f.delay;
        c.send_bitrate_kbps = f.kbps;
        c.concealed = f.concealed;
        c.dropped = f.dropped;
        c.rejoins = f.rejoins;
        history.add(f.t, c);
    }
    LinkPlot plot;
    plot.draw(history, now);
    const auto& items = plot.items();
    // The scales are checked before any position, because the helpers below turn figures into
    // pixels with the expected scales. A wrong scale then fails by name and not as a puzzling
    // offset.
    QCOMPARE(plot.msScale(), expect.scale);
    QCOMPARE(plot.kbpsScale(), expect.kbpsScale);

    const double newest = history.samples().back().t;
    // Pixels grow downwards, so a figure is taken off the pane's bottom: 80 ms on a scale of 200
    // lies 0.4 of kMsH above kMsBottom.
    const auto yMs = [&](double ms) { return LinkPlot::kMsBottom - ms / expect.scale * kMsH; };
    const auto yK = [&](double k) { return LinkPlot::kBottom - k / expect.kbpsScale * kKbpsH; };
    // How a line is recognised on the canvas (colour and dash) and the height its last point must
    // have.
    struct Series {
        const char* colour;
        double y;
        bool dashed;
    };
    for (const Series& s : {Series{C::green, yMs(expect.fillMs), false},
                            Series{C::yellow, yMs(expect.targetMs), true},
                            Series{C::accent, yMs(expect.delayMs), false},
                            Series{C::orange, yK(expect.kbps), true}}) {
        // Colour alone does not settle it: the dash and the number of points must match too. If
        // several items pass, the last one in drawing order is kept.
        const CanvasItem* line = nullptr;
        for (const CanvasItem& i : items)
            if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(s.colour) &&
                i.dash.isEmpty() != s.dashed && i.points.size() == expect.points)
                line = &i;
        // A failed check returns from the test, so the lines below never follow a null pointer.
        // The message is the colour, which tells the series apart.
        QVERIFY2(line, s.colour);
        QCOMPARE(line->points.back().x(), xOf(newest, now));
        QVERIFY2(std::abs(line->points.back().y() - s.y) < 0.01,
                 qPrintable(QStringLiteral("%1: %2 vs %3").arg(s.colour).arg(line->points.back().y()).arg(s.y)));
    }

    // The marks read back from the items, with pixels in t.
    QList<Mark> drawn;
    for (const CanvasItem& i : items) {
        // A polygon that starts on the plot's top line counts as concealment, any other as a drop.
        // A step-down mark is a polygon as well and would be counted as a drop here. These feeds
        // leave rate_why at its default, and the fall from 128 to 96 in the second row is expected
        // to draw none.
        if (i.kind == CanvasItem::Kind::Polygon) {
            const double x = i.points[2].x();
            const bool top = i.points[0].y() == LinkPlot::kTop;
            drawn.push_back({top ? "conceal" : "drop", x});
        } else if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(C::red) && !i.dash.isEmpty()) {
            // A rejoin is a dashed red line, and its first point gives its x.
            drawn.push_back({"rejoin", i.points[0].x()});
        }
    }
    // With the counts equal, a surplus mark fails here. The search below then has only to find
    // each expected mark, in whatever order they were drawn.
    QCOMPARE(drawn.size(), expect.marks.size());
    for (const Mark& m : expect.marks) {
        const bool found = std::any_of(drawn.begin(), drawn.end(), [&](const Mark& d) {
            return d.kind == m.kind && std::abs(d.t - xOf(m.t, now)) < 0.01;
        });
        QVERIFY2(found, qPrintable(m.kind + QStringLiteral(" at ") + QString::number(m.t)));
    }
    // Every drawn point lies inside the plot area.
    for (const CanvasItem& i : items)
        if (i.kind == CanvasItem::Kind::Line)
            for (const QPointF& p : i.points)
                QVERIFY(p.x() >= LinkPlot::kLeft - 0.01 && p.x() <= LinkPlot::kRight + 0.01 &&
                        p.y() >= LinkPlot::kTop - 0.01 && p.y() <= LinkPlot::kBottom + 0.01);
}

void LinkPlotTest::legend_fits_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("it") << QStringLiteral("it");
    QTest::newRow("en") << QStringLiteral("en");
}

// Every word of the legend is on the canvas, whole and apart from its neighbours on its row,
// in both languages (the Italian words are the longer).
void LinkPlotTest::legend_fits() {
    // Takes each row of the legend in turn, measures its words with the fonts they are drawn in,
    // then paints the widget and looks for ink where none may be.
    QFETCH(QString, lang);
    // Set before the plot is drawn and before t gives the expected words, so that both are in the
    // same language.
    LANG = lang;
    LinkPlot plot;
    // An empty history: the legend has to be there before the first sample arrives.
    plot.draw(LinkHistory(), 0);
    // The keys stand in the order their words must appear from left to right.
    const std::pair<int, std::vector<const char*>> rows[] = {
        {LinkPlot::kLegendRow1,
         {"plot_fill", "plot_target", "plot_delay", "plot_far_queue", "plot_rejoin"}},
        {LinkPlot::kLegendRow2,
         {"plot_rate", "plot_far_rate", "plot_step", "plot_conc", "plot_drop"}}};
    for (const auto& [y, keys] : rows) {
        QStringList want;
        for (const char* key : keys)
            want << t(key);
        QStringList seen;
        qreal previousRight = -1;
        for (const CanvasItem& i : plot.items()) {
            // Keeps just this row's words. A word drawn twice would enter seen twice and fail the
            // comparison after the loop.
            if (i.kind != CanvasItem::Kind::Text || !want.contains(i.text)) continue;
            seen << i.text;
            // The anchor "w" puts the item's point at the middle of the text's left edge. The left
            // and right computed below rest on that, and so do the half heights at the end of the
            // test.
            QCOMPARE(i.anchor, QStringLiteral("w"));
            QCOMPARE(i.points[0].y(), qreal(y));
            const qreal left = i.points[0].x();
            const qreal right = left + QFontMetrics(i.font).horizontalAdvance(i.text);
            QVERIFY2(left >= LinkPlot::kLegendMargin - 0.01 &&
                         right <= LinkPlot::kWidth - LinkPlot::kLegendMargin + 0.01,
                     qPrintable(QStringLiteral("%1: %2..%3").arg(i.text).arg(left).arg(right)));
            QVERIFY2(left >= previousRight + LinkPlot::kLegendMinGap - 0.01, qPrintable(i.text));
            previousRight = right;
        }
        // Covers a word left out, a word repeated and a wrong order in one comparison.
        QCOMPARE(seen, want);
    }

    // As painted: nothing of the legend reaches into the canvas's right margin, and the rows
    // stay above the plot area's top line.
    plot.resize(plot.sizeHint());
    // A fixed pixel format, so that pixel() reads plain RGB. The mask drops the alpha byte on both
    // sides of the comparison.
    const QImage img = plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb bg = QColor(C::bg).rgb() & 0xffffff;
    for (int y = 1; y < LinkPlot::kTop - 2; ++y)
        for (int x = LinkPlot::kWidth - LinkPlot::kLegendMargin + 1; x < LinkPlot::kWidth - 1; ++x)
            QVERIFY2((img.pixel(x, y) & 0xffffff) == bg,
                     qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
    // Texts are centred on their row, so each reaches half a height up and down. With a height of
    // 11 the halves are 5: the rows must then be at least 9 apart, and the second at least 10
    // above kTop.
    const QFontMetrics fm(ui_font(7));
    QVERIFY(LinkPlot::kLegendRow2 + fm.height() / 2 < LinkPlot::kTop - fm.height() / 2 + 1);
    QVERIFY(LinkPlot::kLegendRow1 + fm.height() / 2 <= LinkPlot::kLegendRow2 - fm.height() / 2 + 1);
}

namespace {

// One second of the far end's view beside our own send rate. When reports is false the far figures
// carry no meaning and must not be drawn.
struct FarFeed {
    double t;
    int kbps;
    bool reports;
    int farKbps, farQueueMs;
    bool rising;
    RateWhy why;
};

// What the far end's rows expect. One list of runs serves both far lines, because they break at
// the same samples.
struct FarExpect {
    QList<int> runs;       // points of each far end line (a lone sample shows as a dot of 2)
    double msScale, kbpsScale;
    QList<double> steps;   // when a step down is marked
};

// Fill, target and delay stay constant, with 120 ms the largest, so the millisecond scale leaves
// 200 only when the far queue pushes it.
LinkHistory farHistory(const QList<FarFeed>& feed) {
    LinkHistory history;
    for (const FarFeed& f : feed) {
        LinkCounters c;
        c.fill = 4;
        c.target_ms = 80;
        c.delay_ms = 120;
        c.send_bitrate_kbps = f.kbps;
        c.far_reports = f.reports;
        c.far_arrival_kbps = f.farKbps;
        c.far_queue_ms = f.farQueueMs;
        c.far_queue = f.rising;
        c.rate_why = f.why;
        history.add(f.t, c);
    }
    return history;
}

// The far end's lines: its arrival rate dotted on the kbit/s scale, its queue solid on the
// millisecond scale.
QList<const CanvasItem*> farLines(const LinkPlot& plot, bool dotted) {
    // The pointers refer to the plot's own items: use them before the plot is drawn again or goes
    // away.
    QList<const CanvasItem*> out;
    for (const CanvasItem& i : plot.items())
        if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(LinkPlot::kFarColour) &&
            i.dash.isEmpty() != dotted)
            out << &i;
    return out;
}

// The x of each step-down mark, in drawing order. Four points and the send line's orange tell it
// from the other polygons.
QList<double> stepMarks(const LinkPlot& plot) {
    QList<double> out;
    for (const CanvasItem& i : plot.items())
        if (i.kind == CanvasItem::Kind::Polygon && i.points.size() == 4 &&
            i.fill == QColor(C::orange))
            out << i.points[0].x();
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(QList<FarFeed>)
Q_DECLARE_METATYPE(FarExpect)

void LinkPlotTest::draws_the_far_end_data() {
    QTest::addColumn<QList<FarFeed>>("feed");
    QTest::addColumn<FarExpect>("expect");
    using W = RateWhy;

    QTest::newRow("reports from the start: one line each")
        << QList<FarFeed>{{10, 96, true, 100, 20, false, W::Chosen},
                          {11, 96, true, 101, 25, false, W::Chosen},
                          {12, 96, true, 99, 30, false, W::Chosen}}
        << FarExpect{{3}, 200, 128, {}};
    QTest::newRow("an older peer or relay: no far end line")
        << QList<FarFeed>{{10, 96, false, 0, 0, false, W::Chosen},
                          {11, 96, false, 0, 0, false, W::Chosen}}
        << FarExpect{{}, 200, 128, {}};
    // The second without a report cuts each line in two: 10 and 11 make the first run, and 13
    // alone becomes a dot, hence 2 and 2.
    QTest::newRow("reports stop and come back: a gap, not a fall to zero")
        << QList<FarFeed>{{10, 96, true, 100, 20, false, W::Chosen},
                          {11, 96, true, 100, 20, false, W::Chosen},
                          {12, 96, false, 0, 0, false, W::Chosen},
                          {13, 96, true, 100, 20, false, W::Chosen}}
        << FarExpect{{2, 2}, 200, 128, {}};
    // A mark needs both a lower rate and a reason that holds the rate down. 96 to 64, 64 to 40, 56
    // to 48 and 48 to 32 qualify. At 3 the rate stays at 40, and at 7 it falls to 24 while the
    // reason is Climbing, so neither is marked. The queue's peak of 380 gives the scale of 400.
    QTest::newRow("a squeeze: the queue widens the ms scale, each step down is marked")
        << QList<FarFeed>{{0, 96, true, 100, 40, false, W::Chosen},
                          {1, 64, true, 98, 220, true, W::FarQueue},
                          {2, 40, true, 62, 380, true, W::FarQueue},
                          {3, 40, true, 45, 120, false, W::FarQueue},
                          {4, 56, true, 60, 30, false, W::Climbing},
                          {5, 48, true, 40, 250, false, W::RelayDropped},
                          {6, 32, true, 35, 200, false, W::OwnSocket},
                          {7, 24, true, 30, 100, false, W::Climbing}}
        << FarExpect{{8}, 400, 128, {1, 2, 5, 6}};
    QTest::newRow("a lower rate without a held reason is no step")
        << QList<FarFeed>{{0, 96, true, 100, 20, false, W::Chosen},
                          {1, 64, true, 70, 20, false, W::Chosen},
                          {2, 48, true, 50, 20, false, W::Climbing}}
        << FarExpect{{3}, 200, 128, {}};
    // We send 320 but 347 arrives, and the larger one sets the scale to 384.
    QTest::newRow("the far end's arrival counts for the kbit/s scale")
        << QList<FarFeed>{{0, 320, true, 347, 10, false, W::Chosen}} << FarExpect{{2}, 200, 384, {}};
    QTest::newRow("a low rate gets the room of its pane")
        << QList<FarFeed>{{0, 24, true, 30, 10, false, W::Chosen}} << FarExpect{{2}, 200, 64, {}};
}

void LinkPlotTest::draws_the_far_end() {
    QFETCH(QList<FarFeed>, feed);
    QFETCH(FarExpect, expect);
    // The newest sample is also the present, so it sits on the right edge.
    const double now = feed.back().t;
    const LinkHistory history = farHistory(feed);
    LinkPlot plot;
    plot.draw(history, now);
    QCOMPARE(plot.msScale(), expect.msScale);
    QCOMPARE(plot.kbpsScale(), expect.kbpsScale);

    const auto yMs = [&](double ms) { return LinkPlot::kMsBottom - ms / expect.msScale * kMsH; };
    const auto yK = [&](double k) { return LinkPlot::kBottom - k / expect.kbpsScale * kKbpsH; };
    // Goes from a drawn x back to the sample it stands for, or null if none lies within 0.01 px.
    // Neighbouring seconds are over a pixel apart, so at most one can match.
    const auto sampleAt = [&](qreal x) -> const FarFeed* {
        for (const FarFeed& f : feed)
            if (std::abs(xOf(f.t, now) - x) < 0.01) return &f;
        return nullptr;
    };
    for (const bool dotted : {true, false}) {
        const QList<const CanvasItem*> lines = farLines(plot, dotted);
        QList<int> runs;
        for (const CanvasItem* line : lines) {
            runs << int(line->points.size());
            for (const QPointF& p : line->points) {
                const FarFeed* f = sampleAt(p.x());
                // Each point must belong to a second that had a report, which rules out points
                // bridging a gap. Both points of a lone sample's dot pass because they lie within
                // the tolerance of its x.
                QVERIFY2(f != nullptr && f->reports, qPrintable(QString::number(p.x())));
                const double want = dotted ? yK(f->farKbps) : yMs(f->farQueueMs);
                QVERIFY2(std::abs(p.y() - want) < 0.01,
                         qPrintable(QStringLiteral("t %1: %2 vs %3").arg(f->t).arg(p.y()).arg(want)));
            }
        }
        QCOMPARE(runs, expect.runs);
    }
    // Our own send line is still there beside the far end's, on the same scale.
    const CanvasItem* send = nullptr;
    for (const CanvasItem& i : plot.items())
        if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(C::orange) && !i.dash.isEmpty())
            send = &i;
    QVERIFY(send != nullptr);
    QVERIFY(std::abs(send->points.back().y() - yK(feed.back().kbps)) < 0.01);

    QList<double> want;
    for (double t : expect.steps)
        want << xOf(t, now);
    const QList<double> marks = stepMarks(plot);
    QCOMPARE(marks.size(), want.size());
    // Compared index by index, so the marks must also come in order of time.
    for (int k = 0; k < marks.size(); ++k) {
        QVERIFY(std::abs(marks[k] - want[k]) < 0.01);
        const FarFeed* f = sampleAt(marks[k]);
        QVERIFY(f != nullptr);
        // On the send line, where the rate landed.
        const auto it = std::find_if(plot.items().begin(), plot.items().end(), [&](const CanvasItem& i) {
            // stepMarks returned only x positions, so the polygon is looked up again for its
            // height.
            return i.kind == CanvasItem::Kind::Polygon && i.points.size() == 4 &&
                   std::abs(i.points[0].x() - marks[k]) < 0.01;
        });
        // Points 0 and 2 are opposite corners, and their mean is the centre. It must lie at the
        // rate after the fall: at 2 in the squeeze that is 40, not the 64 before it.
        QVERIFY(std::abs((it->points[0].y() + it->points[2].y()) / 2 - yK(f->kbps)) < 0.01);
    }
}

// atStep is the tip for the sample at 102 and beforeReports the one for 100. Seen from 107 they
// are 5 and 7 seconds old, and the second shows a dash because no report had come yet.
void LinkPlotTest::tooltip_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("atStep");
    QTest::addColumn<QString>("beforeReports");
    QTest::newRow("it") << QStringLiteral("it")
                        << QStringLiteral(
                               "0:05 fa\nBuffer 80 ms  ·  target 80 ms  ·  ritardo 120 ms\n"
                               "Bitrate in invio: 40 kbps  ·  altro capo: arriva a 62 kbit/s, coda "
                               "380 ms in crescita\nMotivo: l'altro capo vede una coda")
                        << QStringLiteral(
                               "0:07 fa\nBuffer 80 ms  ·  target 80 ms  ·  ritardo 120 ms\n"
                               "Bitrate in invio: 96 kbps  ·  altro capo: —\n"
                               "Motivo: come scelto, niente lo frena");
    QTest::newRow("en") << QStringLiteral("en")
                        << QStringLiteral(
                               "0:05 ago\nBuffer 80 ms  ·  target 80 ms  ·  delay 120 ms\n"
                               "Send bitrate: 40 kbps  ·  far end: arriving at 62 kbit/s, queue "
                               "380 ms and rising\nReason: the far end sees a queue")
                        << QStringLiteral(
                               "0:07 ago\nBuffer 80 ms  ·  target 80 ms  ·  delay 120 ms\n"
                               "Send bitrate: 96 kbps  ·  far end: —\n"
                               "Reason: as chosen, nothing holds it back");
}

// Hovering the plot names the figures of the second under the pointer, the far end's view and
// the step's reason among them; off the plot, or far from any sample, nothing shows.
void LinkPlotTest::tooltip() {
    QFETCH(QString, lang);
    QFETCH(QString, atStep);
    QFETCH(QString, beforeReports);
    LANG = lang;
    using W = RateWhy;
    // The rate falls once, from 96 to 40 at 102, and holds at 103, so there is a single step mark
    // to point at.
    const LinkHistory history = farHistory({{100, 96, false, 0, 0, false, W::Chosen},
                                            {101, 96, true, 100, 40, false, W::Chosen},
                                            {102, 40, true, 62, 380, true, W::FarQueue},
                                            {103, 40, true, 60, 300, false, W::FarQueue}});
    LinkPlot plot;
    plot.show();
    // The hover at the end needs a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    plot.draw(history, 107);
    const QList<double> marks = stepMarks(plot);
    QCOMPARE(marks.size(), 1);
    QCOMPARE(plot.tipAt(marks[0]), atStep);
    // The nearest sample: the pointer need not hit its pixel, and the next one is 1.3 px on.
    QCOMPARE(plot.tipAt(marks[0] + 0.5), atStep);
    // 1.0 px on from 102 is only about 0.3 px short of 103, so the tip has moved to the next
    // sample.
    QCOMPARE(plot.tipAt(marks[0] + 1.0), plot.tipAt(xOf(103, 107)));
    QCOMPARE(plot.tipAt(xOf(100, 107)), beforeReports);
    QCOMPARE(plot.tipAt(xOf(60, 107)), QString());  // no sample there
    QCOMPARE(plot.tipAt(LinkPlot::kRight + 20), QString());

    // As the pointer resting there gets it.
    auto* canvas = plot.findChild<Canvas*>();
    QVERIFY(canvas != nullptr);
    // Mouse positions are whole pixels. Rounding shifts x by at most half a pixel, less than half
    // the distance to the next sample, so the tip is still the one for 102.
    QLabel* tip = test::hover(canvas, QPoint(int(std::lround(marks[0])), LinkPlot::kTop + 20));
    QVERIFY(tip != nullptr);
    QCOMPARE(tip->text(), atStep);
    // The tooltip is shared by the whole application, so it is put away before the next row looks
    // for its own.
    QToolTip::hideText();
}

// Supplies main with the application object that widgets need. The .moc is included below because
// a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(LinkPlotTest)
#include "link_plot_qttest.moc"
