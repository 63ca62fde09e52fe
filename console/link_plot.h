// The link as a picture: the last five minutes of buffer fill, playout target, delay and send
// bitrate, the far end's arrival rate and queueing delay, with marks where frames were
// concealed or dropped, where the link rejoined and where the bit rate stepped down. Drawn as
// a display list on a canvas, in the console's colours; hovering names the figures of a second.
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
    static constexpr int kHeight = 200;
    // The plot area inside the canvas: the millisecond pane on top (kTop..kMsBottom), the bit
    // rate pane under it (kKbpsTop..kBottom), so that lines of the two units never cross.
    static constexpr int kLeft = 46, kRight = kWidth - 56, kTop = 30, kBottom = kHeight - 16;
    static constexpr int kMsBottom = 120, kKbpsTop = 130;
    // The legend's two rows (millisecond series, then bit rates and marks): at least this far
    // from the canvas edges, words this far apart at most and at least.
    static constexpr int kLegendMargin = 4, kLegendGap = 10, kLegendMinGap = 5;
    static constexpr int kLegendRow1 = 8, kLegendRow2 = 19;
    // The far end's series.
    static constexpr const char* kFarColour = "#c77dff";

    explicit LinkPlot(QWidget* parent = nullptr);
    // Redraws for the history as it is at `now` (same clock as the samples).
    void draw(const LinkHistory& history, double now);
    const std::vector<CanvasItem>& items() const { return m_canvas->items(); }

    // Where a value lands: time to x, milliseconds and kbps to y on the current scales.
    static qreal xFor(double t, double now);
    qreal yForMs(double ms) const;
    qreal yForKbps(double kbps) const;
    double msScale() const { return m_msScale; }
    double kbpsScale() const { return m_kbpsScale; }
    // What the hover tooltip says at x on the canvas: the sample drawn nearest, in LANG;
    // empty off the plot or where no sample was drawn.
    QString tipAt(qreal x) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Canvas* m_canvas;
    double m_msScale = 200;
    double m_kbpsScale = 64;
    std::vector<LinkSample> m_drawn;  // as of the last draw, for the tooltip
    double m_drawnAt = 0;
};

}  // namespace vn
