// The link plot: counters in, a drawing out. Each row feeds counters second by second and
// checks the drawn series and marks against the figures it expects.
#include <QtTest>

#include "console/link_history.h"
#include "console/link_plot.h"
#include "console/strings.h"
#include "console/theme.h"

using namespace vn;

namespace {

// Counter rows become a LinkHistory, LinkPlot draws it for a given moment, and the resulting
// canvas items are searched for the series and marks a row expects. Positions are worked out again
// here from the plot's edge constants, so most checks compare coordinates and need no pixels. The
// legend test draws an empty history, measures the words with their own fonts and then looks at
// the painted right margin. Both tests read the global LANG through the translated texts, which is
// why it is put back after each run.
struct Feed {
    double t;
    std::size_t fill;  // frames of 20 ms
    float target, delay;
    int kbps;
    std::uint64_t concealed, dropped, rejoins;
};

// In an expected mark t is a time in seconds, but in the list collected from the drawing the same
// field holds an x coordinate. The comparison passes only the expected one through xOf.
struct Mark {
    QString kind;  // "conceal", "drop", "rejoin"
    double t;
};

// Fill is expected in milliseconds though it is fed in frames: 5 frames of 20 ms give 100.
struct Expect {
    int points;           // per series
    double fillMs, targetMs, delayMs, kbps;  // the newest sample
    double scale;         // the millisecond scale
    QList<Mark> marks;
};

constexpr double kPlotW = LinkPlot::kRight - LinkPlot::kLeft;
constexpr double kPlotH = LinkPlot::kBottom - LinkPlot::kTop;

// The time axis spans 300 s and ends at now on the right edge. With now = 350, a sample at 100
// lies 250/300 of the width left of that edge, and one at 50 would sit exactly on the left edge.
double xOf(double t, double now) {
    return LinkPlot::kRight - (now - t) / 300.0 * kPlotW;
}

}  // namespace

// QFETCH and addColumn carry these types in a QVariant, so both must be declared as metatypes
// before the first use below.
Q_DECLARE_METATYPE(QList<Feed>)
Q_DECLARE_METATYPE(Expect)

class LinkPlotTest : public QObject {
    Q_OBJECT
  private slots:
    void draws_the_counters_data();
    void draws_the_counters();
    void legend_fits_data();
    void legend_fits();
    // Qt Test runs this after every data row, even when a failed check has left the test early, so
    // a row in English can't leak its language into the next.
    void cleanup() { LANG = QStringLiteral("it"); }
};

