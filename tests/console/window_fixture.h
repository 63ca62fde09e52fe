// Helpers for driving the real main window in tests: a window on the stepped audio devices
// whose error dialogs are recorded, and checks of what a widget actually shows on screen.
#pragma once

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QString>
#include <QToolTip>
#include <QTemporaryDir>
#include <QWidget>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "console/chat_panel.h"
#include "console/connection_panel.h"
#include "console/header_panel.h"
#include "console/link_controller.h"
#include "console/main_window.h"
#include "console/onair_panel.h"
#include "console/reception_panel.h"
#include "console/settings_panel.h"
#include "console/status_panel.h"
#include "console/stream_panel.h"
#include "console/transmission_panel.h"
#include "console/ui_kit.h"
#include "support/stepped_audio_backend.h"

namespace vn::test {

struct Dialog {
    QString title;
    QString text;
};

// One console on its own stepped devices, pointed at a relay on loopback.
struct Console {
    std::shared_ptr<SteppedAudioBackend> backend = std::make_shared<SteppedAudioBackend>();
    QTemporaryDir home;  // the nickname file lives here, never in the real home
    std::unique_ptr<VelmoraNuvessa> win;
    std::vector<Dialog> dialogs;

    // With a relay port the window is pointed at that relay on loopback; without one its
    // fields keep their start values.
    explicit Console(std::optional<int> relay_port = std::nullopt) {
        win = std::make_unique<VelmoraNuvessa>(backend, nick_path());
        win->setErrorDialogHandler([this](const QString& title, const QString& text) {
            dialogs.push_back({title, text});
        });
        if (relay_port) {
            win->connectionPanel()->relayAddressEdit()->setText(QStringLiteral("127.0.0.1"));
            win->connectionPanel()->relayPortEdit()->setText(QString::number(*relay_port));
        }
    }
    QString nick_path() const { return home.filePath(QStringLiteral("Velmora/.vq_nick")); }
    ~Console() {
        // Real time first: its thread calls into streams that the window's engine owns.
        backend->stop_realtime();
        win.reset();
    }
};

// A steady sine of the given peak (linear) on the input, for levels that move in real time.
inline SteppedAudioBackend::Source sine_source(double peak, double hz) {
    return [peak, hz](std::uint64_t block, Frame& in) {
        for (int i = 0; i < FRAME_SAMP; ++i) {
            const double t = (static_cast<double>(block) * FRAME_SAMP + i) / SR;
            const auto s = static_cast<std::int16_t>(
                std::lround(peak * 32767.0 * std::sin(2 * std::numbers::pi * hz * t)));
            in[static_cast<std::size_t>(2 * i)] = s;
            in[static_cast<std::size_t>(2 * i + 1)] = s;
        }
    };
}

// True when some pixel of the widget, as it is painted now, has exactly this colour.
inline bool shows_colour(QWidget* w, const QColor& colour) {
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb want = colour.rgb();
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0xffffff) == (want & 0xffffff)) return true;
    }
    return false;
}

// The tooltip on screen now (Qt's own tip window), or null when none shows.
inline QLabel* shown_tooltip() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QStringLiteral("qtooltip_label"))
            return qobject_cast<QLabel*>(w);
    return nullptr;
}

// Hovers at `pos` of `w` as the pointer resting there would (the tooltip event Qt sends) and
// returns the tip window that shows, or null.
inline QLabel* hover(QWidget* w, QPoint pos) {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, pos, w->mapToGlobal(pos));
    QCoreApplication::sendEvent(w, &event);
    return shown_tooltip();
}

// The window as the user sees it with the tooltip over it (the tip is a window of its own);
// a tip that reaches past the window's edge widens the picture, on the window's background.
inline QImage grab_with_tooltip(QWidget* win, QLabel* tip) {
    const QImage body = win->grab().toImage();
    if (tip == nullptr) return body;
    const QPoint origin = win->mapToGlobal(QPoint(0, 0));
    const QRect tipRect(tip->mapToGlobal(QPoint(0, 0)) - origin, tip->size());
    const QRect all = QRect(QPoint(0, 0), win->size()).united(tipRect);
    QImage img(all.size(), QImage::Format_RGB32);
    img.fill(win->palette().window().color());
    QPainter p(&img);
    p.drawImage(-all.topLeft(), body);
    p.drawImage(tipRect.topLeft() - all.topLeft(), tip->grab().toImage());
    return img;
}

}  // namespace vn::test
