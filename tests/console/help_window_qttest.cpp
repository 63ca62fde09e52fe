// Checks of the help window: every diagram item against the expected drawing in both
// languages and both system variants, the cards' lines and the platform note, placement,
// wheel scrolling, width behaviour, modality and closing. With VN_SCREENSHOT_DIR set it also
// saves the whole window in each language as a PNG.
#include <QDir>
#include <QFontMetricsF>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>
#include <memory>
#include <vector>

#include "console/canvas.h"
#include "console/help_window.h"
#include "console/strings.h"
#include "console/theme.h"

using namespace vn;
using Kind = CanvasItem::Kind;

// Puts HelpVariant into Qt's meta-type system, which QTest::addColumn and QFETCH need to carry it
// as a test data column. The macro has to stand at global scope, hence the qualified name and its
// place before the anonymous namespace.
Q_DECLARE_METATYPE(vn::HelpVariant)

namespace {

// Palette colours written out, so a wrong role in the window shows as a wrong value here.
namespace hex {
// Keep these in lower case with six digits. The item colours pass through name() first, but the
// label and role checks compare them as plain strings with QColor::name() output or style sheet
// text.
const QString panel2 = "#0d1117", border = "#30363d", accent = "#00b4d8", green = "#06d6a0",
              yellow = "#ffd166", red = "#ef476f", orange = "#f4a261", text = "#c9d1d9",
              muted = "#6e7681", white = "#f0f6fc", black = "#000000", pure_white = "#ffffff",
              box = "#161b22";
}  // namespace hex

// One expected canvas item. Empty colours mean none.
struct Item {
    // Rect and Oval hold two opposite corners in pts, Line its two ends, Polygon its vertices and
    // Text a single anchor point. The fill doubles as the colour of lines and text. The defaults
    // here are what the short builders below leave untouched.
    Kind kind = Kind::Rect;
    QVector<QPointF> pts;
    QString fill, outline;
    qreal width = 1;
    QString text;
    int size = 0;
    bool bold = false;
    QString anchor = QStringLiteral("center");
    bool arrow = false;
    QVector<qreal> dash;
    QString justify = QStringLiteral("left");
};

// The builders below fill in what their kind needs on top of this. An empty fill or outline later
// reads as "none", the same word an invalid QColor on a canvas item gives.
Item make(Kind kind, QVector<QPointF> pts, QString fill, QString outline = {}, qreal w = 1) {
    Item i;
    i.kind = kind;
    i.pts = std::move(pts);
    i.fill = std::move(fill);
    i.outline = std::move(outline);
    i.width = w;
    return i;
}
Item R(qreal x1, qreal y1, qreal x2, qreal y2, QString fill, QString outline = {}, qreal w = 1) {
    return make(Kind::Rect, {{x1, y1}, {x2, y2}}, fill, outline, w);
}
// The outline gets the fill's colour, so a canvas oval drawn without an outline, or with another
// one, fails the comparison.
Item O(qreal x1, qreal y1, qreal x2, qreal y2, QString colour) {
    return make(Kind::Oval, {{x1, y1}, {x2, y2}}, colour, colour, 1);
}
// The colour goes into fill and the outline stays empty, because describe() reads a line's colour
// from fill.
Item Ln(qreal x1, qreal y1, qreal x2, qreal y2, QString colour, qreal w, bool arrow = false,
        QVector<qreal> dash = {}) {
    Item i = make(Kind::Line, {{x1, y1}, {x2, y2}}, colour, {}, w);
    i.arrow = arrow;
    i.dash = dash;
    return i;
}
Item P(QVector<QPointF> pts, QString fill) {
    return make(Kind::Polygon, pts, fill);
}
// The point is the middle of the text block unless another anchor is given.
Item T(qreal x, qreal y, QString text, QString colour, int size, bool bold = false,
       QString anchor = QStringLiteral("center")) {
    Item i = make(Kind::Text, {{x, y}}, colour);
    i.text = text;
    i.size = size;
    i.bold = bold;
    i.anchor = anchor;
    return i;
}
// Anchor "w" makes x the left edge of the text, while y is still its vertical middle, as
// text_ink() works it out.
Item W(qreal x, qreal y, QString text, QString colour, int size, bool bold = false) {
    return T(x, y, text, colour, size, bold, QStringLiteral("w"));
}

// Both overloads bring a colour to the same lower-case "#rrggbb" form, so a QColor from the canvas
// and a string from an expected item can be compared as text.
QString name(const QColor& c) {
    return c.isValid() ? c.name() : QStringLiteral("none");
}
QString name(const QString& c) {
    return c.isEmpty() ? QStringLiteral("none") : QColor(c).name();
}

QString points(const QVector<QPointF>& pts) {
    QStringList s;
    for (const QPointF& p : pts)
        s << QStringLiteral("(%1,%2)").arg(p.x()).arg(p.y());
    return s.join(QLatin1Char(' '));
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a newly added kind. The "?" is for values outside the listed ones.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Rect:
            return "rect";
        case Kind::Line:
            return "line";
        case Kind::Text:
            return "text";
        case Kind::Oval:
            return "oval";
        case Kind::Polygon:
            return "polygon";
    }
    return "?";
}

