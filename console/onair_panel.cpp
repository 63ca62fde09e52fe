// The on-air area at the top of the right column.
#include "console/onair_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"
#include "link/protocol.h"

namespace vn {
namespace {

// Runs two faces from one panel: a cue button restyled by showStudioCue(), and an indicator that
// moves between waiting, on air and ended. showReceivedCue() sets the indicator's state, text and
// look at once, then leaves later changes to single-shot timers. Each new state first stops the
// timers of the last one, so a late timeout cannot paint over it. Background changes fill the
// template in m_indicatorStyle, so styleIndicator() has to run before blink().
constexpr const char* kCueOnRing = "#ff4444";
constexpr const char* kIndicatorIdleBg = "#0d1117";
constexpr const char* kBlinkBg = "#ff0000";
constexpr int kBlinkCycles = 3;
constexpr int kBlinkOnMs = 200;
// Counted from the start of a cycle, not from the end of the bright part: 200 ms bright, then 200
// ms in the on-air colour. Three cycles therefore settle after 1200 ms.
constexpr int kBlinkPeriodMs = 400;
constexpr int kHintReturnMs = 3000;

// Hover and press use the on-air colours in both states, so an idle button already shows its lit
// look under the pointer.
void styleCueButton(QPushButton* b, bool onAir) {
    const char* bg = onAir ? ONAIR_BG : CUE_IDLE_BG;
    const char* fg = onAir ? ONAIR_FG : CUE_IDLE_FG;
    const char* ring = onAir ? kCueOnRing : CUE_IDLE_RING;
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2;"
                                    " border: 2px solid %3; padding: 10px 20px; }"
                                    " QPushButton:hover, QPushButton:pressed"
                                    " { background-color: %4; color: %5; }")
                         .arg(QLatin1String(bg), QLatin1String(fg), QLatin1String(ring),
                              QLatin1String(ONAIR_BG), QLatin1String(ONAIR_FG)));
}

}  // namespace

OnAirPanel::OnAirPanel(QWidget* parent) : QFrame(parent) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);

    m_studio = new QWidget(this);
    m_studio->setObjectName(QStringLiteral("studioFace"));
    auto* sh = new QHBoxLayout(m_studio);
    sh->setContentsMargins(0, 0, 0, 0);
    sh->setSpacing(0);
    m_cueButton = new QPushButton(m_studio);
    m_cueButton->setObjectName(QStringLiteral("cueButton"));
    m_cueButton->setFont(ui_font(13, true));
    m_cueButton->setFlat(true);
    m_cueButton->setCursor(Qt::PointingHandCursor);
    sh->addWidget(m_cueButton);
    sh->addSpacing(12);
    m_cueHint = ui::label(m_studio, QString(), C::muted, ui_font(8));
    m_cueHint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    sh->addWidget(m_cueHint);
    sh->addStretch(1);
    h->addWidget(m_studio);

    m_remoteFace = new QWidget(this);
    m_remoteFace->setObjectName(QStringLiteral("remoteFace"));
    auto* rh = new QHBoxLayout(m_remoteFace);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->setSpacing(0);
    m_indicator = new QLabel(m_remoteFace);
    m_indicator->setObjectName(QStringLiteral("onAirIndicator"));
    m_indicator->setFont(ui_font(13, true));
    rh->addWidget(m_indicator);
    rh->addSpacing(12);
    m_indicatorHint = ui::label(m_remoteFace, QString(), C::muted, ui_font(8));
    rh->addWidget(m_indicatorHint);
    rh->addStretch(1);
    h->addWidget(m_remoteFace);

    // Each timer fires once per start; the blink goes on only because blink() starts both of its
    // timers again.
    for (QTimer* timer : {&m_blinkOff, &m_blinkNext, &m_hintReturn})
        timer->setSingleShot(true);
    m_blinkOff.setInterval(kBlinkOnMs);
    m_blinkNext.setInterval(kBlinkPeriodMs);
    m_hintReturn.setInterval(kHintReturnMs);
    connect(&m_blinkOff, &QTimer::timeout, this, [this] {
        m_indicatorBg = QLatin1String(ONAIR_BG);
        m_indicator->setStyleSheet(m_indicatorStyle.arg(m_indicatorBg));
    });
    // m_blinkCycles counts the current cycle too, so the calls run 3, 2, 1, 0, and the call with 0
    // settles on the steady colour without starting a timer.
    connect(&m_blinkNext, &QTimer::timeout, this, [this] { blink(m_blinkCycles - 1); });
    // Only the text returns; the colour stays as the ended look set it.
    connect(&m_hintReturn, &QTimer::timeout, this,
            [this] { m_indicatorHint->setText(t("onair_hint")); });
    // A click is only passed on. The button keeps its look until showStudioCue() is called, so it
    // shows the flag and not the click.
    connect(m_cueButton, &QPushButton::clicked, this, &OnAirPanel::cueClicked);

    // Needs every widget of both faces to exist, since it gives each its first text and style.
    reset();
    setRole(ROLE_REMOTO);
}

