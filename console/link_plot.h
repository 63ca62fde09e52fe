// The link as a picture: the last five minutes of buffer fill, playout target, delay and send
// bitrate, with marks where frames were concealed or dropped and where the link rejoined.
// Drawn as a display list on a canvas, in the console's colours.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "console/canvas.h"
#include "console/link_history.h"

namespace vn {

class LinkPlot : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 490;
    static constexpr int kHeight = 150;
    // The plot area inside the canvas.
    static constexpr int kLeft = 46, kRight = kWidth - 56, kTop = 18, kBottom = kHeight - 16;
    // The legend's row: at least this far from the canvas edges, words this far apart at most
    // and at least.
    static constexpr int kLegendMargin = 4, kLegendGap = 10, kLegendMinGap = 5;

    explicit LinkPlot(QWidget* parent = nullptr);
    // Redraws for the history as it is at `now` (same clock as the samples).
    void draw(const LinkHistory& history, double now);
    const std::vector<CanvasItem>& items() const { return m_canvas->items(); }

    // Where a value lands: time to x, milliseconds to y on the current scale, kbps to y.
    static qreal xFor(double t, double now);
    qreal yForMs(double ms) const;
    static qreal yForKbps(double kbps);
    double msScale() const { return m_msScale; }

  private:
    Canvas* m_canvas;
    double m_msScale = 200;
};

}  // namespace vn
