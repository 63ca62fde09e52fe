// Drawing of the level meter: bars by zone, the held peak, the scale and the readout.
#include "console/vu_meter.h"

#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "console/theme.h"

namespace vn {
namespace {

constexpr double kFloorDb = -80.0;
constexpr double kHoldSeconds = 2.0;
constexpr const char* kDrawnScaleLine = "#2d333b";

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Round half to even, independent of the floating-point rounding mode.
double round_half_even(double v) {
    const double lower = std::floor(v);
    const double diff = v - lower;
    double r = lower;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(lower, 2.0) != 0.0)) r = lower + 1.0;
    // Keep the sign of a value that rounds to zero, so that -0.3 reads "-0".
    return std::copysign(r, v);
}

QColor zone_colour(double db, const char* below) {
    if (db >= -6) return QColor(C::red);
    if (db >= -12) return QColor(C::yellow);
    return QColor(below);
}

}  // namespace

QString VUMeter::tick_anchor(int x) const {
    // A label centred on the meter's edge would be cut in half; it leans inwards there.
    constexpr int kEdge = 8;
    if (x >= _w - kEdge) return QStringLiteral("e");
    if (x <= kEdge) return QStringLiteral("w");
    return QStringLiteral("center");
}

VUMeter::VUMeter(QWidget* parent, int width)
    : _w(width), _canvas(new Canvas(parent, width, HEIGHT, QColor(C::bg))), clock_(steady_seconds) {
    _draw_empty();
}

VUMeter::~VUMeter() {
    // The canvas is ours unless its parent has already destroyed it.
    delete _canvas.data();
}

void VUMeter::set_clock(std::function<double()> monotonic_seconds) {
    clock_ = monotonic_seconds ? std::move(monotonic_seconds) : steady_seconds;
}

const std::vector<CanvasItem>& VUMeter::items() const {
    static const std::vector<CanvasItem> none;
    return _canvas ? _canvas->items() : none;
}

double VUMeter::_lin_to_db(double level) {
    // `!(level > 0)` also sends NaN to the floor.
    if (!(level > 0)) return kFloorDb;
    const double db = 20.0 * std::log10(std::max(level, 1e-10));
    return std::max(db, kFloorDb);
}

int VUMeter::_db_to_px(double db) const {
    const double ratio = (db - DB_MIN) / static_cast<double>(DB_MAX - DB_MIN);
    // Written so that NaN lands on 0 instead of reaching the integer conversion.
    return static_cast<int>((ratio > 0.0 ? std::min(ratio, 1.0) : 0.0) * _w);
}

QString VUMeter::readout_text(double db) {
    if (!(db > DB_MIN)) return QStringLiteral("— dB");
    const double r = round_half_even(db);
    // A value just below zero rounds to -0 and keeps its minus sign.
    const QChar sign = std::signbit(r) ? QLatin1Char('-') : QLatin1Char('+');
    return sign + QString::number(std::fabs(r), 'f', 0) + QStringLiteral(" dB");
}

void VUMeter::_draw_empty() {
    if (!_canvas) return;
    _canvas->clear();
    _canvas->create_rectangle(0, 0, _w, 20, QColor(C::bar_bg));
    const QFont label_font = ui_font(7);
    for (const auto& [db, label] : TICKS) {
        const int x = _db_to_px(db);
        _canvas->create_line({{qreal(x), 0}, {qreal(x), 20}}, QColor(C::border), 1);
        if (*label != '\0')
            _canvas->create_text(x, 28, QString::fromLatin1(label), QColor(C::muted), label_font,
                                 tick_anchor(x));
    }
}

void VUMeter::draw(double level) {
    const double db = _lin_to_db(level);
    const int px = _db_to_px(db);
    const int g = _db_to_px(-12);
    const int y = _db_to_px(-6);

    // The held peak is state of the meter, kept even when its canvas is gone.
    const double now = clock_();
    if (db > _db_peak || now - _peak_ts > kHoldSeconds) {
        _db_peak = db;
        _peak_ts = now;
    }
    if (!_canvas) return;

    _canvas->clear();
    _canvas->create_rectangle(0, 0, _w, 20, QColor(C::bar_bg));
    if (px > 0) _canvas->create_rectangle(0, 2, std::min(px, g), 18, QColor(C::green));
    if (px > g) _canvas->create_rectangle(g, 2, std::min(px, y), 18, QColor(C::yellow));
    if (px > y) _canvas->create_rectangle(y, 2, px, 18, QColor(C::red));

    const int p = _db_to_px(_db_peak);
    if (p > 0) _canvas->create_rectangle(p - 2, 1, p + 1, 19, zone_colour(_db_peak, C::green));

    const QFont label_font = ui_font(7);
    for (const auto& [tick_db, label] : TICKS) {
        const int x = _db_to_px(tick_db);
        _canvas->create_line({{qreal(x), 0}, {qreal(x), 20}}, QColor(kDrawnScaleLine), 1);
        if (*label != '\0')
            _canvas->create_text(x, 28, QString::fromLatin1(label), QColor(C::muted), label_font,
                                 tick_anchor(x));
    }

    _canvas->create_text(_w - 2, 10, readout_text(db), zone_colour(db, C::muted), ui_font(8, true),
                         QStringLiteral("e"));
}

}  // namespace vn
