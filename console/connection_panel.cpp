// Control of the link from the main window: Connect and Disconnect, the audio monitor, the
// receive switch, the status line with its LED, the meter timer and closing the window.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimerEvent>
#include <climits>

#include "console/strings.h"
#include "console/theme.h"
#include "console/velmora_nuvessa.h"
#include "console/vu_meter.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

namespace vn {
namespace {

constexpr int kVuIntervalMs = 50;
constexpr float kVuDecay = 0.88f;
constexpr const char* kStopBg = "#6e1423";
constexpr const char* kStopPressedBg = "#8b1a29";
const QString kSep = QStringLiteral("  ·  ");

// A whole decimal number with optional sign and surrounding blanks; nothing otherwise,
// also when it does not fit an int.
std::optional<int> parse_int(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty()) return std::nullopt;
    int i = (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (int k = i; k < s.size(); ++k)
        if (s[k] < QLatin1Char('0') || s[k] > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qlonglong v = s.toLongLong(&ok);
    if (!ok || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

void VelmoraNuvessa::_show_error(const QString& title, const QString& text) {
    if (dialog_seam) {
        dialog_seam(title, text);
        return;
    }
    QMessageBox::critical(this, title, text);
}

void VelmoraNuvessa::_toggle() {
    if (_active)
        _disconnect();
    else
        _connect();
}

void VelmoraNuvessa::_connect() {
    const QString ip = srv_ip->text().trimmed();
    const std::optional<int> port = parse_int(srv_port->text());
    if (!port) {
        _show_error(QStringLiteral("Errore"), t("err_port"));
        return;
    }
    const QString room = room_var->text().trimmed().toUpper();
    if (room.isEmpty()) {
        _show_error(QStringLiteral("Errore"), t("err_room"));
        return;
    }
    if (ip.isEmpty()) {
        _show_error(QStringLiteral("Errore"), t("err_ip"));
        return;
    }
    const int role = _role();
    const int bitrate = br_var->currentText().toInt();
    const int jitter_ms = jitter_var->currentText().toInt();
    const std::optional<int> in_dev = _dev_idx(in_combo);
    const std::optional<int> out_dev = _dev_idx(out_combo);

    engine->set_jbuf(std::make_shared<JitterBuffer>(jitter_ms));

    const bool mode_b = _mode() == 1;
    if (mode_b) {
        const std::optional<int> asked = parse_int(stream_port_var->text());
        _stream_srv->on_client_change = [this](int) {
            QMetaObject::invokeMethod(
                this, [this] { _refresh_stream_status(); }, Qt::QueuedConnection);
        };
        try {
            _stream_srv->start(asked.value_or(STREAM_PORT));
        } catch (const std::exception& e) {
            // Threads that cannot be made: nothing of the attempt runs.
            _stream_srv->stop();
            _show_error(t("err_start"), QString::fromUtf8(e.what()));
            return;
        }
        if (asked != _stream_srv->port())
            stream_port_var->setText(QString::number(_stream_srv->port()));
        engine->set_stream_server(_stream_srv);
    } else {
        engine->set_stream_server(nullptr);
    }

    _install_hooks();

    if (engine->monitoring.load()) _stop_monitor_ui();

    try {
        engine->start(ip.toStdString(), *port, room.toStdString(), static_cast<std::uint8_t>(role),
                      bitrate, in_dev, out_dev);
    } catch (const std::exception& e) {
        if (mode_b) {
            _stream_srv->stop();
            engine->set_stream_server(nullptr);
        }
        if (dynamic_cast<const NetworkError*>(&e) != nullptr) {
            _show_error(QStringLiteral("Errore"),
                        t("err_conn", {{"ip", ip}, {"port", *port}, {"err", e}}));
        } else {
            _show_error(t("err_start"), QString::fromUtf8(e.what()));
        }
        return;
    }

    _active = true;
    _mon_btn->setEnabled(false);
    btn->setText(t("btn_disconnect"));
    _style_button(btn, kStopBg, kStopPressedBg, C::white, C::white, 24, 6);

    QString role_word = QStringLiteral("STUDIO");
    if (role != ROLE_STUDIO)
        role_word =
            LANG == QStringLiteral("en") ? QStringLiteral("REMOTE") : QStringLiteral("REMOTO");
    QString room_label = t("lbl_room");
    while (room_label.endsWith(QLatin1Char(':')))
        room_label.chop(1);
    _set_status(role_word + kSep + room_label + QLatin1Char(' ') + room + kSep + t("status_conn"));

    if (mode_b) _refresh_stream_status();
    if (!_vu_id) _start_vu();
}

void VelmoraNuvessa::_install_hooks() {
    // Each hook only posts its window operation: the engine calls them on its own threads.
    // The engine is stopped before the window goes away, so `this` outlives every call.
    // A report still queued when its link has ended is dropped, or it would overwrite the
    // idle status that Disconnect has just set.
    const std::uint64_t link = ++_link_gen;
    _link_phase = 0;
    const auto post = [this, link](std::function<void()> op) {
        QMetaObject::invokeMethod(
            this,
            [this, link, op = std::move(op)] {
                if (_active && _link_gen == link) op();
            },
            Qt::QueuedConnection);
    };
    // The phases only move forward: when the relay answers before `start` has made its own
    // report (a relay close by, a peer already waiting), that report must not take the
    // status line back to "connecting" under a green LED.
    engine->on_relay_reached = [this, post] {
        post([this] {
            if (_link_phase >= 1) return;
            _link_phase = 1;
            _on_relay_reached();
        });
    };
    engine->on_peer_ready = [this, post] {
        post([this] {
            _link_phase = 2;
            _on_connected();
        });
    };
    engine->on_status = [this, post](const std::string& msg) {
        post([this, text = QString::fromStdString(msg)] {
            if (_link_phase == 0) _set_status(text);
        });
    };
}

void VelmoraNuvessa::_disconnect() {
    engine->stop();
    _stream_srv->stop();
    engine->set_stream_server(nullptr);
    _active = false;
    ++_link_gen;

    _mon_btn->setEnabled(true);
    btn->setText(t("btn_connect"));
    _style_button(btn, C::btn_on, BTN_ON_ACTIVE, C::white, C::white, 24, 6);
    _set_status(t("status_disconn"), false, true);

    if (_vu_id) {
        killTimer(*_vu_id);
        _vu_id.reset();
    }
    vu_in->draw(0);
    vu_out->draw(0);
    buf_lbl->setText(t("buf_empty"));
    _refresh_stream_status();
}

void VelmoraNuvessa::_on_relay_reached() {
    _set_status(t("status_relay", {{"room", room_var->text().trimmed().toUpper()}}));
}

void VelmoraNuvessa::_on_connected() {
    _set_status(t("status_peer", {{"room", room_var->text().trimmed().toUpper()}}));
}

void VelmoraNuvessa::_set_status(const QString& msg, bool error, bool idle) {
    status_var->setText(msg);
    const char* colour = C::muted;
    if (idle)
        colour = C::muted;
    else if (error)
        colour = C::red;
    else if (engine->connected.load())
        colour = C::green;
    else if (engine->relay_reached.load())
        colour = C::orange;
    else if (_active)
        colour = C::yellow;
    _fg(led, colour);
}

void VelmoraNuvessa::_start_vu() {
    if (_vu_id) killTimer(*_vu_id);
    _vu_id = startTimer(kVuIntervalMs);
}

void VelmoraNuvessa::timerEvent(QTimerEvent* event) {
    if (!_vu_id || event->timerId() != *_vu_id) {
        QMainWindow::timerEvent(event);
        return;
    }
    // One shot: the tick schedules the next one itself.
    killTimer(*_vu_id);
    _vu_id.reset();
    _vu_tick();
}

void VelmoraNuvessa::_vu_tick() {
    if (!_active && !engine->monitoring.load()) return;
    const float in = engine->peak_in.load();
    const float out = engine->peak_out.load();
    vu_in->draw(in);
    vu_out->draw(out);
    engine->peak_in.store(in * kVuDecay);
    engine->peak_out.store(out * kVuDecay);
    if (_active) {
        const auto jb = engine->jbuf();
        const std::string codec = engine->codec_name();
        const int level = jb ? static_cast<int>(jb->level()) : 0;
        const int ms = jb ? jb->latency_ms() : 0;
        buf_lbl->setText(
            t("buf_label",
              {{"lvl", level},
               {"ms", ms},
               {"codec", codec.empty() ? QStringLiteral("—") : QString::fromStdString(codec)}}));
    }
    _start_vu();
}

void VelmoraNuvessa::_stop_monitor_ui() {
    engine->stop_monitor();
    _mon_btn->setText(t("btn_monitor"));
    _style_button(_mon_btn, C::btn_off, C::border, C::text, C::text, 10, 4);
    _mon_lbl->setText(t("mon_hint"));
    _fg(_mon_lbl, C::muted);
    if (_vu_id) {
        killTimer(*_vu_id);
        _vu_id.reset();
    }
    vu_in->draw(0);
    _set_status(t("status_ready"), false, true);
}

void VelmoraNuvessa::_toggle_monitor() {
    if (_active) return;
    if (engine->monitoring.load()) {
        _stop_monitor_ui();
        return;
    }
    try {
        engine->start_monitor(_dev_idx(in_combo), _dev_idx(out_combo));
    } catch (const std::exception& e) {
        _show_error(t("err_device"), QString::fromUtf8(e.what()));
        return;
    }
    _mon_btn->setText(t("btn_stop_mon"));
    _style_button(_mon_btn, kStopBg, C::border, C::text, C::text, 10, 4);
    _mon_lbl->setText(t("mon_active"));
    _fg(_mon_lbl, C::yellow);
    _start_vu();
    _set_status(t("status_monitor"));
}

void VelmoraNuvessa::_on_recv_toggle() {
    const bool on = _recv_var->isChecked();
    engine->receive_enabled.store(on);
    if (on) {
        _recv_mode_lbl->setText(t("recv_bidir"));
        _fg(_recv_mode_lbl, C::muted);
    } else {
        _recv_mode_lbl->setText(t("recv_simplex"));
        _fg(_recv_mode_lbl, C::yellow);
        engine->peak_out.store(0.0f);
    }
    vu_out->draw(0);
}

void VelmoraNuvessa::_on_close() {
    if (_active) {
        engine->stop();
        _stream_srv->stop();
        engine->set_stream_server(nullptr);
        _active = false;
    } else if (engine->monitoring.load()) {
        engine->stop_monitor();
    }
    if (_vu_id) {
        killTimer(*_vu_id);
        _vu_id.reset();
    }
}

}  // namespace vn
