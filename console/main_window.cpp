// Construction of the main window: header band, the two columns of sections, the status bar
// and the device lists.
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "console/strings.h"
#include "console/theme.h"
#include "console/velmora_nuvessa.h"
#include "console/vu_meter.h"
#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

#ifndef VN_DEFAULT_RELAY
#define VN_DEFAULT_RELAY "127.0.0.1"
#endif

namespace vn {
namespace {

constexpr const char* kHeaderBg = "#010409";
constexpr int kMeterWidth = 490;

}  // namespace

VelmoraNuvessa::VelmoraNuvessa(std::shared_ptr<AudioBackend> backend)
    : engine(
          std::make_unique<AudioEngine>(backend ? std::move(backend) : make_portaudio_backend())),
      _stream_srv(std::make_shared<StreamServer>()) {
    setWindowTitle(QStringLiteral("Velmora Nuvessa"));
    _build();
    _update_relay_url();
    _refresh_devices();
    _fit_height();
}

VelmoraNuvessa::~VelmoraNuvessa() {
    // The hooks post to this window; after these two calls no thread of the engine or the
    // stream server runs any more, so nothing can reach the window while it is torn down.
    engine->stop();
    engine->stop_monitor();
    _stream_srv->stop();
}

void VelmoraNuvessa::_setup_style() {
    apply_theme(this);
}

// ---- small builders ---------------------------------------------------------------------

int VelmoraNuvessa::_chars(const QFont& font, int n) {
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * n;
}

void VelmoraNuvessa::_fg(QWidget* w, const char* colour) {
    w->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

QLabel* VelmoraNuvessa::_label(QWidget* parent, const QString& text, const char* colour,
                               const QFont& font) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    _fg(l, colour);
    return l;
}

QWidget* VelmoraNuvessa::_row(QWidget* section, int above, int below) {
    auto* row = new QWidget(section);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, above, 0, below);
    h->setSpacing(0);
    section->layout()->addWidget(row);
    return row;
}

void VelmoraNuvessa::_place(QWidget* column, QWidget* w, QMargins outer) {
    auto* holder = new QWidget(column);
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(outer);
    v->setSpacing(0);
    w->setParent(holder);
    v->addWidget(w);
    column->layout()->addWidget(holder);
}

QGroupBox* VelmoraNuvessa::_section(QWidget* column, const QString& title, QMargins outer) {
    auto* box = new QGroupBox(title);
    box->setProperty("vnStyle", QString::fromLatin1(SECTION_STYLE));
    box->setFont(ui_font(9, true));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(0);
    _place(column, box, outer);
    return box;
}

void VelmoraNuvessa::_style_button(QPushButton* b, const char* bg, const char* active_bg,
                                   const char* fg, const char* active_fg, int pad_x, int pad_y) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %3; border: none;"
                                    " padding: %5px %6px; }"
                                    " QPushButton:hover, QPushButton:pressed"
                                    " { background-color: %2; color: %4; }"
                                    // This sheet outranks the window's, so it repeats the
                                    // greyed text that tells a disabled button apart.
                                    " QPushButton:disabled { color: %7; }")
                         .arg(QLatin1String(bg), QLatin1String(active_bg), QLatin1String(fg),
                              QLatin1String(active_fg))
                         .arg(pad_y)
                         .arg(pad_x)
                         .arg(QLatin1String(C::muted)));
}

// ---- window build -------------------------------------------------------------------------

