// Painting of the item list of a Canvas.
#include "console/canvas.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStringList>
#include <QtMath>

namespace vn {
namespace {

// Keeps a picture as a list of items and repaints the whole list when Qt asks for it. The create_
// calls each fill one CanvasItem and hand it to add(), which appends it and schedules a repaint;
// nothing is drawn at that moment. paintEvent() then fills the background, walks items_ in
// insertion order, so later items cover earlier ones, and draws the border last. The helpers here
// turn item data into Qt geometry, pens and text positions. One painter serves the whole list, so
// each kind sets the state it depends on.
QRectF corners(const CanvasItem& item) {
    if (item.points.size() < 2) return {};
    return QRectF(item.points[0], item.points[1]).normalized();
}

// Flat caps keep each dash at its given length, since other caps would extend it into the gaps.
// The width test also guards the division below, so a zero width yields a plain solid pen.
QPen stroke(const QColor& colour, qreal width, const QVector<qreal>& dash) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (!dash.isEmpty() && width > 0) {
        // Qt measures dash patterns in pen widths; the items give them in pixels.
        QVector<qreal> pattern;
        for (qreal d : dash)
            pattern.append(d / width);
        // Qt expects an even number of entries, on and off in turn. Repeating an odd list keeps
        // its meaning: {6} becomes {6, 6}, and {6, 2, 1} swaps dashes and gaps on its second pass.
        if (pattern.size() % 2 != 0) pattern += pattern;
        pen.setDashPattern(pattern);
    }
    return pen;
}

// Draws a filled triangle with its point at tip, opening towards from. For width 2, tip (100, 50)
// and from (0, 50), length is 12 and half is 5, so the base centre is (88, 50) and the other
// corners are (88, 45) and (88, 55). The painter keeps the changed pen and brush afterwards.
void arrow_head(QPainter& p, QPointF tip, QPointF from, const QColor& colour, qreal width) {
    const QLineF axis(tip, from);
    // Coinciding points give no direction, and the division by the length below would fail.
    if (axis.length() <= 0) return;
    // Head proportions grow with the line width, as on the familiar Tk canvas.
    const qreal length = 8 + 2 * width;
    const qreal half = 3 + width;
    const QPointF unit = (from - tip) / axis.length();
    const QPointF normal(-unit.y(), unit.x());
    const QPointF base = tip + unit * length;
    QPolygonF head{tip, base + normal * half, base - normal * half};
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(head);
}

// Returns the top left corner of the box. It starts centred on the anchor, and each compass letter
// then overrides one axis. For a 40 x 10 box at (100, 50), "center" gives (80, 45), "n" gives (80,
// 50) and "ne" gives (60, 50).
QPointF text_origin(const QRectF& box, QPointF anchor, const QString& where) {
    qreal x = anchor.x() - box.width() / 2;
    qreal y = anchor.y() - box.height() / 2;
    // "center" itself holds an 'e' and an 'n': only compass names move the box.
    if (where == QLatin1String("center")) return {x, y};
    if (where.contains(QLatin1Char('w'))) x = anchor.x();
    if (where.contains(QLatin1Char('e'))) x = anchor.x() - box.width();
    if (where.contains(QLatin1Char('n'))) y = anchor.y();
    if (where.contains(QLatin1Char('s'))) y = anchor.y() - box.height();
    return {x, y};
}

void paint_text(QPainter& p, const CanvasItem& item) {
    if (item.points.isEmpty()) return;
    const QFontMetricsF fm(item.font);
    const QStringList lines = item.text.split(QLatin1Char('\n'));
    qreal w = 0;
    for (const QString& line : lines)
        w = qMax(w, fm.horizontalAdvance(line));
    // The box is as wide as the widest line; split() yields at least one entry, so even empty text
    // has the height of one line.
    const QRectF box(0, 0, w, fm.height() * lines.size());
    const QPointF origin = text_origin(box, item.points[0], item.anchor);
    p.setFont(item.font);
    p.setPen(item.fill.isValid() ? item.fill : QColor(Qt::black));
    // drawText() takes the baseline, not the top of the line, hence the added ascent.
    qreal y = origin.y() + fm.ascent();
    for (const QString& line : lines) {
        qreal x = origin.x();
        const qreal lw = fm.horizontalAdvance(line);
        // Justification shifts a line only inside the common box: with w 100 and lw 60, "center"
        // adds 20 and "right" adds 40. Other values leave the line at the left edge.
        if (item.justify == QLatin1String("center")) x += (w - lw) / 2;
        if (item.justify == QLatin1String("right")) x += w - lw;
        p.drawText(QPointF(x, y), line);
        y += fm.height();
    }
}

}  // namespace