// Changes visibility only: a hidden remote face keeps its state, and its timers go on running.
void OnAirPanel::setRole(int role) {
    const bool studio = role == ROLE_STUDIO;
    m_remoteFace->setVisible(!studio);
    m_studio->setVisible(studio);
}

void OnAirPanel::showStudioCue(bool onAir) {
    m_cueButton->setText(t(onAir ? "cue_end" : "cue_go"));
    styleCueButton(m_cueButton, onAir);
    m_cueHint->setText(t(onAir ? "cue_active_hint" : "cue_hint"));
    ui::setForeground(m_cueHint, onAir ? C::red : C::muted);
}

// Text and ring colours are written in, while %1 stays open for the background. arg() returns a
// new string, so the template can be filled again at each blink step.
void OnAirPanel::styleIndicator(const char* bg, const char* fg, const char* ring) {
    m_indicatorStyle = QStringLiteral("QLabel { background-color: %1; color: ") +
                       QLatin1String(fg) + QStringLiteral("; border: 2px solid ") +
                       QLatin1String(ring) + QStringLiteral("; padding: 10px 20px; }");
    m_indicatorBg = QLatin1String(bg);
    m_indicator->setStyleSheet(m_indicatorStyle.arg(m_indicatorBg));
}

void OnAirPanel::showReceivedCue(bool onAir) {
    if (onAir) {
        // A return still pending from an earlier end would replace the live hint with the waiting
        // one.
        m_hintReturn.stop();
        cancelBlink();
        m_remote = Remote::OnAir;
        m_indicator->setText(t("onair_live"));
        styleIndicator(ONAIR_BG, ONAIR_FG, kCueOnRing);
        m_indicatorHint->setText(t("onair_live_hint"));
        ui::setForeground(m_indicatorHint, C::red);
        // Comes last because it fills the template just set. A repeated on-air cue starts again
        // with the full three cycles.
        blink(kBlinkCycles);
    } else {
        // Otherwise a pending m_blinkOff would put the on-air background on the ended look.
        cancelBlink();
        m_remote = Remote::Ended;
        m_indicator->setText(t("onair_end"));
        styleIndicator(kIndicatorIdleBg, C::muted, C::border);
        m_indicatorHint->setText(t("onair_end_hint"));
        ui::setForeground(m_indicatorHint, C::muted);
        m_hintReturn.start(kHintReturnMs);  // a restore may have left a shorter interval
    }
}

void OnAirPanel::restoreRemote(Remote state, int hintReturnMs) {
    switch (state) {
        // Nothing to do on a new panel, which its constructor has already put in the waiting look.
        case Remote::Waiting:
            break;
        case Remote::OnAir:
            showReceivedCue(true);
            // showReceivedCue() has just started a blink and set the bright background. Stopping
            // the timers alone would leave that colour standing, so blink(0) paints the steady
            // one.
            cancelBlink();
            blink(0);
            break;
        case Remote::Ended:
            showReceivedCue(false);
            // Drops the full 3000 ms wait just started, so that only the rest of the old one
            // counts: with 1200 left on the replaced panel, the hint returns 1200 ms from now.
            m_hintReturn.stop();
            if (hintReturnMs < 0)
                m_indicatorHint->setText(t("onair_hint"));
            else
                m_hintReturn.start(hintReturnMs);
            break;
    }
}

// The value restoreRemote() takes as `hintReturnMs`, read from the old panel before it goes.
int OnAirPanel::hintReturnRemaining() const {
    return m_hintReturn.isActive() ? m_hintReturn.remainingTime() : -1;
}

void OnAirPanel::blink(int cycles) {
    if (cycles <= 0) {
        m_indicatorBg = QLatin1String(ONAIR_BG);
        m_indicator->setStyleSheet(m_indicatorStyle.arg(m_indicatorBg));
        return;
    }
    m_blinkCycles = cycles;
    m_indicatorBg = QLatin1String(kBlinkBg);
    m_indicator->setStyleSheet(m_indicatorStyle.arg(m_indicatorBg));
    m_blinkOff.start();
    m_blinkNext.start();
}

// Leaves the background as it is, perhaps still bright; callers set the look again afterwards.
void OnAirPanel::cancelBlink() {
    m_blinkOff.stop();
    m_blinkNext.stop();
}

// Leaves the role alone, so the same face stays visible.
void OnAirPanel::reset() {
    cancelBlink();
    m_hintReturn.stop();
    showStudioCue(false);
    m_remote = Remote::Waiting;
    m_indicator->setText(t("onair_wait"));
    styleIndicator(kIndicatorIdleBg, C::muted, C::border);
    m_indicatorHint->setText(t("onair_hint"));
    ui::setForeground(m_indicatorHint, C::muted);
}

}  // namespace vn
