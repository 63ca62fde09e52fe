// Checks of the level meter: conversions, the drawn picture by level (bars, marker, scale,
// readout), the 2-second peak hold on a driven clock, and the painted pixels.
#include <QImage>
#include <QtTest>
#include <cmath>
#include <memory>
#include <optional>

#include "console/theme.h"
#include "console/vu_meter.h"

using namespace vn;
using Kind = CanvasItem::Kind;

namespace {

// One colour zone's stretch of the level bar. Neighbouring zones share an edge, as in {0, 392}
// followed by {392, 441}. The defaulted equality is what lets QCOMPARE match a whole list of bars
// at once.
struct Bar {
    int x1, x2;
    QString colour;
    bool operator==(const Bar&) const = default;
};

// The peak marker, reduced to the pixel its level maps to. The drawn rectangle is three wide and
// runs from p - 2 to p + 1, so a peak at 0 dB on a 490-wide meter gives p = 490 and a rectangle
// from 488 to 491.
struct Marker {
    int p;
    QString colour;
    bool operator==(const Marker&) const = default;
};

// The meter's picture, sorted into its parts.
struct Picture {
    // Counted rather than flagged, so a redraw that left the previous band in place would show up
    // as 2.
    int bands = 0;
    QList<Bar> bars;
    std::optional<Marker> marker;
    QList<std::pair<int, QString>> lines;                // x, colour
    QList<std::pair<int, QString>> labels;               // x, text
    std::optional<std::pair<QString, QString>> readout;  // text, colour
};

// An invalid QColor would report its name as "#000000"; giving it a word of its own keeps an item
// without a fill from passing for a black one.
QString hex(const QColor& c) {
    return c.isValid() ? c.name() : QStringLiteral("none");
}

// Sorts the meter's items by geometry, since an item carries no role of its own. The row ranges
// tell the rectangles apart: 0 to 20 is the band, 2 to 18 a bar, 1 to 19 the marker. Lists keep
// drawing order, so comparing them also checks that bars, ticks and labels come from left to
// right.
Picture parse(const VUMeter& m) {
    Picture pic;
    for (const CanvasItem& it : m.items()) {
        // value() yields (0, 0) for a point that is not there, so a text item with a single anchor
        // point can be read the same way as a rectangle.
        const QPointF a = it.points.value(0), b = it.points.value(1);
        switch (it.kind) {
            case Kind::Rect:
                if (a == QPointF(0, 0) && b == QPointF(m.width(), 20)) {
                    ++pic.bands;
                    if (hex(it.fill) != QLatin1String(C::bar_bg)) qWarning("band colour");
                } else if (a.y() == 2 && b.y() == 18) {
                    pic.bars.append({int(a.x()), int(b.x()), hex(it.fill)});
                } else if (a.y() == 1 && b.y() == 19 && b.x() - a.x() == 3) {
                    // Turns the left edge back into the level's pixel: a rectangle starting at 324
                    // is a marker at 326.
                    pic.marker = Marker{int(a.x()) + 2, hex(it.fill)};
                } else {
                    qWarning("unexpected rectangle");
                }
                break;
            case Kind::Line:
                // A line of another height or width is left out of the picture, so the comparison
                // with the expected ticks fails on the shorter list.
                if (a.x() == b.x() && a.y() == 0 && b.y() == 20 && it.width == 1)
                    pic.lines.append({int(a.x()), hex(it.fill)});
                break;
            case Kind::Text:
                // The readout hangs by its right end, two pixels inside the meter and halfway down
                // the 20-row band.
                if (it.anchor == QLatin1String("e") && a == QPointF(m.width() - 2, 10)) {
                    pic.readout = std::pair{it.text, hex(it.fill)};
                    if (it.font.pointSize() != 8 || !it.font.bold()) qWarning("readout font");
                } else if ((it.anchor == QLatin1String("center") || it.anchor == QLatin1String("e")) &&
                           a.y() == 28 &&
                           hex(it.fill) == QLatin1String(C::muted) && it.font.pointSize() == 7) {
                    pic.labels.append({int(a.x()), it.text});
                }
                break;
            default:
                break;
        }
    }
    return pic;
}

// Pixels of -60, -48, -36, -24, -18, -12, -6, -3 and 0 dB at width 490, fractions dropped: -3 dB
// is 57/60 * 490 = 465.5, hence 465. dbToPixels walks its dB values in this same order.
const QList<int> kTickX490{0, 98, 196, 294, 343, 392, 441, 465, 490};
// Just the upper five ticks carry a text; the four from -60 to -24 dB are bare lines.
const QList<std::pair<int, QString>> kLabels490{
    {343, "-18"}, {392, "-12"}, {441, "-6"}, {465, "-3"}, {490, "0"}};

QList<std::pair<int, QString>> lines_in(const QString& colour) {
    QList<std::pair<int, QString>> out;
    for (int x : kTickX490)
        out.append({x, colour});
    return out;
}

// A meter on a clock the test sets by hand: assigning now moves time for the next draw. The clock
// captures this, so a Rig has to stay where it was built. Members are destroyed in reverse order,
// which removes the meter before its parent widget; canvasDestroyedByItsParent covers the opposite
// order.
struct Rig {
    QWidget parent;
    double now = 100.0;
    std::unique_ptr<VUMeter> meter;
    explicit Rig(int width = 490) : meter(std::make_unique<VUMeter>(&parent, width)) {
        meter->set_clock([this] { return now; });
    }
};

}  // namespace