// A pattern of {4, 3} gives " dash 4/3" and an empty one adds nothing, so a solid line and a
// dashed line never describe alike.
QString dashes(const QVector<qreal>& d) {
    QStringList s;
    for (qreal v : d)
        s << QString::number(v);
    return s.isEmpty() ? QString() : QStringLiteral(" dash ") + s.join(QLatin1Char('/'));
}

// Every property that shows on screen for the kind, in one line, so a failure names it.
QString describe(Kind kind, const QVector<QPointF>& pts, const QString& fill,
                 const QString& outline, qreal width, const QString& text, const QFont* font,
                 int size, bool bold, const QString& anchor, bool arrow, const QVector<qreal>& dash,
                 const QString& justify) {
    // Both describe() overloads end here, so an actual and an expected item with the same visible
    // properties give the same string. A rectangle starts as "rect (10,25) (115,70)".
    QString s = QStringLiteral("%1 %2").arg(QLatin1String(kind_name(kind)), points(pts));
    switch (kind) {
        case Kind::Rect:
        case Kind::Oval:
        case Kind::Polygon:
            s += QStringLiteral(" fill %1 outline %2").arg(fill, outline);
            // Without an outline its width cannot be seen, so it is left out and a difference
            // there does not fail the test.
            if (outline != QLatin1String("none")) s += QStringLiteral(" width %1").arg(width);
            break;
        case Kind::Line:
            s += QStringLiteral(" %1 width %2%3%4")
                     .arg(fill)
                     .arg(width)
                     .arg(arrow ? QStringLiteral(" arrow") : QString())
                     .arg(dashes(dash));
            break;
        case Kind::Text:
            s += QStringLiteral(" \"%1\" %2 %3pt%4 anchor %5")
                     .arg(text, fill)
                     .arg(size)
                     .arg(bold ? QStringLiteral(" bold") : QString())
                     .arg(anchor);
            // Justification only shifts lines against each other, so it counts only when the text
            // has a line break, as in ":7500\n/live".
            if (text.contains(QLatin1Char('\n'))) s += QStringLiteral(" justify ") + justify;
            // Expected items pass no font. A family is therefore printed only for a canvas item
            // that departs from ui_font_family(), and that extra text alone makes the comparison
            // fail.
            if (font != nullptr && font->family() != ui_font_family())
                s += QStringLiteral(" family ") + font->family();
            break;
    }
    return s;
}

// Size and weight are read from the item's QFont, whereas an expected item stores them as plain
// fields.
QString describe(const CanvasItem& i) {
    return describe(i.kind, i.points, name(i.fill), name(i.outline), i.width, i.text, &i.font,
                    i.font.pointSize(), i.font.bold(), i.anchor, i.arrow_end, i.dash, i.justify);
}

QString describe(const Item& i) {
    return describe(i.kind, i.pts, name(i.fill), name(i.outline), i.width, i.text, nullptr, i.size,
                    i.bold, i.anchor, i.arrow, i.dash, i.justify);
}

// Picks one of two UTF-8 literals, Italian first and English second. The fromUtf8() call matters
// because many of these texts hold emoji, arrows or dashes.
struct Lang {
    bool en;
    QString operator()(const char* it, const char* english) const {
        return QString::fromUtf8(en ? english : it);
    }
};

// Expected items of the first card. In this and the following lists the order counts, since
// drawings() compares by index: moving an item here means moving it in the window too.
std::vector<Item> network(Lang L) {
    return {
        R(10, 25, 115, 70, "#1a2744", hex::border, 2),
        T(62, 39, "🏠  STUDIO", hex::white, 8, true),
        T(62, 55, "PC regia", hex::muted, 7),
        R(152, 25, 248, 70, "#0d1a0d", hex::accent, 2),
        T(200, 39, "☁  RELAY", hex::white, 8, true),
        T(200, 55, "Server", hex::muted, 7),
        R(285, 25, 390, 70, "#1a2744", hex::border, 2),
        T(337, 39, "📍  REMOTO", hex::white, 8, true),
        T(337, 55, "PC esterno", hex::muted, 7),
        Ln(115, 47, 152, 47, hex::accent, 2, true),
        T(133, 38, "TCP", hex::accent, 6, true),
        Ln(248, 47, 285, 47, hex::accent, 2, true),
        T(266, 38, "TCP", hex::accent, 6, true),
        W(10, 90, "LED:", hex::muted, 7),
        O(50, 85, 60, 95, hex::muted),
        W(64, 90, L("pronto", "ready"), hex::muted, 7),
        O(138, 85, 148, 95, hex::yellow),
        W(152, 90, "no relay", hex::yellow, 7),
        O(226, 85, 236, 95, hex::orange),
        W(240, 90, L("attesa peer", "waiting peer"), hex::orange, 7),
        O(314, 85, 324, 95, hex::green),
        W(328, 90, L("connesso", "connected"), hex::green, 7),
    };
}

