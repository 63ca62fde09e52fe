// The status bar of the main window.
#include "console/status_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"

namespace vn {
namespace {

// A one-line label that cuts its text with an ellipsis to the width it is given and never
// asks for more, so a long status cannot widen the window; the full text is its tooltip.
class ElidingLabel : public QLabel {
  public:
    using QLabel::QLabel;
    // The whole text is stored before it is cut, so a later resize starts again from the original
    // and not from an already shortened string.
    void setFullText(const QString& text) {
        m_full = text;
        setToolTip(text);
        refit();
    }
    const QString& fullText() const { return m_full; }
    // A width of 0 lets the layout shrink the label freely, while the height still comes from
    // QLabel, so the bar keeps room for one line of text.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        refit();
    }

  private:
    // QLabel::text() therefore holds the cut text; code that needs the whole status must read
    // fullText().
    void refit() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width())); }
    QString m_full;
};

}  // namespace

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent) {
    auto* hv = new QVBoxLayout(this);
    hv->setContentsMargins(10, 0, 10, 10);
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("vnStatusBar"));
    // The id selector keeps the background on the bar itself; a bare rule would also reach the
    // widgets inside it.
    bar->setStyleSheet(QStringLiteral("#vnStatusBar { background-color: %1; }").arg(C::panel));
    hv->addWidget(bar);
    auto* sl = new QHBoxLayout(bar);
    sl->setContentsMargins(0, 8, 0, 8);
    sl->setSpacing(0);
    m_led = ui::label(bar, QStringLiteral("●"), C::muted, ui_font(13));
    m_led->setObjectName(QStringLiteral("statusLed"));
    sl->addSpacing(10);
    sl->addWidget(m_led);
    sl->addSpacing(4);
    auto* status = new ElidingLabel(bar);
    status->setFont(ui_font(9));
    ui::setForeground(status, C::text);
    // The horizontal hint is ignored and the stretch of 1 below gives the label whatever width the
    // LED and the button leave over.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status->setFullText(t("status_ready"));
    m_status = status;
    m_status->setObjectName(QStringLiteral("statusText"));
    sl->addWidget(m_status, 1);
    m_button = new QPushButton(t("btn_connect"), bar);
    m_button->setObjectName(QStringLiteral("connectButton"));
    m_button->setFont(ui_font(12, true));
    // Gives the button its idle text and colours through the same path as later changes, so
    // m_button must already exist here.
    setLinkActive(false);
    // A click is only passed on: the button's look changes through setLinkActive, not by being
    // pressed.
    connect(m_button, &QPushButton::clicked, this, &StatusPanel::toggleRequested);
    sl->addSpacing(10);
    sl->addWidget(m_button);
    sl->addSpacing(10);
}

// The cast holds because the constructor stores an ElidingLabel in m_status; another label type
// there would make it undefined behaviour.
void StatusPanel::showStatus(const QString& text, const QString& ledColour) {
    static_cast<ElidingLabel*>(m_status)->setFullText(text);
    // The bytes made by toLatin1 live until the end of this statement, so the pointer may be used
    // during the call only.
    ui::setForeground(m_led, ledColour.toLatin1().constData());
}

QString StatusPanel::statusText() const {
    return static_cast<const ElidingLabel*>(m_status)->fullText();
}

// Changes text and style without emitting toggleRequested, so it can be called from a handler of
// that signal without looping.
void StatusPanel::setLinkActive(bool active) {
    if (active) {
        m_button->setText(t("btn_disconnect"));
        ui::styleButton(m_button, ui::STOP_BG, ui::STOP_PRESSED_BG, C::white, C::white, 24, 6);
    } else {
        m_button->setText(t("btn_connect"));
        ui::styleButton(m_button, C::btn_on, BTN_ON_ACTIVE, C::white, C::white, 24, 6);
    }
}

}  // namespace vn
