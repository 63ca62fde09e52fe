// The reception section of the right column.
#include "console/reception_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "console/vu_meter.h"

namespace vn {
namespace {
constexpr int kMeterWidth = 490;
}

ReceptionPanel::ReceptionPanel(QWidget* parent) : QGroupBox(t("sec_rx"), parent) {
    setProperty("vnStyle", QString::fromLatin1(SECTION_STYLE));
    setFont(ui_font(9, true));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(0);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);

    auto* r1 = ui::row(this, 3, 3);
    auto* h1 = ui::rowLayout(r1);
    auto* label = ui::label(r1, t("lbl_output"), C::text, f9);
    label->setMinimumWidth(ui::chars(f9, 9));
    h1->addWidget(label);
    m_device = new QComboBox(r1);
    m_device->setObjectName(QStringLiteral("outputDevice"));
    m_device->setFont(f8);
    m_device->setFixedWidth(ui::chars(f8, 40) + 30);
    m_device->setCursor(Qt::PointingHandCursor);
    h1->addSpacing(4);
    h1->addWidget(m_device);
    h1->addStretch(1);

    auto* r2 = ui::row(this, 4, 2);
    auto* h2 = ui::rowLayout(r2);
    m_receive = new QCheckBox(t("recv_chk"), r2);
    m_receive->setObjectName(QStringLiteral("receiveAudio"));
    m_receive->setFont(f9);
    m_receive->setChecked(true);
    m_receive->setCursor(Qt::PointingHandCursor);
    // clicked, not toggled: only the user's change runs the command.
    connect(m_receive, &QCheckBox::clicked, this, &ReceptionPanel::receiveToggled);
    h2->addWidget(m_receive);
    h2->addSpacing(8);
    m_receiveHint = ui::label(r2, t("recv_bidir"), C::muted, f8);
    h2->addWidget(m_receiveHint);
    h2->addStretch(1);

    auto* r3 = ui::row(this, 4, 1);
    ui::rowLayout(r3)->addWidget(ui::label(r3, t("lbl_vu_out"), C::muted, f8));
    ui::rowLayout(r3)->addStretch(1);
    auto* r4 = ui::row(this, 0, 0);
    m_meter = std::make_unique<VUMeter>(r4, kMeterWidth);
    ui::rowLayout(r4)->addWidget(m_meter->canvas());
    ui::rowLayout(r4)->addStretch(1);

    auto* r5 = ui::row(this, 4, 0);
    m_buffer = ui::label(r5, t("buf_empty"), C::muted, f8);
    m_buffer->setObjectName(QStringLiteral("bufferReadout"));
    m_buffer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui::rowLayout(r5)->addWidget(m_buffer);
}

ReceptionPanel::~ReceptionPanel() = default;

void ReceptionPanel::setDevices(const QStringList& labels, std::optional<int> defaultIndex) {
    ui::fillDeviceBox(m_device, labels, defaultIndex);
}

std::optional<int> ReceptionPanel::outputDevice() const {
    return ui::deviceIndex(m_device);
}

bool ReceptionPanel::receiveChecked() const {
    return m_receive->isChecked();
}

void ReceptionPanel::setReceiveChecked(bool on) {
    m_receive->setChecked(on);
}

void ReceptionPanel::showReceive(bool on) {
    m_receive->setChecked(on);
    if (on) {
        m_receiveHint->setText(t("recv_bidir"));
        ui::setForeground(m_receiveHint, C::muted);
    } else {
        m_receiveHint->setText(t("recv_simplex"));
        ui::setForeground(m_receiveHint, C::yellow);
    }
    m_meter->draw(0);
}

void ReceptionPanel::showBuffer(int frames, int ms, const QString& codec) {
    m_buffer->setText(t("buf_label", {{"lvl", frames}, {"ms", ms}, {"codec", codec}}));
}

void ReceptionPanel::clearBuffer() {
    m_buffer->setText(t("buf_empty"));
    m_buffer->setToolTip(QString());
}

void ReceptionPanel::showLinkCounters(const QString& text) {
    m_buffer->setToolTip(text);
}

}  // namespace vn
