// The streaming output section of the main window: the output mode, the local stream port
// and URL, the stream server's state and the relay's listening URL for the room.
#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/velmora_nuvessa.h"

namespace vn {
namespace {

#ifdef Q_OS_MACOS
constexpr const char* kModeAHint =
    "💡 Seleziona BlackHole come uscita audio in RadioBOSS — nessun URL necessario";
#else
constexpr const char* kModeAHint =
    "💡 Seleziona VB-Cable come uscita audio in RadioBOSS — nessun URL necessario";
#endif

}  // namespace

void VelmoraNuvessa::_build_stream_section(QWidget* parent) {
    const QFont f7 = ui_font(7);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);
    auto* sec = _section(parent, t("sec_rb"), QMargins(6, 5, 6, 5));
    auto* v = static_cast<QVBoxLayout*>(sec->layout());
    mode_var = new QButtonGroup(sec);

    const auto radio_row = [&](const char* key, int mode, int above, int below) {
        auto* row = _row(sec, above, below);
        auto* rb = new QRadioButton(t(key), row);
        rb->setFont(f9);
        rb->setCursor(Qt::PointingHandCursor);
        mode_var->addButton(rb, mode);
        row->layout()->addWidget(rb);
        return row;
    };

    radio_row("mode_a", 0, 2, 2);
    _frm_ma = new QWidget(sec);
    auto* ma = new QVBoxLayout(_frm_ma);
    ma->setContentsMargins(16, 2, 0, 2);
    auto* hint = _label(_frm_ma, QString::fromUtf8(kModeAHint), C::muted, f7);
    hint->setWordWrap(true);
    hint->setFixedWidth(290);
    ma->addWidget(hint);
    v->addWidget(_frm_ma);

    auto* b_row = radio_row("mode_b", 1, 4, 2);
    auto* bh = static_cast<QHBoxLayout*>(b_row->layout());
    bh->addSpacing(6);
    bh->addWidget(HAS_LAME ? _label(b_row, QStringLiteral("✔ MP3"), C::green, f8)
                           : _label(b_row, QStringLiteral("⚠ PCM raw"), C::yellow, f8));
    bh->addStretch(1);

    _frm_mb = new QWidget(sec);
    auto* mb = new QVBoxLayout(_frm_mb);
    mb->setContentsMargins(16, 0, 0, 0);
    mb->setSpacing(0);
    const auto line = [&] {
        auto* row = new QWidget(_frm_mb);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 2, 0, 0);
        h->setSpacing(0);
        mb->addWidget(row);
        return h;
    };
    auto* url_line = line();
    url_line->addWidget(_label(_frm_mb, QStringLiteral("📻 URL per RadioBOSS:"), C::muted, f8));
    url_line->addSpacing(4);
    _stream_url_var = _label(_frm_mb, QStringLiteral("http://127.0.0.1:7500/live"), C::accent,
                             ui_font(8, false, false, true));
    url_line->addWidget(_stream_url_var);
    url_line->addStretch(1);

    auto* port_line = line();
    port_line->addWidget(_label(_frm_mb, t("lbl_stream_port"), C::muted, f7));
    port_line->addSpacing(4);
    stream_port_var = new QLineEdit(QStringLiteral("7500"), _frm_mb);
    stream_port_var->setFont(f9);
    stream_port_var->setFixedWidth(_chars(f9, 6) + 8);
    // The outline stays `border` whether focused or not.
    stream_port_var->setStyleSheet(
        QStringLiteral("QLineEdit, QLineEdit:focus { border: 1px solid %1; }").arg(C::border));
    connect(stream_port_var, &QLineEdit::textChanged, this, [this] { _update_stream_url(); });
    port_line->addWidget(stream_port_var);
    port_line->addSpacing(4);
    port_line->addWidget(_label(_frm_mb, t("mode_b_hint"), C::muted, f7));
    port_line->addStretch(1);

    auto* status_line = line();
    stream_status_lbl = _label(_frm_mb, t("stream_off"), C::muted, f8);
    status_line->addWidget(stream_status_lbl);
    status_line->addStretch(1);
    v->addWidget(_frm_mb);

    auto* relay_row = _row(sec, 6, 2);
    auto* rh = static_cast<QHBoxLayout*>(relay_row->layout());
    rh->addSpacing(6);
    rh->addWidget(_label(relay_row, QStringLiteral("🌐 URL ascolto remoti:"), C::muted, f8));
    rh->addSpacing(4);
    _relay_url_var = _label(relay_row, QString(), C::green, ui_font(8, false, false, true));
    rh->addWidget(_relay_url_var);
    rh->addStretch(1);

    mode_var->button(0)->setChecked(true);
    connect(mode_var, &QButtonGroup::idClicked, this, [this] { _on_mode_change(); });
}

void VelmoraNuvessa::_on_mode_change() {
    const bool b = _mode() == 1;
    _frm_ma->setVisible(!b);
    _frm_mb->setVisible(b);
}

void VelmoraNuvessa::_update_stream_url() {
    QString port = stream_port_var->text().trimmed();
    if (port.isEmpty()) port = QStringLiteral("7500");
    _stream_url_var->setText(QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/live"));
}

void VelmoraNuvessa::_refresh_stream_status() {
    if (stream_status_lbl == nullptr) return;
    const int n = _stream_srv->client_count();
    if (_active && _mode() == 1) {
        if (n > 0) {
            stream_status_lbl->setText(t("stream_clients", {{"n", n}}));
            _fg(stream_status_lbl, C::green);
        } else {
            stream_status_lbl->setText(t("stream_listen"));
            _fg(stream_status_lbl, C::yellow);
        }
    } else {
        stream_status_lbl->setText(t("stream_off"));
        _fg(stream_status_lbl, C::muted);
    }
}

void VelmoraNuvessa::_update_relay_url() {
    const QString room = room_var->text().trimmed().toUpper();
    if (room.isEmpty()) {
        _relay_url_var->setText(QStringLiteral("— room code mancante —"));
        return;
    }
    _relay_url_var->setText(QStringLiteral("http://") + srv_ip->text().trimmed() +
                            QStringLiteral(":7401/") + room + QStringLiteral("/stream"));
}

}  // namespace vn
