// A small drawing surface: the picture is a list of items (rectangles, lines, texts, ovals,
// polygons) that the widget paints in order, so code and tests can inspect what is drawn.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>
#include <QVector>
#include <QWidget>
#include <vector>

namespace vn {

struct CanvasItem {
    enum class Kind { Rect, Line, Text, Oval, Polygon };
    Kind kind = Kind::Rect;
    // Rect and Oval: two corners. Line: two or more points. Text: the anchor point.
    // Polygon: its vertices.
    QVector<QPointF> points;
    QColor fill;     // invalid = no fill; for Text and Line the colour of the glyphs / stroke
    QColor outline;  // invalid = no outline (Rect, Oval, Polygon)
    qreal width = 1;
    QString text;
    QFont font;
    // Which point of the text's box sits on the anchor point: "center", "n", "s", "e", "w",
    // "ne", "nw", "se", "sw".
    QString anchor = QStringLiteral("center");
    // How the lines of a multi-line text align with each other: "left", "center", "right".
    QString justify = QStringLiteral("left");
    bool arrow_end = false, arrow_start = false;
    QVector<qreal> dash;  // on/off lengths in pixels; empty = solid
};

class Canvas : public QWidget {
    Q_OBJECT
  public:
    Canvas(QWidget* parent, int width, int height, const QColor& background);

    void clear();
    void add(CanvasItem item);
    const std::vector<CanvasItem>& items() const { return items_; }

    // A ring of `width` pixels inside the canvas edge, painted over the items.
    void set_border(const QColor& colour, int width = 1);

    // Shorthands that build and add one item each.
    void create_rectangle(qreal x1, qreal y1, qreal x2, qreal y2, const QColor& fill,
                          const QColor& outline = QColor(), qreal width = 1);
    void create_oval(qreal x1, qreal y1, qreal x2, qreal y2, const QColor& fill,
                     const QColor& outline = QColor(), qreal width = 1);
    void create_line(const QVector<QPointF>& points, const QColor& colour, qreal width = 1,
                     bool arrow_end = false, const QVector<qreal>& dash = {});
    void create_polygon(const QVector<QPointF>& points, const QColor& fill,
                        const QColor& outline = QColor(), qreal width = 1);
    void create_text(qreal x, qreal y, const QString& text, const QColor& colour, const QFont& font,
                     const QString& anchor = QStringLiteral("center"),
                     const QString& justify = QStringLiteral("left"));

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<CanvasItem> items_;
    QColor background_;
    QColor border_colour_;
    int border_width_ = 0;
};

}  // namespace vn