void VelmoraNuvessa::_build() {
    _setup_style();

    _content = new QWidget;
    setCentralWidget(_content);  // deletes the previous content, if any
    auto* grid = new QGridLayout(_content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    // Header band.
    auto* header = new QFrame(_content);
    header->setObjectName(QStringLiteral("vnHeader"));
    header->setStyleSheet(QStringLiteral("#vnHeader { background-color: %1; }").arg(kHeaderBg));
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 10, 0, 10);
    hl->setSpacing(0);
    hl->addSpacing(16);
    hl->addWidget(
        _label(header, QStringLiteral("📡  Velmora Nuvessa"), C::white, ui_font(14, true)));
    hl->addSpacing(16 + 4);
    hl->addWidget(_label(header, t("app_subtitle"), C::muted, ui_font(8)));
    hl->addSpacing(4);
    hl->addStretch(1);
    _lang_btn = new QPushButton(t("btn_lang"), header);
    _lang_btn->setFont(ui_font(8, true));
    _style_button(_lang_btn, C::btn_off, C::border, C::accent, C::white, 10, 3);
    hl->addSpacing(2);
    hl->addWidget(_lang_btn);
    hl->addSpacing(2 + 14);
    _help_btn = new QPushButton(t("btn_help"), header);
    _help_btn->setFont(ui_font(8));
    _style_button(_help_btn, C::btn_off, C::border, C::muted, C::text, 10, 3);
    hl->addWidget(_help_btn);
    hl->addSpacing(14);
    grid->addWidget(header, 0, 0, 1, 2);

    // Two columns; all added width goes to the right one.
    auto* left = new QWidget(_content);
    auto* lv = new QVBoxLayout(left);
    lv->setContentsMargins(10, 6, 5, 6);
    lv->setSpacing(0);
    auto* right = new QWidget(_content);
    auto* rv = new QVBoxLayout(right);
    rv->setContentsMargins(5, 6, 10, 6);
    rv->setSpacing(0);
    grid->addWidget(left, 1, 0);
    grid->addWidget(right, 1, 1);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 320);
    grid->setColumnMinimumWidth(1, 520);

    _build_left(left);
    _build_right(right);
    lv->addStretch(1);
    rv->addStretch(1);

    // Status bar.
    auto* holder = new QWidget(_content);
    auto* hv = new QVBoxLayout(holder);
    hv->setContentsMargins(10, 0, 10, 10);
    auto* bar = new QFrame(holder);
    bar->setObjectName(QStringLiteral("vnStatusBar"));
    bar->setStyleSheet(QStringLiteral("#vnStatusBar { background-color: %1; }").arg(C::panel));
    hv->addWidget(bar);
    auto* sl = new QHBoxLayout(bar);
    sl->setContentsMargins(0, 8, 0, 8);
    sl->setSpacing(0);
    led = _label(bar, QStringLiteral("●"), C::muted, ui_font(13));
    sl->addSpacing(10);
    sl->addWidget(led);
    sl->addSpacing(4);
    status_var = _label(bar, t("status_ready"), C::text, ui_font(9));
    sl->addWidget(status_var, 1);
    btn = new QPushButton(t("btn_connect"), bar);
    btn->setFont(ui_font(12, true));
    _style_button(btn, C::btn_on, BTN_ON_ACTIVE, C::white, C::white, 24, 6);
    connect(btn, &QPushButton::clicked, this, [this] { _toggle(); });
    sl->addSpacing(10);
    sl->addWidget(btn);
    sl->addSpacing(10);
    grid->addWidget(holder, 2, 0, 1, 2);
}