// Values in a row are streamed in the order of the columns, and each Feed is t, fill, target,
// delay, kbps, concealed, dropped, rejoins.
void LinkPlotTest::draws_the_counters_data() {
    QTest::addColumn<QList<Feed>>("feed");
    QTest::addColumn<double>("now");
    QTest::addColumn<Expect>("expect");

    QTest::newRow("steady link, no marks")
        << QList<Feed>{{10, 4, 80, 120, 128, 0, 0, 0}, {11, 5, 80, 121, 128, 0, 0, 0},
                       {12, 4, 80, 119, 128, 0, 0, 0}}
        << 12.0 << Expect{3, 80, 80, 119, 128, 200, {}};
    // Marks come from rises between neighbouring samples: concealed 0 to 6 at 101, dropped 0 to 2
    // at 102, then concealed 6 to 40 and rejoins 0 to 1 together at 103. At 104 the totals stand
    // still, so nothing is marked. Now is 6 s past the newest sample, so the lines must end short
    // of the right edge.
    QTest::newRow("concealment, a drop and a rejoin are marked where they happened")
        << QList<Feed>{{100, 4, 80, 120, 128, 0, 0, 0},
                       {101, 3, 80, 120, 128, 6, 0, 0},
                       {102, 4, 80, 120, 96, 6, 2, 0},
                       {103, 0, 100, 150, 96, 40, 2, 1},
                       {104, 5, 100, 150, 96, 40, 2, 1}}
        << 110.0
        << Expect{5, 100, 100, 150, 96, 200,
                  {{"conceal", 101}, {"drop", 102}, {"conceal", 103}, {"rejoin", 103}}};
    // One sample still gives two points per series, enough for a line. The delay of 430 is rounded
    // up to a scale of 500.
    QTest::newRow("a long delay widens the scale in steps of 100 ms")
        << QList<Feed>{{0, 10, 80, 430, 64, 0, 0, 0}} << 0.0 << Expect{2, 200, 80, 430, 64, 500, {}};
    // The sample at 0 is 350 s old and leaves the drawing, yet the rise from 0 to 9 at 100 must
    // keep its mark although the sample it rose from is gone.
    QTest::newRow("samples older than five minutes fall off")
        << QList<Feed>{{0, 4, 80, 120, 128, 0, 0, 0}, {100, 4, 80, 120, 128, 9, 0, 0},
                       {350, 4, 80, 120, 128, 9, 0, 0}}
        << 350.0 << Expect{2, 80, 80, 120, 128, 200, {{"conceal", 100}}};
    // The totals fall from 50, 7 and 3 to zero. They are unsigned, so a plain difference would
    // wrap to a huge rise and mark an event that never happened.
    QTest::newRow("counters of a new engine start over without a mark")
        << QList<Feed>{{0, 4, 80, 120, 128, 50, 7, 3}, {1, 4, 80, 120, 128, 0, 0, 0}}
        << 1.0 << Expect{2, 80, 80, 120, 128, 200, {}};
    // With all values at zero the scale still stands at 200, and the four lines lie on the bottom
    // edge.
    QTest::newRow("idle engine: bitrate and target at zero still drawn")
        << QList<Feed>{{0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}
        << 1.0 << Expect{2, 0, 0, 0, 0, 200, {}};
}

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
    // Checked before any height, because yMs below divides by the expected scale.
    QCOMPARE(plot.msScale(), expect.scale);

    const double newest = history.samples().back().t;
    const auto yMs = [&](double ms) { return LinkPlot::kBottom - ms / expect.scale * kPlotH; };
    // Bitrate has its own fixed scale up to 320, whatever the milliseconds do: 128 is drawn at 40
    // % of the height.
    const auto yK = [&](double k) { return LinkPlot::kBottom - k / 320.0 * kPlotH; };
    struct Series {
        const char* colour;
        double y;
        bool dashed;
    };
    for (const Series& s : {Series{C::green, yMs(expect.fillMs), false},
                            Series{C::yellow, yMs(expect.targetMs), true},
                            Series{C::accent, yMs(expect.delayMs), false},
                            Series{C::orange, yK(expect.kbps), true}}) {
        const CanvasItem* line = nullptr;
        // Colour alone doesn't identify a series, so dash style and point count must match too. A
        // solid series needs an empty dash list, a dashed one a non-empty list.
        for (const CanvasItem& i : items)
            if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(s.colour) &&
                i.dash.isEmpty() != s.dashed && i.points.size() == expect.points)
                line = &i;
        QVERIFY2(line, s.colour);
        QCOMPARE(line->points.back().x(), xOf(newest, now));
        QVERIFY2(std::abs(line->points.back().y() - s.y) < 0.01,
                 qPrintable(QStringLiteral("%1: %2 vs %3").arg(s.colour).arg(line->points.back().y()).arg(s.y)));
    }

    QList<Mark> drawn;
    // Marks are told apart by shape: a polygon starting on the top edge is a concealment, any
    // other polygon a drop, and a red dashed line a rejoin. The polygon's third point gives the x
    // of the event.
    for (const CanvasItem& i : items) {
        if (i.kind == CanvasItem::Kind::Polygon) {
            const double x = i.points[2].x();
            const bool top = i.points[0].y() == LinkPlot::kTop;
            drawn.push_back({top ? "conceal" : "drop", x});
        } else if (i.kind == CanvasItem::Kind::Line && i.fill == QColor(C::red) && !i.dash.isEmpty()) {
            drawn.push_back({"rejoin", i.points[0].x()});
        }
    }
    // The loop below only looks for expected marks and would pass over an extra one, so the counts
    // must agree first.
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

// Every word of the legend is on the canvas, whole and apart from its neighbours, in both
// languages (the Italian words are the longer).
void LinkPlotTest::legend_fits() {
    QFETCH(QString, lang);
    LANG = lang;
    LinkPlot plot;
    plot.draw(LinkHistory(), 0);
    QStringList want;
    for (const char* key : {"plot_fill", "plot_target", "plot_delay", "plot_rate", "plot_conc",
                            "plot_drop", "plot_rejoin"})
        want << t(key);
    QStringList seen;
    qreal previousRight = -1;
    for (const CanvasItem& i : plot.items()) {
        if (i.kind != CanvasItem::Kind::Text || !want.contains(i.text)) continue;
        seen << i.text;
        // Anchor "w" puts the point at the text's left edge; the right edge below is computed on
        // that basis.
        QCOMPARE(i.anchor, QStringLiteral("w"));
        const qreal left = i.points[0].x();
        const qreal right = left + QFontMetrics(i.font).horizontalAdvance(i.text);
        QVERIFY2(left >= LinkPlot::kLegendMargin - 0.01 &&
                     right <= LinkPlot::kWidth - LinkPlot::kLegendMargin + 0.01,
                 qPrintable(QStringLiteral("%1: %2..%3").arg(i.text).arg(left).arg(right)));
        QVERIFY2(left >= previousRight + LinkPlot::kLegendMinGap - 0.01, qPrintable(i.text));
        previousRight = right;
    }
    // Equal lists mean that each word was drawn once and in this order, so a missing or doubled
    // word fails here.
    QCOMPARE(seen, want);

    // As painted: nothing of the legend reaches into the canvas's right margin.
    plot.resize(plot.sizeHint());
    // The fixed pixel format makes the colours comparable as plain numbers once the alpha byte is
    // masked off.
    const QImage img = plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb bg = QColor(C::bg).rgb() & 0xffffff;
    for (int y = 1; y < LinkPlot::kTop - 2; ++y)
        for (int x = LinkPlot::kWidth - LinkPlot::kLegendMargin + 1; x < LinkPlot::kWidth - 1; ++x)
            QVERIFY2((img.pixel(x, y) & 0xffffff) == bg,
                     qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
}

// Supplies the QApplication that widgets and fonts need; the moc file follows because the Q_OBJECT
// class lives in this source file.
QTEST_MAIN(LinkPlotTest)
#include "link_plot_qttest.moc"