Canvas::Canvas(QWidget* parent, int width, int height, const QColor& background)
    : QWidget(parent), background_(background) {
    setFixedSize(width, height);
    setFocusPolicy(Qt::NoFocus);
    // Tells Qt not to erase the widget before painting, so paintEvent() has to cover every pixel
    // itself; its initial fillRect() does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Only the items go; background and border stay as they were set.
void Canvas::clear() {
    items_.clear();
    update();
}

// update() merely queues a paint, so a clear() followed by many add() calls normally ends in one
// repaint without showing the steps between.
void Canvas::add(CanvasItem item) {
    items_.push_back(std::move(item));
    update();
}

void Canvas::set_border(const QColor& colour, int width) {
    border_colour_ = colour;
    border_width_ = width;
    update();
}

namespace {

// The two corners may come in any order, because corners() normalizes them when painting.
CanvasItem box_item(CanvasItem::Kind kind, qreal x1, qreal y1, qreal x2, qreal y2,
                    const QColor& fill, const QColor& outline, qreal width) {
    CanvasItem item;
    item.kind = kind;
    item.points = {{x1, y1}, {x2, y2}};
    item.fill = fill;
    item.outline = outline;
    item.width = width;
    return item;
}

}  // namespace

void Canvas::create_rectangle(qreal x1, qreal y1, qreal x2, qreal y2, const QColor& fill,
                              const QColor& outline, qreal width) {
    add(box_item(CanvasItem::Kind::Rect, x1, y1, x2, y2, fill, outline, width));
}

void Canvas::create_oval(qreal x1, qreal y1, qreal x2, qreal y2, const QColor& fill,
                         const QColor& outline, qreal width) {
    add(box_item(CanvasItem::Kind::Oval, x1, y1, x2, y2, fill, outline, width));
}

// The colour is stored in fill, which is where the line painting looks for it. An arrow at the
// start has no parameter here; such an item has to be built by hand and passed to add().
void Canvas::create_line(const QVector<QPointF>& points, const QColor& colour, qreal width,
                         bool arrow_end, const QVector<qreal>& dash) {
    CanvasItem item;
    item.kind = CanvasItem::Kind::Line;
    item.points = points;
    item.fill = colour;
    item.width = width;
    item.arrow_end = arrow_end;
    item.dash = dash;
    add(std::move(item));
}

void Canvas::create_polygon(const QVector<QPointF>& points, const QColor& fill,
                            const QColor& outline, qreal width) {
    CanvasItem item;
    item.kind = CanvasItem::Kind::Polygon;
    item.points = points;
    item.fill = fill;
    item.outline = outline;
    item.width = width;
    add(std::move(item));
}

void Canvas::create_text(qreal x, qreal y, const QString& text, const QColor& colour,
                         const QFont& font, const QString& anchor, const QString& justify) {
    CanvasItem item;
    item.kind = CanvasItem::Kind::Text;
    item.points = {{x, y}};
    item.fill = colour;
    item.text = text;
    item.font = font;
    item.anchor = anchor;
    item.justify = justify;
    add(std::move(item));
}

void Canvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    for (const CanvasItem& item : items_) {
        // Set anew for each item, since the hint would otherwise carry over from the previous one.
        // Rectangles and lines stay without smoothing to keep their edges on whole pixels.
        p.setRenderHint(QPainter::Antialiasing, item.kind == CanvasItem::Kind::Oval ||
                                                    item.kind == CanvasItem::Kind::Polygon ||
                                                    item.kind == CanvasItem::Kind::Text);
        switch (item.kind) {
            case CanvasItem::Kind::Rect:
            case CanvasItem::Kind::Oval: {
                const QRectF r = corners(item);
                // Null means that both width and height are zero, which also covers an item with
                // fewer than two points. A box that is flat in one direction only still goes on.
                if (r.isNull()) break;
                // Filled area covers x1..x2-1 and y1..y2-1, so adjoining rectangles that
                // share a corner coordinate neither overlap nor leave a gap.
                if (item.fill.isValid()) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(item.fill);
                    if (item.kind == CanvasItem::Kind::Rect)
                        p.drawRect(r);
                    else
                        p.drawEllipse(r);
                }
                if (item.outline.isValid() && item.width > 0) {
                    p.setBrush(Qt::NoBrush);
                    p.setPen(stroke(item.outline, item.width, item.dash));
                    // A pen straddles its path, so the path moves inwards by half the width to
                    // keep the outline within the box. For a box from 0 to 10 and width 2, the
                    // path runs from 1 to 9 and the stroke covers 0 to 10.
                    const qreal in = item.width / 2;
                    const QRectF ring = r.adjusted(in, in, -in, -in);
                    if (item.kind == CanvasItem::Kind::Rect)
                        p.drawRect(ring);
                    else
                        p.drawEllipse(ring);
                }
                break;
            }
            case CanvasItem::Kind::Polygon: {
                if (item.points.size() < 3) break;
                // Unlike the boxes above, the outline is centred on the edges, so half of its
                // width lies outside the given vertices.
                p.setPen(item.outline.isValid() && item.width > 0
                             ? stroke(item.outline, item.width, item.dash)
                             : QPen(Qt::NoPen));
                p.setBrush(item.fill.isValid() ? QBrush(item.fill) : QBrush(Qt::NoBrush));
                p.drawPolygon(QPolygonF(item.points));
                break;
            }
            case CanvasItem::Kind::Line: {
                if (item.points.size() < 2) break;
                const QColor colour = item.fill.isValid() ? item.fill : QColor(Qt::black);
                p.setPen(stroke(colour, item.width, item.dash));
                p.setBrush(Qt::NoBrush);
                // An upright or level line of odd width is centred on the middle of its pixel
                // column (row), so a 1-pixel line at x covers exactly column x.
                const bool odd = static_cast<int>(item.width) % 2 == 1;
                // Each flag survives only if all points share exactly the same x or y. A one-pixel
                // line from (10, 0) to (10, 50) moves to x 10.5 and covers 10 to 11; a slanted
                // line is not shifted.
                bool upright = true, level = true;
                for (const QPointF& pt : item.points) {
                    upright = upright && pt.x() == item.points[0].x();
                    level = level && pt.y() == item.points[0].y();
                }
                const QPointF shift(odd && upright ? 0.5 : 0.0, odd && level ? 0.5 : 0.0);
                QPolygonF line;
                for (const QPointF& pt : item.points)
                    line << pt + shift;
                p.drawPolyline(line);
                // The heads use the shifted points, so they stay aligned with the stroke, and each
                // takes its direction from the neighbouring point. The size check above guarantees
                // that this neighbour exists.
                if (item.arrow_end)
                    arrow_head(p, line.last(), line[line.size() - 2], colour, item.width);
                if (item.arrow_start) arrow_head(p, line.first(), line[1], colour, item.width);
                break;
            }
            case CanvasItem::Kind::Text:
                paint_text(p, item);
                break;
        }
    }
    if (border_width_ > 0 && border_colour_.isValid()) {
        // The last item may have left smoothing on, which would blur the border.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setBrush(Qt::NoBrush);
        QPen pen(border_colour_, border_width_);
        pen.setJoinStyle(Qt::MiterJoin);
        p.setPen(pen);
        // Half the pen width again, so that the outer edge of the stroke meets the widget's edge:
        // a width of 3 insets the path by 1.5.
        const qreal in = border_width_ / 2.0;
        p.drawRect(QRectF(rect()).adjusted(in, in, -in, -in));
    }
}

}  // namespace vn