void VelmoraNuvessa::_build_left(QWidget* parent) {
    const QMargins section_pad(6, 5, 6, 5);
    const QFont f9 = ui_font(9);

    // Connection.
    auto* conn = _section(parent, t("sec_conn"), section_pad);
    auto* r1 = _row(conn, 3, 3);
    auto* ip_lbl = _label(r1, t("lbl_ip"), C::text, f9);
    ip_lbl->setMinimumWidth(_chars(f9, 10));
    r1->layout()->addWidget(ip_lbl);
    srv_ip = new QLineEdit(QStringLiteral(VN_DEFAULT_RELAY), r1);
    srv_ip->setFont(ui_font(10));
    srv_ip->setFixedWidth(_chars(srv_ip->font(), 24) + 8);
    static_cast<QHBoxLayout*>(r1->layout())->addSpacing(4);
    r1->layout()->addWidget(srv_ip);
    static_cast<QHBoxLayout*>(r1->layout())->addStretch(1);

    auto* r2 = _row(conn, 3, 3);
    auto* r2l = static_cast<QHBoxLayout*>(r2->layout());
    auto* port_lbl = _label(r2, t("lbl_port"), C::text, f9);
    port_lbl->setMinimumWidth(_chars(f9, 10));
    r2l->addWidget(port_lbl);
    srv_port = new QLineEdit(QStringLiteral("7400"), r2);
    srv_port->setFont(ui_font(10));
    srv_port->setFixedWidth(_chars(srv_port->font(), 7) + 8);
    r2l->addSpacing(4);
    r2l->addWidget(srv_port);
    r2l->addSpacing(4 + 12);
    r2l->addWidget(_label(r2, t("lbl_room"), C::text, f9));
    room_var = new QLineEdit(QStringLiteral("RADIO1"), r2);
    room_var->setFont(ui_font(11, true));
    room_var->setFixedWidth(_chars(room_var->font(), 8) + 8);
    room_var->setStyleSheet(QStringLiteral("QLineEdit { color: %1; } QLineEdit:focus { border: 1px "
                                           "solid %1; }")
                                .arg(C::green));
    r2l->addSpacing(4 + 4);
    r2l->addWidget(room_var);
    r2l->addStretch(1);

    auto* role_lbl = _label(conn, t("lbl_role"), C::muted, ui_font(8));
    auto* role_holder = new QWidget(conn);
    auto* rh = new QVBoxLayout(role_holder);
    rh->setContentsMargins(0, 8, 0, 2);
    rh->addWidget(role_lbl);
    conn->layout()->addWidget(role_holder);
    role_var = new QButtonGroup(conn);
    for (auto [key, role] : {std::pair{"role_studio", ROLE_STUDIO}, {"role_remoto", ROLE_REMOTO}}) {
        auto* rb = new QRadioButton(t(key), conn);
        rb->setFont(f9);
        rb->setCursor(Qt::PointingHandCursor);
        role_var->addButton(rb, role);
        auto* holder = new QWidget(conn);
        auto* hv = new QVBoxLayout(holder);
        hv->setContentsMargins(0, 1, 0, 1);
        hv->addWidget(rb);
        conn->layout()->addWidget(holder);
    }
    role_var->button(ROLE_REMOTO)->setChecked(true);

    // Settings.
    auto* settings = _section(parent, t("sec_settings"), section_pad);
    std::vector<QLabel*> labels;
    const auto combo_row = [&](const char* key, const QStringList& choices, const QString& pick,
                               const QString& unit) {
        auto* row = _row(settings, 3, 3);
        auto* h = static_cast<QHBoxLayout*>(row->layout());
        auto* lbl = _label(row, t(key), C::text, f9);
        labels.push_back(lbl);
        h->addWidget(lbl);
        auto* combo = new QComboBox(row);
        combo->setFont(f9);
        combo->addItems(choices);
        combo->setCurrentText(pick);
        combo->setFixedWidth(_chars(f9, 6) + 30);
        combo->setCursor(Qt::PointingHandCursor);
        h->addSpacing(4);
        h->addWidget(combo);
        h->addSpacing(4 + 2);
        h->addWidget(_label(row, unit, C::muted, f9));
        h->addStretch(1);
        return combo;
    };
    QStringList rates;
    for (int b : BITRATES)
        rates << QString::number(b);
    br_var =
        combo_row("lbl_bitrate", rates, QString::number(DEFAULT_BITRATE), QStringLiteral("kbps"));
    QStringList depths;
    for (int d : JITTER_DEPTHS)
        depths << QString::number(d);
    jitter_var =
        combo_row("lbl_jitter", depths, QString::number(JITTER_TARGET_MS), QStringLiteral("ms"));
    // Ten characters, or more where a text is longer, so that both boxes line up.
    int label_w = _chars(f9, 10);
    for (QLabel* l : labels)
        label_w = std::max(label_w, l->sizeHint().width());
    for (QLabel* l : labels)
        l->setMinimumWidth(label_w);
    _codec_lbl = HAS_OPUS ? _label(settings, t("codec_ok"), C::green, ui_font(8))
                          : _label(settings, t("codec_fail"), C::yellow, ui_font(8));
    auto* codec_holder = new QWidget(settings);
    auto* ch = new QVBoxLayout(codec_holder);
    ch->setContentsMargins(0, 6, 0, 0);
    ch->addWidget(_codec_lbl);
    settings->layout()->addWidget(codec_holder);

    // Streaming output.
    _build_stream_section(parent);
    _on_mode_change();
}