// The scale is not even. From -60 to -24 each dB takes 4 px (x 10 to 154), from -24 to -18 it
// takes 6 px (154 to 190), and above that 10 px. Green thus ends at -12 (x 250), yellow at -6 (x
// 310) and red at 0 (x 370), and the dashed target line at x 190 sits on the -18 tick.
std::vector<Item> vu(Lang L) {
    return {
        R(10, 38, 250, 64, hex::green),
        R(250, 38, 310, 64, hex::yellow),
        R(310, 38, 370, 64, hex::red),
        R(10, 38, 370, 64, {}, hex::border, 1),
        Ln(10, 35, 10, 38, hex::muted, 1),
        T(10, 26, "-60", hex::muted, 6),
        Ln(58, 35, 58, 38, hex::muted, 1),
        T(58, 26, "-48", hex::muted, 6),
        Ln(106, 35, 106, 38, hex::muted, 1),
        T(106, 26, "-36", hex::muted, 6),
        Ln(154, 35, 154, 38, hex::muted, 1),
        T(154, 26, "-24", hex::muted, 6),
        Ln(190, 35, 190, 38, hex::muted, 1),
        T(190, 26, "-18", hex::muted, 6),
        Ln(250, 35, 250, 38, hex::muted, 1),
        T(250, 26, "-12", hex::muted, 6),
        Ln(310, 35, 310, 38, hex::muted, 1),
        T(310, 26, "-6", hex::muted, 6),
        Ln(370, 35, 370, 38, hex::muted, 1),
        T(370, 26, "0", hex::muted, 6),
        T(190, 14, "dBFS", hex::muted, 7),
        Ln(190, 34, 190, 68, hex::white, 2, false, {4, 3}),
        T(190, 78, "target", hex::white, 7),
        T(190, 88, "-18 dB", hex::white, 7, true),
        T(130, 51, "✓ OK", hex::black, 7, true),
        T(280, 51, L("ATT.", "CAUTION"), hex::black, 7, true),
        T(340, 51, "CLIP", hex::pure_white, 7, true),
    };
}

// Matters only for text of several lines, where the shorter line is centred under or over the
// longer one.
Item centred(Item i) {
    i.justify = QStringLiteral("center");
    return i;
}

// Both variants share the first row of 12 items, apart from the cable's name and the last box's
// label. What follows depends on the variant: one muted sentence on macOS, 12 more items
// elsewhere.
std::vector<Item> modes(Lang L, HelpVariant v) {
    const bool mac = v == HelpVariant::MacOS;
    const QString cable = mac ? "BlackHole" : "VB-Cable";
    std::vector<Item> items{
        W(10, 8, L("Modo A — ", "Mode A — ") + cable + L(" (~0 ms latenza)", " (~0 ms latency)"),
          hex::green, 8, true),
        R(10, 18, 90, 46, hex::box, hex::muted, 2),
        T(50, 32, "🎙 Mic", hex::muted, 7, true),
        Ln(90, 32, 102, 32, hex::muted, 2, true),
        R(102, 18, 182, 46, hex::box, hex::accent, 2),
        T(142, 32, "Velmora", hex::accent, 7, true),
        Ln(182, 32, 194, 32, hex::muted, 2, true),
        R(194, 18, 274, 46, hex::box, hex::green, 2),
        T(234, 32, cable, hex::green, 7, true),
        Ln(274, 32, 286, 32, hex::muted, 2, true),
        R(286, 18, 366, 46, hex::box, hex::orange, 2),
        T(326, 32, mac ? "DAW/OBS" : "RadioBOSS", hex::orange, 7, true),
    };
    // The early return leaves 13 items in the list. Because drawings() also compares the counts, a
    // second row drawn on macOS would fail the test.
    if (mac) {
        items.push_back(W(10, 68,
                          L("Modo B — non disponibile su macOS", "Mode B — not available on macOS"),
                          hex::muted, 8));
        return items;
    }
    // The same layout as the first row moved down by 52 px: boxes at y 18 to 46 become 70 to 98,
    // and the heading goes from y 8 to 60.
    for (Item i : {
             W(10, 60,
               L("Modo B — HTTP stream (~300-500 ms)", "Mode B — HTTP stream (~300-500 ms)"),
               hex::yellow, 8, true),
             R(10, 70, 90, 98, hex::box, hex::muted, 2),
             T(50, 84, "🎙 Mic", hex::muted, 7, true),
             Ln(90, 84, 102, 84, hex::muted, 2, true),
             R(102, 70, 182, 98, hex::box, hex::accent, 2),
             T(142, 84, "Velmora", hex::accent, 7, true),
             Ln(182, 84, 194, 84, hex::muted, 2, true),
             R(194, 70, 274, 98, hex::box, hex::yellow, 2),
             centred(T(234, 84, ":7500\n/live", hex::yellow, 7, true)),
             Ln(274, 84, 286, 84, hex::muted, 2, true),
             R(286, 70, 366, 98, hex::box, hex::orange, 2),
             T(326, 84, "RadioBOSS", hex::orange, 7, true),
         })
        items.push_back(i);
    return items;
}

