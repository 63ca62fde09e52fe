// Two real windows linked through the relay binary: the studio's cue reaches the remote end
// and ends there, chat messages travel both ways, and Disconnect returns the on-air area to
// idle on the side that ends the link.
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "console/strings.h"
#include "link/protocol.h"
#include "support/relay_process.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

class TwoWindowsTest : public QObject {
    Q_OBJECT

  private slots:
    void cue_and_chat_both_ways();
};

void TwoWindowsTest::cue_and_chat_both_ways() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->show();
    remote.win->show();
    OnAirPanel* cue = studio.win->onAirPanel();
    OnAirPanel* onAir = remote.win->onAirPanel();

    // The studio alone in the room: the relay answers, the peer is missing, the cue stays.
    studio.win->statusPanel()->mainButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(studio.win->statusPanel()->statusText(),
                              t("status_relay", {{"room", "RADIO1"}}), 10000);
    cue->cueButton()->click();
    QVERIFY(!studio.win->controller().cueActive());
    QCOMPARE(cue->cueButton()->text(), t("cue_go"));

    remote.win->statusPanel()->mainButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(studio.win->controller().isPeerConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().isPeerConnected(), 10000);

    // On air: the studio's button turns, the remote indicator lights.
    cue->cueButton()->click();
    QVERIFY(studio.win->controller().cueActive());
    QCOMPARE(cue->cueButton()->text(), t("cue_end"));
    QCOMPARE(cue->cueHint()->text(), t("cue_active_hint"));
    QTRY_COMPARE_WITH_TIMEOUT(onAir->remoteState(), OnAirPanel::Remote::OnAir, 5000);
    QCOMPARE(onAir->indicator()->text(), t("onair_live"));

    // Chat, studio to remote and back.
    studio.win->chatPanel()->nicknameEdit()->setText(QStringLiteral("Studio"));
    remote.win->chatPanel()->nicknameEdit()->setText(QStringLiteral("  Anna "));
    studio.win->chatPanel()->messageEdit()->setText(QStringLiteral("  tra 10 secondi "));
    QTest::keyClick(studio.win->chatPanel()->messageEdit(), Qt::Key_Return);
    QVERIFY(studio.win->chatPanel()->messageEdit()->text().isEmpty());
    QVERIFY(studio.win->chatPanel()->historyLines().last().endsWith(
        QStringLiteral("Studio: tra 10 secondi")));
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->chatPanel()->hasMessages(), 5000);
    QVERIFY(remote.win->chatPanel()->historyLines().last().endsWith(
        QStringLiteral("Studio: tra 10 secondi")));

    // A message far over the limit goes out cut, and the own history shows what went.
    remote.win->chatPanel()->messageEdit()->setText(QString(10000, QLatin1Char('x')));
    remote.win->chatPanel()->sendButton()->click();
    const QString cut = QStringLiteral("Anna: ") + QString(CHAT_MSG_MAX_CHARS, QLatin1Char('x'));
    QVERIFY(remote.win->chatPanel()->historyLines().last().endsWith(cut));
    QTRY_VERIFY_WITH_TIMEOUT(studio.win->chatPanel()->historyLines().size() == 2, 5000);
    QVERIFY(studio.win->chatPanel()->historyLines().last().endsWith(cut));

    // A rebuild of the studio's content (the language switch) shows the running link as it
    // is, and the new panels act on it.
    studio.win->rebuildContent();
    cue = studio.win->onAirPanel();
    QCOMPARE(cue->cueButton()->text(), t("cue_end"));
    QCOMPARE(studio.win->statusPanel()->statusText(), t("status_peer", {{"room", "RADIO1"}}));
    QCOMPARE(studio.win->statusPanel()->mainButton()->text(), t("btn_disconnect"));
    QVERIFY(!studio.win->transmissionPanel()->monitorButton()->isEnabled());
    QVERIFY(!studio.win->chatPanel()->hasMessages());
    QCOMPARE(studio.win->chatPanel()->nickname(), QStringLiteral("Studio"));
    QTRY_VERIFY_WITH_TIMEOUT(studio.win->receptionPanel()->bufferLabel()->text() != t("buf_empty"),
                             5000);

    // Off: the remote end shows the end of the broadcast.
    cue->cueButton()->click();
    QCOMPARE(cue->cueButton()->text(), t("cue_go"));
    QCOMPARE(cue->cueHint()->text(), t("cue_hint"));
    QTRY_COMPARE_WITH_TIMEOUT(onAir->remoteState(), OnAirPanel::Remote::Ended, 5000);

    // On again, then the studio disconnects: its own panel resets, no off cue is sent.
    cue->cueButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(onAir->remoteState(), OnAirPanel::Remote::OnAir, 5000);
    studio.win->statusPanel()->mainButton()->click();
    QVERIFY(!studio.win->controller().cueActive());
    QCOMPARE(cue->cueButton()->text(), t("cue_go"));
    QCoreApplication::processEvents();
    QCOMPARE(onAir->remoteState(), OnAirPanel::Remote::OnAir);
    // The remote end's own Disconnect returns it to waiting; the chat stays.
    remote.win->statusPanel()->mainButton()->click();
    QCOMPARE(onAir->remoteState(), OnAirPanel::Remote::Waiting);
    QCOMPARE(onAir->indicator()->text(), t("onair_wait"));
    QCOMPARE(remote.win->chatPanel()->historyLines().size(), 2);
}

QTEST_MAIN(TwoWindowsTest)
#include "two_windows_qttest.moc"
