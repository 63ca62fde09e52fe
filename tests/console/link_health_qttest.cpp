// What the window shows when the link fails under it, through the real relay: a peer that
// leaves makes the other end say "peer silent" in orange, a relay that dies makes both say
// "link lost" in red, and both come back to green by themselves when a relay listens again.
#include <signal.h>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "console/connection_panel.h"
#include "console/link_controller.h"
#include "console/reception_panel.h"
#include "console/settings_panel.h"
#include "console/status_panel.h"
#include "console/strings.h"
#include "console/theme.h"
#include "support/relay_process.h"
#include "window_fixture.h"

namespace vn {

using test::Console;
using test::RelayProcess;

class LinkHealthTest : public QObject {
    Q_OBJECT
  private slots:
    void peerLeavesThenReturns();
    void relayDiesThenReturns();
    void relayStallsThenGoesOn();
    void bufferTooltipCarriesTheSendBitrate();
    void fullDiskStopsTheRecordingNotTheLink();
};

namespace {

QString statusOf(Console& c) {
    return c.win->statusPanel()->statusText();
}

// "✖ LINK LOST · room R · " with the language's words: what both the lost and the rejoining
// lines begin with.
QString lostPrefix(const QString& room) {
    return t("status_lost", {{"room", room}, {"why", ""}});
}

void linkUp(Console& studio, Console& remote) {
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.backend->start_realtime(test::sine_source(0.25, 440), nullptr);
    remote.backend->start_realtime(test::sine_source(0.25, 330), nullptr);
    studio.win->statusPanel()->mainButton()->click();
    remote.win->statusPanel()->mainButton()->click();
    for (Console* c : {&studio, &remote})
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*c), t("status_peer", {{"room", "RADIO1"}}), 10000);
}

}  // namespace

void LinkHealthTest::peerLeavesThenReturns() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    linkUp(studio, remote);
    if (QTest::currentTestFailed()) return;

    remote.win->statusPanel()->mainButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(studio), t("status_silent", {{"room", "RADIO1"}}), 3000);
    QCOMPARE(studio.win->controller().linkPhase(), LinkPhase::PeerSilent);
    QVERIFY(test::shows_colour(studio.win->statusPanel()->led(), QColor(C::orange)));
    // Silence is shown, never acted on: the studio's link stays up and keeps sending.
    QVERIFY(studio.win->controller().isActive());

    remote.win->statusPanel()->mainButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(studio), t("status_peer", {{"room", "RADIO1"}}), 10000);
    QVERIFY(test::shows_colour(studio.win->statusPanel()->led(), QColor(C::green)));
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());
}

void LinkHealthTest::relayDiesThenReturns() {
    auto relay = std::make_unique<RelayProcess>();
    const int port = relay->port();
    Console studio(port);
    Console remote(port);
    linkUp(studio, remote);
    if (QTest::currentTestFailed()) return;

    relay->kill();
    for (Console* c : {&studio, &remote}) {
        QTRY_VERIFY2_WITH_TIMEOUT(statusOf(*c).startsWith(lostPrefix("RADIO1")),
                                  qPrintable(statusOf(*c)), 10000);
        QVERIFY(test::shows_colour(c->win->statusPanel()->led(), QColor(C::red)));
        const LinkPhase phase = c->win->controller().linkPhase();
        QVERIFY(phase == LinkPhase::Lost || phase == LinkPhase::Rejoining);
        // Still a link to the user: the button ends it, and the counters say what happened.
        QVERIFY(c->win->controller().isActive());
    }

    relay =
        std::make_unique<RelayProcess>(std::vector<std::string>{"--port", std::to_string(port)});
    for (Console* c : {&studio, &remote}) {
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*c), t("status_peer", {{"room", "RADIO1"}}), 20000);
        QVERIFY(test::shows_colour(c->win->statusPanel()->led(), QColor(C::green)));
        QTRY_VERIFY_WITH_TIMEOUT(c->win->controller().engine().counters().rejoins >= 1, 5000);
        // The buffer readout's tooltip carries the counters, the rejoin among them.
        QTRY_VERIFY2_WITH_TIMEOUT(c->win->receptionPanel()->bufferLabel()->toolTip().contains(
                                      QStringLiteral("Riconnessioni: 1")),
                                  qPrintable(c->win->receptionPanel()->bufferLabel()->toolTip()),
                                  5000);
    }
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());

    // Disconnect ends a link that is rejoining at once.
    relay->kill();
    QTRY_VERIFY_WITH_TIMEOUT(statusOf(studio).startsWith(lostPrefix("RADIO1")), 10000);
    studio.win->statusPanel()->mainButton()->click();
    QCOMPARE(statusOf(studio), t("status_disconn"));
    QVERIFY(!studio.win->controller().isActive());
    QVERIFY(!studio.win->controller().engine().running.load());
}