// Two rows of boxes, the upper at y 28 to 54 and the lower at y 78 to 104. The dashed arrow at the
// end starts at x 97, the middle of the first box's bottom edge (10 to 184), and comes down to the
// top of the lower row.
std::vector<Item> onair(Lang L) {
    return {
        W(10, 18, "STUDIO →", hex::muted, 7, true),
        R(10, 28, 184, 54, "#1a0a0a", "#3d0000", 2),
        T(97, 41, L("🔴  VAI IN DIRETTA", "🔴  GO LIVE"), "#ff4444", 8, true),
        R(196, 28, 370, 54, "#6e0000", "#ff4444", 2),
        T(283, 41, L("⬛  FINE DIRETTA", "⬛  END"), hex::pure_white, 8, true),
        Ln(184, 41, 196, 41, hex::muted, 2, true),
        W(10, 68, L("REMOTO ↓", "REMOTE ↓"), hex::muted, 7, true),
        R(10, 78, 128, 104, "#0d1117", hex::border, 2),
        T(69, 91, L("⬛  IN ATTESA", "⬛  WAITING"), hex::muted, 7, true),
        R(140, 78, 258, 104, "#6e0000", "#ff4444", 2),
        T(199, 91, "🔴  ON AIR", hex::pure_white, 7, true),
        R(270, 78, 388, 104, "#0d1117", hex::border, 2),
        T(329, 91, L("⬛  FINE DIR.", "⬛  END"), hex::muted, 7, true),
        Ln(97, 54, 137, 78, "#ff4444", 1, true, {3, 2}),
    };
}

// Each bubble is a rectangle plus a triangle hanging 8 px below it (50 to 58 and 97 to 105). The
// two triangles mirror each other, one near the left corner and one near the right.
std::vector<Item> chat(Lang L) {
    return {
        R(20, 18, 170, 50, hex::accent),
        P({{30, 50}, {38, 50}, {32, 58}}, hex::accent),
        T(95, 28, "Studio", hex::black, 8, true),
        T(95, 42, L("Pronto!", "Ready!"), hex::black, 8),
        R(220, 65, 370, 97, hex::green),
        P({{360, 97}, {352, 97}, {358, 105}}, hex::green),
        T(295, 75, L("Remoto", "Remote"), hex::black, 8, true),
        T(295, 89, L("Tutto ok", "All good"), hex::black, 8),
    };
}

// The pixels a text item inks on its canvas, laid out as the canvas paints it.
QRectF text_ink(const CanvasItem& it) {
    const QFontMetricsF fm(it.font);
    const QStringList lines = it.text.split(QLatin1Char('\n'));
    qreal w = 0;
    for (const QString& l : lines)
        w = qMax(w, fm.horizontalAdvance(l));
    const QPointF a = it.points[0];
    // The widest line sets the block's width, so for a centred anchor the block starts half that
    // width left of the point.
    const qreal left = it.anchor == QLatin1String("w") ? a.x() : a.x() - w / 2;
    // The block of lines is centred on the anchor and the first baseline lies one ascent below its
    // top. With a line height of 10 and an ascent of 8, two lines at y 84 get baselines at 84 - 10
    // + 8 = 82 and then 92.
    qreal baseline = a.y() - fm.height() * lines.size() / 2 + fm.ascent();
    QRectF ink;
    for (const QString& l : lines) {
        qreal x = left;
        if (it.justify == QLatin1String("center")) x += (w - fm.horizontalAdvance(l)) / 2;
        // tightBoundingRect() is relative to the start of the baseline, so it has to be moved
        // there before it is united with the rest. The null rectangle that ink starts as adds
        // nothing to the union.
        ink |= fm.tightBoundingRect(l).translated(x, baseline);
        baseline += fm.height();
    }
    return ink;
}

// The test's own table of text roles, kept apart from help_line_colour() so that the labels are
// checked against a second source. An unknown or empty role falls back to the ordinary text
// colour.
QString role_hex(const QString& role) {
    static const QMap<QString, QString> roles{{"text", hex::text},    {"muted", hex::muted},
                                              {"green", hex::green},  {"yellow", hex::yellow},
                                              {"red", hex::red},      {"orange", hex::orange},
                                              {"accent", hex::accent}};
    return roles.value(role, hex::text);
}

// Colour a label's style sheet gives its text.
QString label_colour(QLabel* l) {
    const QString sheet = l->styleSheet();
    // The search text is 8 characters long with the '#' at offset 7, so mid(at + 7, 7) yields
    // "#rrggbb". The first match counts. A sheet without one gives a null string, which matches no
    // expected colour.
    const qsizetype at = sheet.indexOf(QStringLiteral("color: #"));
    return at < 0 ? QString() : sheet.mid(at + 7, 7);
}

// Builds a wheel event at the middle of the target, in both local and global coordinates. Only the
// vertical angle delta is set, where 120 is one notch of an ordinary wheel and a positive value
// means up.
QWheelEvent wheel(QWidget* target, int delta) {
    const QPointF pos = QPointF(target->width() / 2.0, target->height() / 2.0);
    return QWheelEvent(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
}

}  // namespace

