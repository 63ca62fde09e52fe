// The reception section of the right column.
#include "console/reception_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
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
// Lays out the reception controls and displays what it is told; it neither plays nor records.
// Clicks leave as signals, and the owner answers through the show and set methods, so buttons
// change their look only when told. The three recording messages share one label, where the last
// call wins. The buffer readout's text and tooltip are set separately and cleared together.
constexpr int kMeterWidth = 490;
}

ReceptionPanel::ReceptionPanel(QWidget* parent) : QGroupBox(t("sec_rx"), parent) {
    ui::setUpSection(this);
    const QFont f8 = ui_font(8);
    const QFont f9 = ui_font(9);

    const ui::DeviceRow device = ui::deviceRow(this, t("lbl_output"), QStringLiteral("outputDevice"));
    m_device = device.box;
    device.layout->addStretch(1);
    auto* r2 = ui::row(this, 4, 2);
    auto* h2 = ui::rowLayout(r2);
    m_receive = new QCheckBox(t("recv_chk"), r2);
    m_receive->setObjectName(QStringLiteral("receiveAudio"));
    m_receive->setFont(f9);
    // Ticked to match the two-way hint set below, so both agree before the first showReceive().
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
    // The meter is owned by the unique_ptr and goes with the members, before the base class
    // deletes this row.
    m_meter = std::make_unique<VUMeter>(r4, kMeterWidth);
    ui::rowLayout(r4)->addWidget(m_meter->canvas());
    ui::rowLayout(r4)->addStretch(1);

    auto* r5 = ui::row(this, 4, 0);
    m_buffer = ui::label(r5, t("buf_empty"), C::muted, f8);
    m_buffer->setObjectName(QStringLiteral("bufferReadout"));
    m_buffer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The stretch gives the label all the spare width, so its right-aligned text stays next to the
    // plot button while its length changes.
    ui::rowLayout(r5)->addWidget(m_buffer, 1);
    ui::rowLayout(r5)->addSpacing(6);
    m_plotButton = new QPushButton(t("plot_button"), r5);
    m_plotButton->setObjectName(QStringLiteral("plotButton"));
    m_plotButton->setFont(f8);
    m_plotButton->setToolTip(t("plot_title"));
    ui::styleButton(m_plotButton, C::btn_off, C::border, C::text, C::text, 4, 1);
    connect(m_plotButton, &QPushButton::clicked, this, &ReceptionPanel::plotRequested);
    ui::rowLayout(r5)->addWidget(m_plotButton);

    auto* r6 = ui::row(this, 6, 2);
    auto* h6 = ui::rowLayout(r6);
    m_record = new QPushButton(t("rec_start"), r6);
    m_record->setObjectName(QStringLiteral("recordButton"));
    m_record->setFont(f9);
    connect(m_record, &QPushButton::clicked, this, &ReceptionPanel::recordRequested);
    h6->addWidget(m_record);
    h6->addSpacing(4);
    m_recordFolder = new QPushButton(QStringLiteral("📁"), r6);
    m_recordFolder->setObjectName(QStringLiteral("recordFolderButton"));
    m_recordFolder->setFont(f9);
    m_recordFolder->setToolTip(t("rec_folder"));
    ui::styleButton(m_recordFolder, C::btn_off, C::border, C::text, C::text, 6, 4);
    connect(m_recordFolder, &QPushButton::clicked, this, &ReceptionPanel::recordFolderRequested);
    h6->addWidget(m_recordFolder);
    h6->addSpacing(8);
    m_recordInfo = ui::label(r6, QString(), C::muted, f8);
    m_recordInfo->setObjectName(QStringLiteral("recordInfo"));
    // A long folder path is cut, never widening the window; the whole path is the tooltip.
    m_recordInfo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h6->addWidget(m_recordInfo, 1);
    // Gives the record button its first text and colours and sets the folder button's state;
    // recording then stays disabled until setRecordAvailable(true).
    showRecording(false);
    setRecordAvailable(false);
}

// Touches only the button: the recording text and the folder button keep their state.
void ReceptionPanel::setRecordAvailable(bool available) {
    m_record->setEnabled(available);
}

void ReceptionPanel::showRecording(bool on) {
    if (on) {
        m_record->setText(t("rec_stop"));
        ui::styleButton(m_record, ui::STOP_BG, C::border, C::text, C::text, 10, 4);
    } else {
        m_record->setText(t("rec_start"));
        ui::styleButton(m_record, C::btn_off, C::border, C::text, C::text, 10, 4);
    }
    // The folder can be chosen only between recordings, not during one.
    m_recordFolder->setEnabled(!on);
}

// For "/home/user/Takes" the label shows "Takes". The muted colour has to be set again because a
// running time or a failure may have left red or yellow.
void ReceptionPanel::showRecordingIdle(const QString& dir) {
    // The folder's own name; the whole path is the tooltip.
    m_recordInfo->setText(t("rec_idle", {{"dir", QDir(dir).dirName()}}));
    m_recordInfo->setToolTip(QDir::toNativeSeparators(dir));
    ui::setForeground(m_recordInfo, C::muted);
}

// Fractions are dropped, not rounded: 3725.9 becomes 3725, giving 3725 / 3600 = 1, 62 % 60 = 2 and
// 3725 % 60 = 5, shown as 01:02:05. Two digits are a minimum, so 100 hours show as 100. The
// tooltip is left alone and keeps the folder path set while idle.
void ReceptionPanel::showRecordingTime(double seconds) {
    const int s = static_cast<int>(seconds);
    const QString time = QStringLiteral("%1:%2:%3")
                             .arg(s / 3600, 2, 10, QLatin1Char('0'))
                             .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(s % 60, 2, 10, QLatin1Char('0'));
    m_recordInfo->setText(t("rec_running", {{"time", time}}));
    ui::setForeground(m_recordInfo, C::red);
}

void ReceptionPanel::showRecordingFailure(const QString& text) {
    m_recordInfo->setText(text);
    // The label may be cut to fit, so the tooltip carries the full reason and replaces the folder
    // path.
    m_recordInfo->setToolTip(text);
    ui::setForeground(m_recordInfo, C::yellow);
}

// Defined here because the header only declares VUMeter, and the unique_ptr needs the complete
// type to delete it.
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

// Leaves the hint and meter alone; showReceive() brings those in line.
void ReceptionPanel::setReceiveChecked(bool on) {
    m_receive->setChecked(on);
}

// setChecked() does not emit clicked, so calling this in answer to receiveToggled cannot set off
// another one.
void ReceptionPanel::showReceive(bool on) {
    m_receive->setChecked(on);
    if (on) {
        m_receiveHint->setText(t("recv_bidir"));
        ui::setForeground(m_receiveHint, C::muted);
    } else {
        m_receiveHint->setText(t("recv_simplex"));
        ui::setForeground(m_receiveHint, C::yellow);
    }
    // Done in both directions, so no level from before the switch stays on display.
    m_meter->draw(0);
}

// Rewrites the text only, so the counters in the tooltip survive each update.
void ReceptionPanel::showBuffer(int frames, int ms, const QString& codec) {
    m_buffer->setText(t("buf_label", {{"lvl", frames}, {"ms", ms}, {"codec", codec}}));
}

// Drops the tooltip as well; otherwise old counters would stay behind an empty readout.
void ReceptionPanel::clearBuffer() {
    m_buffer->setText(t("buf_empty"));
    m_buffer->setToolTip(QString());
}

void ReceptionPanel::showLinkCounters(const QString& text) {
    m_buffer->setToolTip(text);
}

}  // namespace vn