// The bitrate the sender uses now stands in the buffer readout's tooltip with the far end's
// view beside it, in both languages.
void LinkHealthTest::bufferTooltipCarriesTheSendBitrate() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    const int index = remote.win->settingsPanel()->bitrateBox()->findText(QStringLiteral("96"));
    QVERIFY(index >= 0);
    remote.win->settingsPanel()->bitrateBox()->setCurrentIndex(index);
    linkUp(studio, remote);
    if (QTest::currentTestFailed()) return;
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->controller().engine().counters().send_bitrate_kbps, 96,
                              5000);
    const auto tip = [&] { return remote.win->receptionPanel()->bufferLabel()->toolTip(); };
    // Beside it the far end's view: its figures once its reports come, a dash until then.
    const QRegularExpression it(QStringLiteral(
        "\nBitrate in invio: 96 kbps  ·  altro capo: (—|arriva a \\d+ kbit/s, coda \\d+ ms( in "
        "crescita)?)\nMotivo: "));
    QTRY_VERIFY2_WITH_TIMEOUT(it.match(tip()).hasMatch(), qPrintable(tip()), 5000);
    remote.win->changeLanguage();
    const QRegularExpression en(QStringLiteral(
        "\nSend bitrate: 96 kbps  ·  far end: (—|arriving at \\d+ kbit/s, queue \\d+ ms( and "
        "rising)?)\nReason: "));
    QTRY_VERIFY2_WITH_TIMEOUT(en.match(tip()).hasMatch(), qPrintable(tip()), 5000);
    LANG = QStringLiteral("it");
}

// The disk fills under a recording (the writer's ENOSPC seam, about a second into it): the
// recording stops with its message, the files keep what was written, and the link stays green
// and keeps receiving.
void LinkHealthTest::fullDiskStopsTheRecordingNotTheLink() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    linkUp(studio, remote);
    if (QTest::currentTestFailed()) return;
    RecorderOptions full;
    full.byte_limit = 200000;
    remote.win->controller().setRecorderOptions(full);
    QTemporaryDir recordings;
    remote.win->setRecordingDir(recordings.filePath(QStringLiteral("rec")));
    remote.win->receptionPanel()->recordButton()->click();
    QVERIFY(remote.win->controller().isRecording());

    const QString stopped = t("rec_failed", {{"why", t("rec_disk_full")}});
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->receptionPanel()->recordInfo()->text(), stopped, 10000);
    QVERIFY(!remote.win->controller().isRecording());
    QCOMPARE(remote.win->receptionPanel()->recordButton()->text(), t("rec_start"));
    QVERIFY(remote.dialogs.empty());
    QCOMPARE(remote.win->controller().linkPhase(), LinkPhase::PeerConnected);
    QCOMPARE(statusOf(remote), t("status_peer", {{"room", "RADIO1"}}));
    QVERIFY(test::shows_colour(remote.win->statusPanel()->led(), QColor(C::green)));
    // Still receiving: another second of the peer's packets arrives after the stop.
    const std::uint64_t before = remote.win->controller().engine().counters().received;
    QTRY_VERIFY_WITH_TIMEOUT(
        remote.win->controller().engine().counters().received >= before + 50, 5000);
    QCOMPARE(remote.win->controller().linkPhase(), LinkPhase::PeerConnected);
    QCOMPARE(remote.win->controller().engine().counters().rejoins, 0u);

    // What was written is kept: both files, each with its share of the space.
    const RecordingStatus st = remote.win->controller().recordingStatus();
    QVERIFY(st.frames_written > 0);
    for (const std::string& path : {st.sent_path, st.received_path})
        QVERIFY2(QFileInfo(QString::fromStdString(path)).size() > 100000, path.c_str());
}

// A relay that stops without closing (SIGSTOP): both ends see the peer silent; the studio
// keeps sending until the relay's buffers are full and its writes stall, and shows the link
// lost. When the relay goes on, its old connection may still hold the studio's place: the
// relay's rule for taken places and the studio's rejoin must bring it back by itself.
void LinkHealthTest::relayStallsThenGoesOn() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    linkUp(studio, remote);
    if (QTest::currentTestFailed()) return;

    QVERIFY(::kill(relay.pid(), SIGSTOP) == 0);
    auto resume = qScopeGuard([&] { ::kill(relay.pid(), SIGCONT); });
    for (Console* c : {&studio, &remote})
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*c), t("status_silent", {{"room", "RADIO1"}}), 3000);

    // Faster than real time, so the kernel's buffers fill in seconds rather than minutes.
    studio.backend->stop_realtime();
    Frame in{};
    Frame out{};
    std::uint32_t noise = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t k = 0;
    while (!statusOf(studio).startsWith(lostPrefix("RADIO1")) &&
           std::chrono::steady_clock::now() < deadline) {
        for (auto& v : in) {
            noise = noise * 1664525u + 1013904223u;
            v = static_cast<std::int16_t>(noise >> 16);
        }
        studio.backend->step(in, out);
        if (++k % 20 == 0) QCoreApplication::processEvents();
    }
    QVERIFY2(statusOf(studio).startsWith(lostPrefix("RADIO1")), qPrintable(statusOf(studio)));
    QVERIFY(test::shows_colour(studio.win->statusPanel()->led(), QColor(C::red)));

    resume.dismiss();
    QVERIFY(::kill(relay.pid(), SIGCONT) == 0);
    studio.backend->start_realtime(test::sine_source(0.25, 440), nullptr);
    for (Console* c : {&studio, &remote}) {
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(*c), t("status_peer", {{"room", "RADIO1"}}), 30000);
        QVERIFY(test::shows_colour(c->win->statusPanel()->led(), QColor(C::green)));
    }
    QVERIFY(studio.win->controller().engine().counters().rejoins >= 1);
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());
}

}  // namespace vn

QTEST_MAIN(vn::LinkHealthTest)
#include "link_health_qttest.moc"