// Qt Test runs each private slot as a test, except init(), cleanup() and the slots ending in
// _data, which supply rows to the test of the same name. The language is the global LANG, so a
// test that needs a certain one sets it before it builds a window.
class HelpWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test function and again before each data row, so tests that do not set a
    // language run in Italian whatever ran earlier.
    void init() { LANG = QStringLiteral("it"); }
    // Also runs after a failed check, which returns from the test at once and would otherwise
    // leave LANG at the row's language.
    void cleanup() { LANG = QStringLiteral("it"); }

    void drawings_data();
    void drawings();
    // Uses the same four rows, so the texts are checked for each pairing of language and variant
    // as well.
    void lines_and_note_data() { drawings_data(); }
    void lines_and_note();
    void line_colours();
    void placement();
    void opens_placed_and_sized();
    void wheel_scrolls_by_units();
    void widening_widens_cards_not_drawings();
    void modal_until_closed();
    void screenshots_data();
    void screenshots();
};

void HelpWindowTest::drawings_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<HelpVariant>("variant");
    QTest::newRow("it other") << "it" << HelpVariant::Other;
    QTest::newRow("en other") << "en" << HelpVariant::Other;
    QTest::newRow("it macOS") << "it" << HelpVariant::MacOS;
    QTest::newRow("en macOS") << "en" << HelpVariant::MacOS;
}

// Builds the window on the stack and never shows it. The diagrams' items and sizes are therefore
// expected to be in place once the constructor returns.
void HelpWindowTest::drawings() {
    QFETCH(QString, lang);
    QFETCH(HelpVariant, variant);
    LANG = lang;
    const Lang L{lang == QLatin1String("en")};
    HelpWindow w(nullptr, variant);
    // Has to pass before the loops index cards() up to 4. QCOMPARE leaves the test on a mismatch.
    QCOMPARE(w.cards().size(), 5);

    const std::vector<std::vector<Item>> expected{network(L), vu(L), modes(L, variant), onair(L),
                                                  chat(L)};
    const QList<QSize> sizes{{400, 110}, {380, 100}, {390, 110}, {400, 115}, {390, 120}};
    for (int c = 0; c < 5; ++c) {
        Canvas* canvas = w.cards()[c].diagram;
        QCOMPARE(canvas->size(), sizes[c]);
        const auto& got = canvas->items();
        const auto& want = expected[static_cast<std::size_t>(c)];
        // Compares the items both lists have before it compares the counts. If one is missing in
        // the middle, the failure names the first index that differs instead of giving just two
        // totals.
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            const QString where = QStringLiteral("card %1 item %2: ").arg(c + 1).arg(i);
            // The position is put in front of both strings so that it appears in the failure
            // message. It cannot affect the result.
            QCOMPARE(where + describe(got[i]), where + describe(want[i]));
        }
        QCOMPARE(got.size(), want.size());
        // No text reaches under the canvas ring or past it, in the face this machine uses.
        const QRectF inside(1, 1, canvas->width() - 2, canvas->height() - 2);
        // For a canvas of 400 by 110 the ink must stay within x 1 to 399 and y 1 to 109. The
        // measure depends on the font found at run time, so a wider face can fail here even when
        // each item matched above.
        for (const CanvasItem& it : got) {
            if (it.kind != Kind::Text) continue;
            QVERIFY2(inside.contains(text_ink(it)),
                     qPrintable(QStringLiteral("card %1: \"%2\" leaves the canvas: %3")
                                    .arg(c + 1)
                                    .arg(it.text)
                                    .arg(QStringLiteral("%1,%2 %3x%4")
                                             .arg(text_ink(it).x())
                                             .arg(text_ink(it).y())
                                             .arg(text_ink(it).width())
                                             .arg(text_ink(it).height()))));
        }
    }
}