void VelmoraNuvessa::_build_right(QWidget* parent) {
    const QMargins section_pad(6, 5, 6, 5);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);

    _onair_frame = new QFrame;
    _place(parent, _onair_frame, QMargins(6, 5, 6, 2));
    _build_onair_panel(_onair_frame);

    // Transmission.
    auto* tx = _section(parent, t("sec_tx"), section_pad);
    auto* r1 = _row(tx, 3, 3);
    auto* h1 = static_cast<QHBoxLayout*>(r1->layout());
    auto* in_lbl = _label(r1, t("lbl_input"), C::text, f9);
    in_lbl->setMinimumWidth(_chars(f9, 9));
    h1->addWidget(in_lbl);
    in_combo = new QComboBox(r1);
    in_combo->setFont(f8);
    in_combo->setFixedWidth(_chars(f8, 40) + 30);
    in_combo->setCursor(Qt::PointingHandCursor);
    h1->addSpacing(4);
    h1->addWidget(in_combo);
    _refresh_btn = new QPushButton(QStringLiteral("↻"), r1);
    _refresh_btn->setFont(f9);
    _style_button(_refresh_btn, C::btn_off, C::border, C::text, C::text, 6, 2);
    connect(_refresh_btn, &QPushButton::clicked, this, [this] { _refresh_devices(); });
    h1->addSpacing(4 + 2);
    h1->addWidget(_refresh_btn);
    h1->addStretch(1);

    auto* vu_in_row = _row(tx, 6, 1);
    vu_in_row->layout()->addWidget(_label(vu_in_row, t("lbl_vu_in"), C::muted, f8));
    static_cast<QHBoxLayout*>(vu_in_row->layout())->addStretch(1);
    auto* m1 = _row(tx, 0, 0);
    vu_in = std::make_unique<VUMeter>(m1, kMeterWidth);
    m1->layout()->addWidget(vu_in->canvas());
    static_cast<QHBoxLayout*>(m1->layout())->addStretch(1);

    auto* r4 = _row(tx, 6, 2);
    auto* h4 = static_cast<QHBoxLayout*>(r4->layout());
    _mon_btn = new QPushButton(t("btn_monitor"), r4);
    _mon_btn->setFont(f9);
    _style_button(_mon_btn, C::btn_off, C::border, C::text, C::text, 10, 4);
    connect(_mon_btn, &QPushButton::clicked, this, [this] { _toggle_monitor(); });
    h4->addWidget(_mon_btn);
    h4->addSpacing(8);
    _mon_lbl = _label(r4, t("mon_hint"), C::muted, f8);
    h4->addWidget(_mon_lbl);
    h4->addSpacing(8);
    h4->addStretch(1);

    // Reception.
    auto* rx = _section(parent, t("sec_rx"), section_pad);
    auto* o1 = _row(rx, 3, 3);
    auto* oh = static_cast<QHBoxLayout*>(o1->layout());
    auto* out_lbl = _label(o1, t("lbl_output"), C::text, f9);
    out_lbl->setMinimumWidth(_chars(f9, 9));
    oh->addWidget(out_lbl);
    out_combo = new QComboBox(o1);
    out_combo->setFont(f8);
    out_combo->setFixedWidth(_chars(f8, 40) + 30);
    out_combo->setCursor(Qt::PointingHandCursor);
    oh->addSpacing(4);
    oh->addWidget(out_combo);
    oh->addStretch(1);

    auto* o2 = _row(rx, 4, 2);
    auto* o2h = static_cast<QHBoxLayout*>(o2->layout());
    _recv_var = new QCheckBox(t("recv_chk"), o2);
    _recv_var->setFont(f9);
    _recv_var->setChecked(true);
    _recv_var->setCursor(Qt::PointingHandCursor);
    // clicked, not toggled: only the user's change runs the command.
    connect(_recv_var, &QCheckBox::clicked, this, [this] { _on_recv_toggle(); });
    o2h->addWidget(_recv_var);
    o2h->addSpacing(8);
    _recv_mode_lbl = _label(o2, t("recv_bidir"), C::muted, f8);
    o2h->addWidget(_recv_mode_lbl);
    o2h->addStretch(1);

    auto* o3 = _row(rx, 4, 1);
    o3->layout()->addWidget(_label(o3, t("lbl_vu_out"), C::muted, f8));
    static_cast<QHBoxLayout*>(o3->layout())->addStretch(1);
    auto* m2 = _row(rx, 0, 0);
    vu_out = std::make_unique<VUMeter>(m2, kMeterWidth);
    m2->layout()->addWidget(vu_out->canvas());
    static_cast<QHBoxLayout*>(m2->layout())->addStretch(1);

    auto* o5 = _row(rx, 4, 0);
    buf_lbl = _label(o5, t("buf_empty"), C::muted, f8);
    buf_lbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    o5->layout()->addWidget(buf_lbl);

    _build_chat_panel(parent, section_pad);
}

