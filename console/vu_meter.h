// Horizontal peak-level meter in dB with green, yellow and red zones, a 2-second peak hold,
// a fixed scale and a numeric readout. It draws only when told to.
#pragma once

#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "console/canvas.h"

class QWidget;

namespace vn {

class VUMeter {
  public:
    static constexpr int DB_MIN = -60, DB_MAX = 0;
    static constexpr int HEIGHT = 36;
    // Scale positions in dB and their labels; an empty label draws the line alone.
    static constexpr std::array<std::pair<int, const char*>, 9> TICKS{{{-60, ""},
                                                                       {-48, ""},
                                                                       {-36, ""},
                                                                       {-24, ""},
                                                                       {-18, "-18"},
                                                                       {-12, "-12"},
                                                                       {-6, "-6"},
                                                                       {-3, "-3"},
                                                                       {0, "0"}}};

    // Creates the canvas as a child of `parent` (the parent lays it out) and draws it empty.
    explicit VUMeter(QWidget* parent, int width = 400);
    ~VUMeter();
    VUMeter(const VUMeter&) = delete;
    VUMeter& operator=(const VUMeter&) = delete;

    // Redraws the meter for a linear peak level (1.0 = full scale; any value accepted).
    void draw(double level);

    static double _lin_to_db(double level);
    int _db_to_px(double db) const;
    // Anchor of a scale label at x, so that labels at the edges stay inside the meter.
    QString tick_anchor(int x) const;
    void _draw_empty();

    // The readout text for a dB value: signed whole dB, or "— dB" at the floor.
    static QString readout_text(double db);

    // The drawing surface, for layouts; null once its parent has destroyed it.
    Canvas* canvas() const { return _canvas; }
    const std::vector<CanvasItem>& items() const;
    int width() const { return _w; }
    double held_peak_db() const { return _db_peak; }

    // Replaces the monotonic clock (seconds) used by the peak hold.
    void set_clock(std::function<double()> monotonic_seconds);

  private:
    int _w;
    double _db_peak = -80.0;
    double _peak_ts = 0.0;
    QPointer<Canvas> _canvas;
    std::function<double()> clock_;
};

}  // namespace vn