void HelpWindowTest::lines_and_note() {
    QFETCH(QString, lang);
    QFETCH(HelpVariant, variant);
    LANG = lang;
    const bool en = lang == QLatin1String("en");
    HelpWindow w(nullptr, variant);
    QCOMPARE(w.windowTitle(), en ? "Help — Velmora Nuvessa" : "Istruzioni — Velmora Nuvessa");
    QCOMPARE(w.close_button()->text(), en ? "Close" : "Chiudi");

    const char* keys[] = {"help_s1", "help_s2", "help_s3", "help_s4", "help_s5"};
    const QStringList titles =
        en ? QStringList{"📡  CONNECTION", "🎚️  AUDIO LEVELS", "🔊  AUDIO OUTPUT",
                         "🔴  ON AIR / SETTINGS", "💬  CHAT"}
           : QStringList{"📡  CONNESSIONE", "🎚️  LIVELLI AUDIO", "🔊  USCITA AUDIO",
                         "🔴  ON AIR / PARAMETRI", "💬  CHAT"};
    for (int c = 0; c < 5; ++c) {
        const HelpWindow::Card& card = w.cards()[c];
        QCOMPARE(card.title->text(), titles[c]);
        // The expected lines come from help_body() itself, so this loop shows that each card holds
        // the lines of its own key in the right order, not that the wording is right. The literal
        // checks after it pin some of the words.
        const QList<HelpLine> body = help_body(keys[c]);
        // Guards the indexing of card.lines in the loop below.
        QCOMPARE(card.lines.size(), body.size());
        for (int i = 0; i < body.size(); ++i) {
            QCOMPARE(card.lines[i]->text(), body[i].text);
            QCOMPARE(label_colour(card.lines[i]), role_hex(body[i].role));
        }
    }
    // Spot checks against the texts as written, so a table mix-up cannot pass unnoticed.
    QCOMPARE(w.cards()[0].lines[4]->text(), en ? "🟡 Yellow  → no reply from relay"
                                               : "🟡 Giallo  → nessuna risposta dal relay");
    QCOMPARE(label_colour(w.cards()[0].lines[4]), hex::yellow);
    QCOMPARE(label_colour(w.cards()[2].lines[6]), hex::accent);
    QCOMPARE(label_colour(w.cards()[1].lines[5]), hex::red);

    const bool mac = variant == HelpVariant::MacOS;
    // The note depends on both language and variant, which makes four possible texts. Adjacent
    // literals join into one string, so the spaces at their ends are part of the text.
    const QString note =
        mac ? (en ? "⚠️  macOS Gatekeeper: right-click the app → Open → Open (first launch "
                    "only)"
                  : "⚠️  macOS Gatekeeper: clic destro sull'app → Apri → Apri (solo la "
                    "prima "
                    "volta)")
            : (en ? "⚠️  SmartScreen: at first launch click \"More info\" → \"Run anyway\""
                  : "⚠️  SmartScreen: al primo avvio clicca \"Ulteriori informazioni\" → "
                    "\"Esegui comunque\"");
    QCOMPARE(w.note()->text(), note);
}

void HelpWindowTest::line_colours() {
    const struct {
        const char* role;
        QString colour;
    } cases[] = {
        {"text", hex::text},
        {"muted", hex::muted},
        {"green", hex::green},
        {"yellow", hex::yellow},
        {"red", hex::red},
        {"orange", hex::orange},
        {"accent", hex::accent},
        // Palette roles that are no text roles, and unknown names, draw as ordinary text.
        {"white", hex::text},
        {"bg", hex::text},
        {"btn_on", hex::text},
        {"", hex::text},
        {"purple", hex::text},
        {"Green", hex::text},
    };
    // The role serves as the failure message. The "Green" row shows that the lookup is
    // case-sensitive.
    for (const auto& c : cases)
        QVERIFY2(help_line_colour(QString::fromLatin1(c.role)).name() == c.colour, c.role);
}

// The corner is the screen's origin plus half of what is left after a window of 960 by 660: for
// 1920 by 1080 that is 480 and 210. A smaller screen gives a negative corner instead of being
// clamped to its edge.
void HelpWindowTest::placement() {
    const struct {
        QRect screen;
        QPoint corner;
    } cases[] = {
        {{0, 0, 1920, 1080}, {480, 210}},
        {{0, 0, 800, 600}, {-80, -30}},
        {{0, 0, 961, 661}, {0, 0}},     // halves round down, not to nearest
        {{0, 0, 799, 659}, {-81, -1}},  // and down means toward minus infinity
        {{0, 0, 960, 660}, {0, 0}},
        {{1920, 0, 1280, 1024}, {2080, 182}},  // a second screen keeps its own origin
    };
    // The odd sizes guard the rounding. For 799 by 659 the rests are -161 and -1, which must give
    // -81 and -1, while plain C++ integer division cuts toward zero and would give -80 and 0.
    for (const auto& c : cases)
        QVERIFY2(HelpWindow::placement(c.screen) == c.corner,
                 qPrintable(QStringLiteral("%1x%2").arg(c.screen.width()).arg(c.screen.height())));
}

void HelpWindowTest::opens_placed_and_sized() {
    QWidget parent;
    parent.show();
    // The QPointer turns null when the window is destroyed. The window is a child of parent, so if
    // a check below returns early, parent's destructor still deletes it.
    QPointer<HelpWindow> w = HelpWindow::open(&parent);
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(w->isWindow());
    QCOMPARE(w->parentWidget(), &parent);
    QCOMPARE(w->size(), QSize(HelpWindow::WIDTH, HelpWindow::HEIGHT));
    // Uses the full screen geometry, not the available one, so the expected place takes no account
    // of task bars or docks.
    const QRect screen = parent.screen()->geometry();
    QCOMPARE(w->pos(), HelpWindow::placement(screen));
    delete w;
}