// Lets these types serve as test data columns. The macro specialises a template of the global
// namespace, so it has to stand outside the unnamed one above.
Q_DECLARE_METATYPE(QList<Bar>)
Q_DECLARE_METATYPE(std::optional<Marker>)

class VUMeterTest : public QObject {
    Q_OBJECT
  private slots:
    void levelToDb() {
        // The conversion is 20 * log10(level) with a floor at -80 dB. Zero, negative and NaN
        // levels, which have no usable logarithm, land on the floor, and so does 1e-5, which would
        // be -100. There is no ceiling: 10.0 gives +20.
        const std::pair<double, double> cases[] = {
            {0.0, -80.0},  {-0.5, -80.0}, {std::nan(""), -80.0}, {1e-11, -80.0}, {1e-5, -80.0},
            {1e-4, -80.0}, {1.0, 0.0},    {0.1, -20.0},          {10.0, 20.0},   {0.001, -60.0},
        };
        for (const auto& [level, db] : cases)
            QVERIFY2(std::abs(VUMeter::_lin_to_db(level) - db) < 1e-9,
                     qPrintable(QString::number(level)));
        QVERIFY(std::abs(VUMeter::_lin_to_db(0.5) - (-6.0206)) < 1e-4);
    }

    void dbToPixels() {
        Rig r400(400), r490;
        const int db[] = {-60, -48, -36, -24, -18, -12, -6, -3, 0};
        const int x400[] = {0, 80, 160, 240, 280, 320, 360, 380, 400};
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(r400.meter->_db_to_px(db[i]), x400[i]);
            QCOMPARE(r490.meter->_db_to_px(db[i]), kTickX490[i]);
        }
        // Outside the scale the pixel is clamped to the ends: 6.5 dB would otherwise fall at 543.
        // NaN goes to the left end.
        QCOMPARE(r490.meter->_db_to_px(-80), 0);
        QCOMPARE(r490.meter->_db_to_px(6.5), 490);
        QCOMPARE(r490.meter->_db_to_px(std::nan("")), 0);
        // Shows truncation instead of rounding: -59.88 dB works out at 0.98 pixels and stays 0,
        // while -59.87 dB reaches 1.06 and becomes 1.
        QCOMPARE(r490.meter->_db_to_px(-59.88), 0);
        QCOMPARE(r490.meter->_db_to_px(-59.87), 1);
    }

    void newMeterIsEmpty() {
        QWidget parent;
        VUMeter standard(&parent);
        QCOMPARE(standard.width(), 400);
        QCOMPARE(standard.canvas()->size(), QSize(400, 36));
        QCOMPARE(standard.canvas()->parentWidget(), &parent);

        Rig rig;
        const Picture pic = parse(*rig.meter);
        // One band, nine ticks and five labels. The readout is missing until the first draw, even
        // though a draw of silence does add one.
        QCOMPARE(rig.meter->items().size(), size_t(15));
        QCOMPARE(pic.bands, 1);
        QVERIFY(pic.bars.isEmpty());
        QVERIFY(!pic.marker);
        QVERIFY(!pic.readout);
        QCOMPARE(pic.lines, lines_in(C::border));
        QCOMPARE(pic.labels, kLabels490);
        QCOMPARE(rig.meter->held_peak_db(), -80.0);
    }

    void drawByLevel_data() {
        QTest::addColumn<double>("level");
        QTest::addColumn<QList<Bar>>("bars");
        QTest::addColumn<std::optional<Marker>>("marker");
        QTest::addColumn<QString>("readout");
        QTest::addColumn<QString>("readout_colour");
        const QString g = C::green, y = C::yellow, r = C::red, m = C::muted;
        // Zone edges at width 490: -12 dB is 48/60 * 490 = 392 and -6 dB is 54/60 * 490 = 441.
        const QList<Bar> full{{0, 392, g}, {392, 441, y}, {441, 490, r}};
        QTest::newRow("silence") << 0.0 << QList<Bar>{} << std::optional<Marker>{}
                                 << QStringLiteral("— dB") << m;
        QTest::newRow("negative") << -0.7 << QList<Bar>{} << std::optional<Marker>{}
                                  << QStringLiteral("— dB") << m;
        QTest::newRow("0.001 is -60 dB")
            << 0.001 << QList<Bar>{} << std::optional<Marker>{} << QStringLiteral("— dB") << m;
        // 0.00101 is about -59.91 dB, or 0.7 pixels, which truncates to 0. So the readout already
        // shows a number while there is still no bar and no marker.
        QTest::newRow("a little above -60 dB")
            << 0.00101 << QList<Bar>{} << std::optional<Marker>{} << QStringLiteral("-60 dB") << m;
        // 40/60 * 490 = 326.67, cut to 326. The bar and marker are green here, but the readout
        // stays muted below the yellow zone.
        QTest::newRow("-20 dB") << 0.1 << QList<Bar>{{0, 326, g}} << std::optional<Marker>{{326, g}}
                                << QStringLiteral("-20 dB") << m;
        QTest::newRow("full scale")
            << 1.0 << full << std::optional<Marker>{{490, r}} << QStringLiteral("+0 dB") << r;
        QTest::newRow("just above full scale")
            << 1.01 << full << std::optional<Marker>{{490, r}} << QStringLiteral("+0 dB") << r;
        // The bar and marker stop at the right edge, while the readout goes on to +6 dB.
        QTest::newRow("twice full scale")
            << 2.0 << full << std::optional<Marker>{{490, r}} << QStringLiteral("+6 dB") << r;
        // A zone includes its lower edge: at -12 dB the marker and readout are already yellow,
        // though the yellow bar would have no width and is left out.
        QTest::newRow("exactly -12 dB")
            << std::pow(10.0, -12.0 / 20.0) << QList<Bar>{{0, 392, g}}
            << std::optional<Marker>{{392, y}} << QStringLiteral("-12 dB") << y;
        // No level maps to exactly -6 dB; 10^(-6/20) lands a hair below it, on the
        // yellow side by dB but at the red zone's first pixel.
        QTest::newRow("a hair below -6 dB")
            << std::pow(10.0, -6.0 / 20.0) << QList<Bar>{{0, 392, g}, {392, 441, y}}
            << std::optional<Marker>{{441, y}} << QStringLiteral("-6 dB") << y;
    }

    void drawByLevel() {
        QFETCH(double, level);
        QFETCH(QList<Bar>, bars);
        QFETCH(std::optional<Marker>, marker);
        QFETCH(QString, readout);
        QFETCH(QString, readout_colour);
        Rig rig;
        rig.meter->draw(level);
        const Picture pic = parse(*rig.meter);
        QCOMPARE(pic.bands, 1);
        QCOMPARE(pic.bars, bars);
        // Has to come before the next line: QCOMPARE leaves the function on a mismatch, so the
        // marker is not dereferenced when the picture has none. The readout check below guards its
        // two comparisons likewise.
        QCOMPARE(pic.marker.has_value(), marker.has_value());
        if (marker) QCOMPARE(*pic.marker, *marker);
        QVERIFY(pic.readout);
        QCOMPARE(pic.readout->first, readout);
        QCOMPARE(pic.readout->second, readout_colour);
        QCOMPARE(pic.lines, lines_in(QStringLiteral("#2d333b")));
        QCOMPARE(pic.labels, kLabels490);
    }

    void pictureOrderAndSize() {
        Rig rig;
        rig.meter->draw(1.0);
        const auto& items = rig.meter->items();
        // The fullest picture: band, three bars, marker, nine ticks, five labels and the readout.
        QCOMPARE(items.size(), size_t(20));
        // Band, three bars, marker, then the scale over them, the readout on top.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(items[i].kind, Kind::Rect);
        QCOMPARE(items[5].kind, Kind::Line);
        QCOMPARE(items.back().kind, Kind::Text);
        QCOMPARE(items.back().anchor, QStringLiteral("e"));
        // Redrawing rebuilds the picture instead of adding to it.
        for (double level : {0.0, 0.001, 0.01, 0.3, 0.6, 1.0, 3.0, 0.0}) {
            // Eight steps make 0.4 s, well inside the two-second hold, so the marker of the
            // loudest level so far stays among the items.
            rig.now += 0.05;
            rig.meter->draw(level);
            QVERIFY(rig.meter->items().size() <= 20);
        }
        rig.meter->draw(0.1);
        rig.meter->draw(0.1);
        QCOMPARE(rig.meter->items().size(), size_t(18));  // band, green, marker, 9+5, readout
    }

    void readoutRounding() {
        // Halves go to the even neighbour: -6.5 gives -6 but -7.5 gives -8. The sign is that of
        // the value before rounding, hence "-0 dB" for -0.3. The dash is also chosen before
        // rounding: -59.99 still prints as -60, and -60.0 does not.
        const std::pair<double, const char*> cases[] = {
            {-6.5, "-6 dB"}, {-7.5, "-8 dB"},    {-59.5, "-60 dB"}, {-18.2, "-18 dB"},
            {-0.3, "-0 dB"}, {-0.5, "-0 dB"},    {0.0, "+0 dB"},    {0.5, "+0 dB"},
            {1.5, "+2 dB"},  {-59.99, "-60 dB"}, {-60.0, "— dB"},   {-80.0, "— dB"},
        };
        for (const auto& [db, text] : cases)
            QVERIFY2(VUMeter::readout_text(db) == QString::fromUtf8(text),
                     qPrintable(QStringLiteral("%1 -> %2").arg(db).arg(VUMeter::readout_text(db))));
    }

    void peakHoldsTwoSeconds() {
        Rig rig;
        rig.now = 10.0;
        rig.meter->draw(1.0);
        const double later[] = {11.0, 11.5, 12.0};  // 2.0 s exactly still holds
        for (double t : later) {
            rig.now = t;
            // The quieter level neither moves the held marker nor extends its time.
            rig.meter->draw(0.1);
            QCOMPARE(parse(*rig.meter).marker, (std::optional<Marker>{{490, C::red}}));
        }
        rig.now = 12.001;
        rig.meter->draw(0.1);
        // Once the hold has run out, the marker drops straight to the level being drawn, -20 dB at
        // 326.
        QCOMPARE(parse(*rig.meter).marker, (std::optional<Marker>{{326, C::green}}));
        QCOMPARE(parse(*rig.meter).readout->first, QStringLiteral("-20 dB"));
    }

    void equalLevelDoesNotRestartTheHold() {
        Rig rig;
        rig.now = 0.5;
        rig.meter->draw(0.5);
        rig.now = 2.0;
        rig.meter->draw(0.5);
        // Had the second draw restarted the hold, the peak would be 0.6 s old here and the marker
        // would still stand at 440, the pixel of -6.02 dB.
        rig.now = 2.6;  // more than 2 s after the first, not after the second
        rig.meter->draw(0.1);
        QCOMPARE(parse(*rig.meter).marker, (std::optional<Marker>{{326, C::green}}));
    }

    void silenceAfterALoudLevel() {
        {
            Rig rig;
            rig.now = 5.0;
            rig.meter->draw(1.0);
            rig.now = 6.0;
            rig.meter->draw(0.0);
            const Picture pic = parse(*rig.meter);
            QCOMPARE(pic.marker, (std::optional<Marker>{{490, C::red}}));
            QVERIFY(pic.bars.isEmpty());
            // The readout follows the current level, not the held peak.
            QCOMPARE(
                pic.readout,
                (std::optional<std::pair<QString, QString>>{{QStringLiteral("— dB"), C::muted}}));
        }
        {
            Rig rig;
            rig.now = 5.0;
            rig.meter->draw(1.0);
            rig.now = 7.5;
            rig.meter->draw(0.0);
            QVERIFY(!parse(*rig.meter).marker);
            // Silence takes over as the new peak at the -80 dB floor, which lies below the scale
            // and so has no marker.
            QCOMPARE(rig.meter->held_peak_db(), -80.0);
        }
    }

    void paintedPixels() {
        Rig rig;
        rig.meter->draw(1.0);
        // grab() renders the widget without it being shown. The image is measured in device
        // pixels, so the size check and the probes below count on a device pixel ratio of 1.
        const QImage img = rig.meter->canvas()->grab().toImage();
        QCOMPARE(img.size(), QSize(490, 36));
        const struct {
            int x, y;
            const char* colour;
        } probes[] = {
            {1, 10, C::green},   {391, 10, C::green}, {393, 10, C::yellow}, {440, 10, C::yellow},
            {442, 10, C::red},   {486, 2, C::red},    {392, 10, "#2d333b"}, {441, 10, "#2d333b"},
            {0, 10, "#2d333b"},  {200, 1, C::bar_bg}, {200, 18, C::bar_bg}, {200, 19, C::bar_bg},
            {200, 17, C::green}, {200, 2, C::green},  {200, 20, C::bg},     {489, 5, C::red},
            {100, 33, C::bg},
        };
        // The probes sit on both sides of each edge: 391 is the last green column, 392 the tick
        // painted over the bars, 393 yellow. Rows 2 and 17 are the bar's first and last, and row
        // 20 is the first below the band.
        for (const auto& p : probes)
            QVERIFY2(img.pixelColor(p.x, p.y) == QColor(p.colour),
                     qPrintable(QStringLiteral("(%1,%2) is %3, want %4")
                                    .arg(p.x)
                                    .arg(p.y)
                                    .arg(img.pixelColor(p.x, p.y).name(), p.colour)));
    }

    void textsSitOnTheirAnchors() {
        Rig rig;
        rig.meter->draw(0.03);  // about -30 dB: the band behind the readout is empty
        const QImage img = rig.meter->canvas()->grab().toImage();
        // Horizontal extent of the ink in a box of the picture.
        auto ink = [&](int x0, int x1, int y0, int y1, const QColor& ground) {
            // These start values make a box without ink return right = -1, which fails the checks
            // on the right edge or the centre below.
            int left = img.width(), right = -1, top = img.height(), bottom = -1;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Tick lines cross the readout's box at 441 and 465, so their colour is
                    // skipped along with the background.
                    if (c == ground || c == QColor("#2d333b")) continue;
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
            return QRect(QPoint(left, top), QPoint(right, bottom));
        };
        // Readout: ink ends a bearing short of x 488 and starts one advance before it.
        const QRect readout = ink(400, 490, 2, 18, QColor(C::bar_bg));
        // Measured with the font the readout uses, so the expected left edge adapts to the
        // machine's fonts. The text must match the level drawn above: 0.03 is -30.46 dB.
        const int advance =
            qRound(QFontMetricsF(ui_font(8, true)).horizontalAdvance(QStringLiteral("-30 dB")));
        QVERIFY2(readout.right() >= 484 && readout.right() <= 487,
                 qPrintable(QString::number(readout.right())));
        QVERIFY2(
            std::abs(readout.left() - (488 - advance)) <= 2,
            qPrintable(QStringLiteral("left %1, advance %2").arg(readout.left()).arg(advance)));
        QVERIFY2(
            std::abs((readout.top() + readout.bottom()) / 2.0 - 10) <= 2,
            qPrintable(QStringLiteral("rows %1..%2").arg(readout.top()).arg(readout.bottom())));
        // Scale label "-12": centred on (392, 28).
        const QRect label = ink(372, 412, 21, 36, QColor(C::bg));
        QVERIFY2(std::abs((label.left() + label.right()) / 2.0 - 392) <= 1.5,
                 qPrintable(QStringLiteral("cols %1..%2").arg(label.left()).arg(label.right())));
        QVERIFY2(std::abs((label.top() + label.bottom()) / 2.0 - 28) <= 2,
                 qPrintable(QStringLiteral("rows %1..%2").arg(label.top()).arg(label.bottom())));
        // The "0" label is centred on the right edge: its left half shows, ending at the edge.
        const QRect zero = ink(475, 490, 21, 36, QColor(C::bg));
        QVERIFY2(zero.left() >= 484 && zero.right() == 489,
                 qPrintable(QStringLiteral("cols %1..%2").arg(zero.left()).arg(zero.right())));
    }

    void canvasDestroyedByItsParent() {
        auto parent = std::make_unique<QWidget>();
        VUMeter meter(parent.get(), 490);
        meter.draw(1.0);
        // The meter outlives its canvas here and must notice: canvas() turns null, and a later
        // draw leaves no items but still keeps the peak.
        parent.reset();  // a rebuild destroys the widgets first
        QVERIFY(meter.canvas() == nullptr);
        meter.draw(0.5);
        QVERIFY(meter.items().empty());
        // No clock is set in this test, so the hold runs on the meter's default one; the two draws
        // follow each other well within two seconds.
        QCOMPARE(meter.held_peak_db(), 0.0);  // still the louder earlier peak
    }
};

// Supplies main() and the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(VUMeterTest)
#include "vu_meter_qttest.moc"