void VelmoraNuvessa::_fit_height() {
    // Width follows the user; height always follows the content.
    if (layout() != nullptr) layout()->activate();
    const int h = sizeHint().height();
    if (minimumHeight() != h || maximumHeight() != h) {
        setMinimumHeight(h);
        setMaximumHeight(h);
    }
    setMinimumWidth(minimumSizeHint().width());
    _fitted = true;
}

bool VelmoraNuvessa::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // Content that shows or hides a part (the mode sub-panels) changes the natural height.
    if (event->type() == QEvent::LayoutRequest && _fitted) _fit_height();
    return handled;
}

// ---- devices ------------------------------------------------------------------------------

void VelmoraNuvessa::_refresh_devices() {
    const auto backend = engine->backend();
    std::vector<DeviceInfo> devices;
    try {
        devices = backend->devices();
    } catch (...) {
        // The library cannot list its devices: both boxes stay empty, so a start uses the
        // system defaults and reports there if they fail.
    }
    std::vector<HostApiInfo> apis;
    try {
        apis = backend->host_apis();
    } catch (...) {
        apis.clear();
    }

    QStringList inputs, outputs;
    for (const DeviceInfo& d : devices) {
        QString label =
            QString::number(d.index) + QStringLiteral(": ") + QString::fromStdString(d.name);
        if (d.host_api >= 0 && static_cast<std::size_t>(d.host_api) < apis.size() &&
            QString::fromStdString(apis[static_cast<std::size_t>(d.host_api)].name)
                .contains(QStringLiteral("asio"), Qt::CaseInsensitive))
            label += QStringLiteral(" [ASIO]");
        if (d.max_input_channels > 0) inputs << label;
        if (d.max_output_channels > 0) outputs << label;
    }

    const auto fill = [](QComboBox* box, const QStringList& labels, auto default_index) {
        if (box == nullptr) return;
        box->clear();
        box->addItems(labels);
        try {
            const std::optional<int> def = default_index();
            int pick = 0;
            if (def) {
                const QString prefix = QString::number(*def) + QLatin1Char(':');
                for (int i = 0; i < labels.size(); ++i) {
                    if (labels[i].startsWith(prefix)) {
                        pick = i;
                        break;
                    }
                }
            }
            if (!labels.isEmpty()) box->setCurrentIndex(pick);
        } catch (...) {
        }
        // The drop-down may be wider than the box, so long names read in full there.
        box->view()->setMinimumWidth(box->view()->sizeHintForColumn(0) + 8);
    };
    fill(in_combo, inputs, [&] { return backend->default_input(); });
    fill(out_combo, outputs, [&] { return backend->default_output(); });
}

std::optional<int> VelmoraNuvessa::_dev_idx(const QComboBox* combo) {
    if (combo == nullptr) return std::nullopt;
    const QString text = combo->currentText();
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    const int idx = text.section(QLatin1Char(':'), 0, 0).trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return idx;
}

// ---- window events ------------------------------------------------------------------------

void VelmoraNuvessa::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

int VelmoraNuvessa::_role() const {
    return role_var != nullptr ? role_var->checkedId() : ROLE_REMOTO;
}

int VelmoraNuvessa::_mode() const {
    return mode_var != nullptr && mode_var->checkedId() == 1 ? 1 : 0;
}

}  // namespace vn
