// The header band of the main window.
#include "console/header_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"

namespace vn {

// Lays out one row from left to right and turns the clicks of its two buttons into signals; what
// language and help do is left to whoever connects to them.
HeaderPanel::HeaderPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("vnHeader"));
    // The selector names this frame alone. A bare background rule would be inherited by the labels
    // and buttons inside it.
    setStyleSheet(QStringLiteral("#vnHeader { background-color: #010409; }"));
    auto* hl = new QHBoxLayout(this);
    hl->setContentsMargins(0, 10, 0, 10);
    // Automatic spacing is off, so each gap in the row comes from an explicit addSpacing.
    hl->setSpacing(0);
    hl->addSpacing(16);
    hl->addWidget(
        ui::label(this, QStringLiteral("📡  Velmora Nuvessa"), C::white, ui_font(14, true)));
    hl->addSpacing(16 + 4);
    hl->addWidget(ui::label(this, t("app_subtitle"), C::muted, ui_font(8)));
    hl->addSpacing(4);
    // The stretch takes up all spare width, which keeps the titles at the left and the buttons at
    // the right edge.
    hl->addStretch(1);
    m_languageButton = new QPushButton(t("btn_lang"), this);
    m_languageButton->setObjectName(QStringLiteral("languageButton"));
    m_languageButton->setFont(ui_font(8, true));
    ui::styleButton(m_languageButton, C::btn_off, C::border, C::accent, C::white, 10, 3);
    hl->addSpacing(2);
    hl->addWidget(m_languageButton);
    hl->addSpacing(2 + 14);
    m_helpButton = new QPushButton(t("btn_help"), this);
    m_helpButton->setObjectName(QStringLiteral("helpButton"));
    m_helpButton->setFont(ui_font(8));
    ui::styleButton(m_helpButton, C::btn_off, C::border, C::muted, C::text, 10, 3);
    hl->addWidget(m_helpButton);
    hl->addSpacing(14);
    connect(m_languageButton, &QPushButton::clicked, this, &HeaderPanel::languageRequested);
    connect(m_helpButton, &QPushButton::clicked, this, &HeaderPanel::helpRequested);
}

}  // namespace vn
