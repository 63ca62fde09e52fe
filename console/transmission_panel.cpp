// The transmission section of the right column.
#include "console/transmission_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "console/vu_meter.h"

namespace vn {
namespace {
constexpr int kMeterWidth = 490;
}

// Rows are added top to bottom: device, meter caption, meter, monitor. Captions are read from LANG
// once, here, and only the monitor button and its hint are looked up again later, so a language
// change needs a new panel.
TransmissionPanel::TransmissionPanel(QWidget* parent) : QGroupBox(t("sec_tx"), parent) {
    ui::setUpSection(this);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);

    const ui::DeviceRow device = ui::deviceRow(this, t("lbl_input"), QStringLiteral("inputDevice"));
    m_device = device.box;
    auto* h1 = device.layout;
    // Parented to the widget that holds the combo box, as the button joins that same row's layout.
    m_refresh = new QPushButton(QStringLiteral("↻"), m_device->parentWidget());
    m_refresh->setObjectName(QStringLiteral("refreshDevices"));
    m_refresh->setFont(f9);
    ui::styleButton(m_refresh, C::btn_off, C::border, C::text, C::text, 6, 2);
    connect(m_refresh, &QPushButton::clicked, this, &TransmissionPanel::refreshRequested);
    h1->addSpacing(4 + 2);
    h1->addWidget(m_refresh);
    h1->addStretch(1);

    auto* r2 = ui::row(this, 6, 1);
    ui::rowLayout(r2)->addWidget(ui::label(r2, t("lbl_vu_in"), C::muted, f8));
    ui::rowLayout(r2)->addStretch(1);
    auto* r3 = ui::row(this, 0, 0);
    // The panel owns the meter object itself; only its canvas goes into the row's layout.
    m_meter = std::make_unique<VUMeter>(r3, kMeterWidth);
    ui::rowLayout(r3)->addWidget(m_meter->canvas());
    ui::rowLayout(r3)->addStretch(1);

    auto* r4 = ui::row(this, 6, 2);
    auto* h4 = ui::rowLayout(r4);
    m_monitor = new QPushButton(t("btn_monitor"), r4);
    m_monitor->setObjectName(QStringLiteral("monitorButton"));
    m_monitor->setFont(f9);
    connect(m_monitor, &QPushButton::clicked, this, &TransmissionPanel::monitorRequested);
    h4->addWidget(m_monitor);
    h4->addSpacing(8);
    m_monitorHint = ui::label(r4, t("mon_hint"), C::muted, f8);
    h4->addWidget(m_monitorHint);
    h4->addSpacing(8);
    h4->addStretch(1);
    // Must come last: it dereferences both the button and the hint, and gives the button its first
    // colours.
    showMonitorLook(false);
}

// Defaulted here because deleting the meter needs the full VUMeter type, which the header only
// forward-declares.
TransmissionPanel::~TransmissionPanel() = default;

void TransmissionPanel::setDevices(const QStringList& labels, std::optional<int> defaultIndex) {
    ui::fillDeviceBox(m_device, labels, defaultIndex);
}

std::optional<int> TransmissionPanel::inputDevice() const {
    return ui::deviceIndex(m_device);
}

// A click only emits monitorRequested; the look changes when the owner calls this. Starting leaves
// the meter as it is, while stopping redraws it at 0 so that the last level does not linger.
void TransmissionPanel::setMonitoring(bool monitoring) {
    showMonitorLook(monitoring);
    if (!monitoring) m_meter->draw(0);
}

void TransmissionPanel::showMonitorLook(bool monitoring) {
    if (monitoring) {
        m_monitor->setText(t("btn_stop_mon"));
        ui::styleButton(m_monitor, ui::STOP_BG, C::border, C::text, C::text, 10, 4);
        m_monitorHint->setText(t("mon_active"));
        ui::setForeground(m_monitorHint, C::yellow);
    } else {
        m_monitor->setText(t("btn_monitor"));
        ui::styleButton(m_monitor, C::btn_off, C::border, C::text, C::text, 10, 4);
        m_monitorHint->setText(t("mon_hint"));
        ui::setForeground(m_monitorHint, C::muted);
    }
}

// Only blocks clicks: a monitor already running keeps its look and meter level until
// setMonitoring(false).
void TransmissionPanel::setLinkActive(bool active) {
    m_monitor->setEnabled(!active);
}

}  // namespace vn
