// The settings section of the left column.
#include "console/settings_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

namespace vn {

// Builds two rows of fixed choices from the link's tables, a check box and a codec note, and
// exchanges the values with the rest of the console as plain text and a flag. The widgets
// themselves hold the state: getters read them and setters move them, so there is no second copy
// to keep in step. Units stand in separate labels, which leaves the text of a box a bare number.
SettingsPanel::SettingsPanel(QWidget* parent) : QGroupBox(t("sec_settings"), parent) {
    QVBoxLayout* v = ui::setUpSection(this);
    const QFont f9 = ui_font(9);

    std::vector<QLabel*> labels;
    // Returns the box for the caller to keep. The label is also collected in labels, since the
    // common width is known only once both rows exist.
    const auto comboRow = [&](const char* key, const QStringList& choices, const QString& pick,
                              const QString& unit) {
        auto* row = ui::row(this, 3, 3);
        auto* h = ui::rowLayout(row);
        auto* lbl = ui::label(row, t(key), C::text, f9);
        labels.push_back(lbl);
        h->addWidget(lbl);
        auto* combo = new QComboBox(row);
        combo->setFont(f9);
        combo->addItems(choices);
        // Must follow addItems: the box is not editable, so a text is picked by matching an
        // existing entry.
        combo->setCurrentText(pick);
        combo->setFixedWidth(ui::chars(f9, 6) + 30);
        combo->setCursor(Qt::PointingHandCursor);
        h->addSpacing(4);
        h->addWidget(combo);
        h->addSpacing(4 + 2);
        h->addWidget(ui::label(row, unit, C::muted, f9));
        h->addStretch(1);
        return combo;
    };
    QStringList rates;
    // Plain decimals, the same form choice() in the settings store returns, so a remembered value
    // finds its entry again.
    for (int b : BITRATES)
        rates << QString::number(b);
    m_bitrate =
        comboRow("lbl_bitrate", rates, QString::number(DEFAULT_BITRATE), QStringLiteral("kbps"));
    m_bitrate->setObjectName(QStringLiteral("bitrate"));
    QStringList depths;
    for (int d : JITTER_DEPTHS)
        depths << QString::number(d);
    m_jitter =
        comboRow("lbl_jitter", depths, QString::number(JITTER_TARGET_MS), QStringLiteral("ms"));
    m_jitter->setObjectName(QStringLiteral("jitter"));
    // Ten characters, or more where a text is longer, so that both boxes line up.
    int labelWidth = ui::chars(f9, 10);
    // The widest label must be known before either is set: with hints of 60 and 75 over a base of
    // 70, both get 75.
    for (QLabel* l : labels)
        labelWidth = std::max(labelWidth, l->sizeHint().width());
    for (QLabel* l : labels)
        l->setMinimumWidth(labelWidth);

    auto* keepRow = ui::row(this, 3, 3);
    auto* kh = ui::rowLayout(keepRow);
    m_keepFrames = new QCheckBox(t("lbl_keep_frames"), keepRow);
    m_keepFrames->setObjectName(QStringLiteral("keepEveryFrame"));
    m_keepFrames->setFont(f9);
    m_keepFrames->setToolTip(t("tip_keep_frames"));
    m_keepFrames->setCursor(Qt::PointingHandCursor);
    kh->addWidget(m_keepFrames);
    kh->addStretch(1);

    auto* holder = new QWidget(this);
    auto* ch = new QVBoxLayout(holder);
    ch->setContentsMargins(0, 6, 0, 0);
    m_codecNote = HAS_OPUS ? ui::label(holder, t("codec_ok"), C::green, ui_font(8))
                           : ui::label(holder, t("codec_fail"), C::yellow, ui_font(8));
    ch->addWidget(m_codecNote);
    v->addWidget(holder);
}

QString SettingsPanel::bitrate() const {
    return m_bitrate->currentText();
}

QString SettingsPanel::jitter() const {
    return m_jitter->currentText();
}

// A text that matches no entry leaves the selection as it was.
void SettingsPanel::setBitrate(const QString& kbps) {
    m_bitrate->setCurrentText(kbps);
}

void SettingsPanel::setJitter(const QString& ms) {
    m_jitter->setCurrentText(ms);
}

bool SettingsPanel::keepEveryFrame() const {
    return m_keepFrames->isChecked();
}

void SettingsPanel::setKeepEveryFrame(bool keep) {
    m_keepFrames->setChecked(keep);
}

}  // namespace vn