void HelpWindowTest::wheel_scrolls_by_units() {
    // The units are -delta / 120 rounded up. The slightest turn down scrolls a whole unit (-1
    // gives 1, -121 gives 2), but a turn up counts only full notches (119 gives 0, 121 gives -1).
    const struct {
        int delta, units;
    } table[] = {{120, -1}, {-120, 1}, {-240, 2}, {240, -2}, {60, 0},  {-60, 1},
                 {0, 0},    {-1, 1},   {119, 0},  {121, -1}, {-121, 2}};
    for (const auto& c : table)
        QVERIFY2(HelpWindow::wheel_units(c.delta) == c.units, qPrintable(QString::number(c.delta)));

    QWidget parent;
    QPointer<HelpWindow> w = HelpWindow::open(&parent);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QScrollBar* bar = w->scroll_area()->verticalScrollBar();
    // Waits for the layout to give the bar enough range. The cases below start at 3 units and move
    // by at most 2, so they stay between 1 and 5. With less range the bar would clamp and a wrong
    // step could look right.
    QTRY_VERIFY2(
        bar->maximum() >= 6 * w->scroll_unit(),
        qPrintable(QStringLiteral("max %1 unit %2").arg(bar->maximum()).arg(w->scroll_unit())));
    // Read after the layout has settled, because the unit is a tenth of the viewport's height in
    // whole pixels.
    QCOMPARE(w->scroll_unit(), w->scroll_area()->viewport()->height() / 10);
    const int unit = w->scroll_unit();

    // Anywhere in the window: a line of text, a diagram, the note, the scroll bar itself.
    const QList<QWidget*> targets{w->cards()[1].lines[0], w->cards()[2].diagram, w->note(), bar,
                                  w->cards()[4].title};
    for (QWidget* target : targets) {
        for (const auto& c : table) {
            // Starts each case from the same middle position, so no result depends on the case
            // before it.
            bar->setValue(3 * unit);
            QWheelEvent ev = wheel(target, c.delta);
            // sendEvent() delivers the event before it returns, so the bar can be read straight
            // away.
            QApplication::sendEvent(target, &ev);
            QVERIFY2(bar->value() == 3 * unit + c.units * unit,
                     qPrintable(QStringLiteral("delta %1 on %2: %3")
                                    .arg(c.delta)
                                    .arg(QLatin1String(target->metaObject()->className()))
                                    .arg(bar->value())));
        }
    }
    // At the top, scrolling up stays there.
    bar->setValue(0);
    // Three notches up ask for -3 units from position 0, which the bar's minimum has to stop.
    QWheelEvent up = wheel(w->note(), 360);
    QApplication::sendEvent(w->note(), &up);
    QCOMPARE(bar->value(), 0);

    // Wheel events elsewhere are left to their own widgets.
    QScrollArea other;
    auto* tall = new QWidget;
    // Ten times the height of the 200 px area, so that area has something to scroll.
    tall->setMinimumHeight(2000);
    other.setWidget(tall);
    other.resize(200, 200);
    other.show();
    QWheelEvent away = wheel(other.viewport(), -120);
    QApplication::sendEvent(other.viewport(), &away);
    // The bar of the help window stands at 0, where one notch down would have moved it by a unit.
    // Both checks together show that the event reached its own area and nothing else.
    QVERIFY(other.verticalScrollBar()->value() > 0);
    QCOMPARE(bar->value(), 0);
    delete w;
}

void HelpWindowTest::widening_widens_cards_not_drawings() {
    QWidget parent;
    QPointer<HelpWindow> w = HelpWindow::open(&parent);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The content has to fill the viewport before anything is measured, or the first measurements
    // would be of an unfinished layout.
    QTRY_COMPARE(w->content()->width(), w->scroll_area()->viewport()->width());

    struct Geometry {
        int card, column, right_gap;
        QSize diagram;
    };
    // Works in the card's own coordinates. QRect::right() is x + width - 1, so right_gap is one
    // more than the free pixels: a drawing at x 480 and 400 wide in a card of 900 gives 900 - 879
    // = 21. Both measurements carry the same offset, so comparing them stays exact.
    const auto measure = [&] {
        QList<Geometry> g;
        for (const HelpWindow::Card& c : w->cards()) {
            const QRect d(c.diagram->mapTo(c.frame, QPoint(0, 0)), c.diagram->size());
            g.append({c.frame->width(), c.column->width(), c.frame->width() - d.right(),
                      c.diagram->size()});
        }
        return g;
    };
    const QList<Geometry> before = measure();
    for (const Geometry& g : before) {
        // The card sits inside the content with 12 px on either side.
        QCOMPARE(g.card, w->content()->width() - 24);
        QVERIFY(g.column > 0);
    }
    // Only the width changes. The 440 extra pixels must go to the card and its text column in
    // full, leaving the drawing's size and its distance from the right edge as they were.
    w->resize(HelpWindow::WIDTH + 440, HelpWindow::HEIGHT);
    // Layouts settle through the event loop after a resize, so both widths are waited for before
    // the second measurement.
    QTRY_COMPARE(w->content()->width(), w->scroll_area()->viewport()->width());
    QTRY_COMPARE(w->cards()[0].frame->width(), before[0].card + 440);
    const QList<Geometry> after = measure();
    for (int i = 0; i < before.size(); ++i) {
        QCOMPARE(after[i].card, before[i].card + 440);
        QCOMPARE(after[i].column, before[i].column + 440);
        QCOMPARE(after[i].diagram, before[i].diagram);
        QCOMPARE(after[i].right_gap, before[i].right_gap);  // drawings stay at the right edge
    }
    delete w;
}

