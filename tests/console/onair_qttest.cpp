// The on-air area of the real main window: faces by role, the studio's cue button and its
// guards, the look of a received cue with its blink and the return of the hint, the
// cancellation rules between them, and the reset at Disconnect. Delayed changes are fired by
// hand in the order their timers would run.
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "console/strings.h"
#include "console/theme.h"
#include "link/protocol.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// Runs a pending single-shot timer now, as the event loop would when it is due.
void fire(QTimer& timer) {
    QVERIFY2(timer.isActive(), "the timer is not pending");
    timer.stop();
    QVERIFY(QMetaObject::invokeMethod(&timer, "timeout", Qt::DirectConnection));
}

void receive(Console& c, bool onAir) {
    emit c.win->controller().cueReceived(onAir);
}

struct Look {
    const char* text;
    const char* bg;
    const char* fg;
    const char* ring;
};

// The indicator shows text, background, foreground and ring of a look (read back from what it
// paints: background and ring colours are on screen, the text is the label's).
void checkIndicator(OnAirPanel* p, const Look& look) {
    QCOMPARE(p->indicator()->text(), t(look.text));
    QCOMPARE(p->indicatorBackground(), QString::fromLatin1(look.bg));
    QVERIFY(shows_colour(p->indicator(), QColor(look.bg)));
    QVERIFY(shows_colour(p->indicator(), QColor(look.ring)));
    QVERIFY(
        p->indicator()->styleSheet().contains(QStringLiteral("color: ") + QLatin1String(look.fg)));
}

const Look kWaiting{"onair_wait", "#0d1117", C::muted, C::border};
const Look kLive{"onair_live", "#6e0000", "#ffffff", "#ff4444"};
const Look kEnded{"onair_end", "#0d1117", C::muted, C::border};

}  // namespace

class OnAirTest : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { LANG = QStringLiteral("it"); }
    void faces_follow_role();
    void cue_button_needs_peer();
    void on_cue_blinks_three_times();
    void off_cue_then_hint_returns();
    void cancellations_data();
    void cancellations();
    void hidden_face_keeps_received_cue();
};

void OnAirTest::faces_follow_role() {
    Console c;
    c.win->show();
    OnAirPanel* p = c.win->onAirPanel();
    QVERIFY(p->remoteFace()->isVisible());
    QVERIFY(!p->studioFace()->isVisible());
    checkIndicator(p, kWaiting);
    QCOMPARE(p->indicatorHint()->text(), t("onair_hint"));

    c.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    QVERIFY(p->studioFace()->isVisible());
    QVERIFY(!p->remoteFace()->isVisible());
    QCOMPARE(p->cueButton()->text(), t("cue_go"));
    QVERIFY(shows_colour(p->cueButton(), QColor("#1a0a0a")));
    QVERIFY(shows_colour(p->cueButton(), QColor("#3d0000")));
    QCOMPARE(p->cueHint()->text(), t("cue_hint"));
    QVERIFY(shows_colour(p->cueHint(), QColor(C::muted)));

    c.win->connectionPanel()->roleGroup()->button(ROLE_REMOTO)->click();
    QVERIFY(p->remoteFace()->isVisible());
    QVERIFY(!p->studioFace()->isVisible());
}

void OnAirTest::cue_button_needs_peer() {
    // No link at all: nothing changes and nothing is sent.
    Console c;
    c.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    c.win->show();
    c.win->onAirPanel()->cueButton()->click();
    QVERIFY(!c.win->controller().cueActive());
    QCOMPARE(c.win->onAirPanel()->cueButton()->text(), t("cue_go"));
    QCOMPARE(c.win->onAirPanel()->cueHint()->text(), t("cue_hint"));
}

void OnAirTest::on_cue_blinks_three_times() {
    Console c;
    c.win->show();
    OnAirPanel* p = c.win->onAirPanel();
    receive(c, true);
    checkIndicator(p, Look{"onair_live", "#ff0000", "#ffffff", "#ff4444"});
    QCOMPARE(p->indicatorHint()->text(), t("onair_live_hint"));
    QVERIFY(shows_colour(p->indicatorHint(), QColor(C::red)));
    QCOMPARE(p->blinkOffTimer().interval(), 200);
    QCOMPARE(p->blinkNextTimer().interval(), 400);

    // Red at 0, 400 and 800 ms, dark at 200, 600 and 1000 ms, and dark once more at 1200.
    for (int cycle = 0; cycle < 3; ++cycle) {
        QCOMPARE(p->indicatorBackground(), QStringLiteral("#ff0000"));
        fire(p->blinkOffTimer());
        QCOMPARE(p->indicatorBackground(), QStringLiteral("#6e0000"));
        fire(p->blinkNextTimer());
    }
    checkIndicator(p, kLive);
    QVERIFY(!p->blinkOffTimer().isActive());
    QVERIFY(!p->blinkNextTimer().isActive());

    // The same cue again blinks again.
    receive(c, true);
    QCOMPARE(p->indicatorBackground(), QStringLiteral("#ff0000"));
    QVERIFY(p->blinkNextTimer().isActive());
}

void OnAirTest::off_cue_then_hint_returns() {
    Console c;
    c.win->show();
    OnAirPanel* p = c.win->onAirPanel();
    receive(c, false);
    checkIndicator(p, kEnded);
    QCOMPARE(p->indicatorHint()->text(), t("onair_end_hint"));
    QCOMPARE(p->hintReturnTimer().interval(), 3000);
    fire(p->hintReturnTimer());
    QCOMPARE(p->indicatorHint()->text(), t("onair_hint"));
    QVERIFY(shows_colour(p->indicatorHint(), QColor(C::muted)));
    checkIndicator(p, kEnded);  // the indicator keeps the end
}

void OnAirTest::cancellations_data() {
    QTest::addColumn<QString>("sequence");
    // on,off: the blink of the first is cancelled, so no red comes after the end.
    QTest::newRow("on then off: no red flash") << "on off";
    // off,on: the hint's return is cancelled, so the live hint stays.
    QTest::newRow("off then on: live hint stays") << "off on";
    QTest::newRow("on then reset: waiting, nothing pending") << "on reset";
    QTest::newRow("off then reset: waiting, nothing pending") << "off reset";
}

void OnAirTest::cancellations() {
    QFETCH(QString, sequence);
    Console c;
    c.win->show();
    OnAirPanel* p = c.win->onAirPanel();
    for (const QString& step : sequence.split(QLatin1Char(' '))) {
        if (step == QStringLiteral("reset"))
            p->reset();
        else
            receive(c, step == QStringLiteral("on"));
    }
    const QString last = sequence.section(QLatin1Char(' '), -1);
    if (last == QStringLiteral("off")) {
        QVERIFY(!p->blinkOffTimer().isActive());
        QVERIFY(!p->blinkNextTimer().isActive());
        checkIndicator(p, kEnded);
    } else if (last == QStringLiteral("on")) {
        QVERIFY(!p->hintReturnTimer().isActive());
        // Let the blink run out; the live hint holds throughout.
        while (p->blinkNextTimer().isActive()) {
            fire(p->blinkOffTimer());
            fire(p->blinkNextTimer());
        }
        checkIndicator(p, kLive);
        QCOMPARE(p->indicatorHint()->text(), t("onair_live_hint"));
        QVERIFY(shows_colour(p->indicatorHint(), QColor(C::red)));
    } else {
        QVERIFY(!p->blinkOffTimer().isActive());
        QVERIFY(!p->blinkNextTimer().isActive());
        QVERIFY(!p->hintReturnTimer().isActive());
        checkIndicator(p, kWaiting);
        QCOMPARE(p->indicatorHint()->text(), t("onair_hint"));
    }
}

void OnAirTest::hidden_face_keeps_received_cue() {
    Console c;
    c.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    c.win->show();
    OnAirPanel* p = c.win->onAirPanel();
    receive(c, true);
    QVERIFY(!p->remoteFace()->isVisible());
    QCOMPARE(p->remoteState(), OnAirPanel::Remote::OnAir);
    c.win->connectionPanel()->roleGroup()->button(ROLE_REMOTO)->click();
    QVERIFY(p->remoteFace()->isVisible());
    QCOMPARE(p->indicator()->text(), t("onair_live"));
    QCOMPARE(p->indicatorHint()->text(), t("onair_live_hint"));
}

QTEST_MAIN(OnAirTest)
#include "onair_qttest.moc"