void HelpWindowTest::modal_until_closed() {
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    auto* button = new QPushButton(QStringLiteral("press"), &parent);
    layout->addWidget(button);
    int presses = 0;
    connect(button, &QPushButton::clicked, [&] { ++presses; });
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    // Through the window system, where a modal window blocks input, as a user's click comes.
    const auto press = [&] {
        QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {},
                          button->mapTo(&parent, button->rect().center()));
    };
    // Shows that a click does arrive while nothing blocks it. Without this, an unchanged count
    // under the modal window would prove nothing.
    press();
    QCOMPARE(presses, 1);

    QPointer<HelpWindow> w = HelpWindow::open(&parent);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(QApplication::activeModalWidget(), w.data());
    press();
    QCOMPARE(presses, 1);

    // The Close button destroys the window and the main window takes input again.
    w->close_button()->click();
    // Destruction may come only in a later pass of the event loop, so the pointer is polled and
    // not checked once.
    QTRY_VERIFY(w.isNull());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    press();
    QCOMPARE(presses, 2);

    // Each opening builds a new window; closing it by its frame does the same as Close.
    QPointer<HelpWindow> again = HelpWindow::open(&parent);
    QVERIFY(QTest::qWaitForWindowExposed(again));
    press();
    QCOMPARE(presses, 2);
    // close() returns true only if the window accepted the close event. Being hidden is not enough
    // here, as the next check waits for the object to be gone.
    QVERIFY(again->close());
    QTRY_VERIFY(again.isNull());
    press();
    QCOMPARE(presses, 3);

    // Escape closes it too.
    QPointer<HelpWindow> third = HelpWindow::open(&parent);
    // Waits until the window is active, not merely exposed, because keyboard input belongs to the
    // active window.
    QVERIFY(QTest::qWaitForWindowActive(third));
    QTest::keyClick(third->windowHandle(), Qt::Key_Escape);
    QTRY_VERIFY(third.isNull());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Rows for the language only. The variant is whichever one open() picks when it is given none.
void HelpWindowTest::screenshots_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("it") << "it";
    QTest::newRow("en") << "en";
}

// The layout checks run each time, and only the PNG at the end depends on the environment
// variable.
void HelpWindowTest::screenshots() {
    QFETCH(QString, lang);
    LANG = lang;
    QWidget parent;
    QPointer<HelpWindow> w = HelpWindow::open(&parent);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Tall enough for the whole content, so the picture shows every card.
    w->resize(HelpWindow::WIDTH, w->content()->sizeHint().height());
    // A maximum of 0 means nothing is left to scroll, so the checks below see the whole content at
    // once.
    QTRY_COMPARE(w->scroll_area()->verticalScrollBar()->maximum(), 0);

    // Every text is shown whole, inside the window, and each drawing inside its card.
    const QRect inside = w->rect();
    // The search is recursive, so it takes in titles, body lines, the note and other labels alike.
    // A label smaller than its size hint has no room for its whole text.
    for (QLabel* l : w->findChildren<QLabel*>()) {
        const QRect r(l->mapTo(w, QPoint(0, 0)), l->size());
        QVERIFY2(inside.contains(r), qPrintable(l->text() + " lies outside the window"));
        QVERIFY2(l->width() >= l->sizeHint().width(), qPrintable(l->text() + " is cut"));
        QVERIFY2(l->height() >= l->sizeHint().height(), qPrintable(l->text() + " is cut"));
    }
    QPushButton* close = w->close_button();
    QVERIFY(inside.contains(QRect(close->mapTo(w, QPoint(0, 0)), close->size())));
    QVERIFY(close->width() >= close->sizeHint().width());
    QVERIFY(close->height() >= close->sizeHint().height());
    for (const HelpWindow::Card& c : w->cards()) {
        // A blank line keeps the height of a line of text.
        for (QLabel* l : c.lines)
            QVERIFY2(l->height() == c.lines[0]->height(), qPrintable(c.title->text()));
        const QRect d(c.diagram->mapTo(c.frame, QPoint(0, 0)), c.diagram->size());
        // Taking one pixel off each side keeps the drawing clear of the card's outermost pixels.
        QVERIFY(c.frame->rect().adjusted(1, 1, -1, -1).contains(d));
        // Both rectangles are in the card's coordinates, so this shows that the drawing does not
        // cover the text column.
        QVERIFY(!d.intersects(QRect(c.column->mapTo(c.frame, QPoint(0, 0)), c.column->size())));
    }

    const QString dir = qEnvironmentVariable("VN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // Creates missing parent directories too, and succeeds if the path already exists.
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath(QStringLiteral("help_window_%1.png").arg(lang));
        // grab() renders the widget itself into a pixmap, so other windows on the screen do not
        // show up in it. save() reports failure through its result, which fails the test with the
        // path.
        QVERIFY2(w->grab().save(path), qPrintable("cannot write " + path));
    }
    delete w;
}

// Supplies main() with a QApplication and runs the tests. The .moc file is included after it
// because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(HelpWindowTest)
#include "help_window_qttest.moc"
