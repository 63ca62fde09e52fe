// The language button: the window is rebuilt in the other language with the connection and
// setting fields put back, while a running monitor or link (through the real relay) goes on
// untouched and the rebuilt panels show it as it is. With VN_SCREENSHOT_DIR set, the
// `screenshots` case saves the linked window right after a switch.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <atomic>

#include "console/help_window.h"
#include "console/strings.h"
#include "console/theme.h"
#include "console/vu_meter.h"
#include "link/protocol.h"
#include "stream/loopback_client.h"
#include "support/relay_process.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// The nine values the switch carries over, as the widgets hold them.
struct Fields {
    QString ip, port, room;
    int role = 0;
    QString bitrate, jitter;
    int mode = 0;
    QString sport;
    bool recv = true;

    QString describe() const {
        return QStringList{ip,
                           port,
                           room,
                           QString::number(role),
                           bitrate,
                           jitter,
                           QString::number(mode),
                           sport,
                           recv ? QStringLiteral("recv") : QStringLiteral("no recv")}
            .join(QStringLiteral(" | "));
    }
};

Fields read_fields(const VelmoraNuvessa& w) {
    Fields f;
    f.ip = w.connectionPanel()->relayAddress();
    f.port = w.connectionPanel()->relayPort();
    f.room = w.connectionPanel()->room();
    f.role = w.connectionPanel()->role();
    f.bitrate = w.settingsPanel()->bitrate();
    f.jitter = w.settingsPanel()->jitter();
    f.mode = w.streamPanel()->mode();
    f.sport = w.streamPanel()->streamPort();
    f.recv = w.receptionPanel()->receiveChecked();
    return f;
}

// The language button as the user presses it; the switch runs as its own event. False when
// the language did not change within five seconds.
[[nodiscard]] bool press_language(VelmoraNuvessa& w) {
    const QString before = LANG;
    w.headerPanel()->languageButton()->click();
    return QTest::qWaitFor([&] { return LANG != before; }, 5000);
}

// A click through the window system, where a modal window blocks input.
void user_click(QWidget* window, QWidget* button) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(window, button->rect().center()));
}

// "(172x16, needs 179x16)": what a cut widget got and what it asks for.
QString size_note(const QWidget* w) {
    return QStringLiteral(" (%1x%2, needs %3x%4)")
        .arg(w->width())
        .arg(w->height())
        .arg(w->sizeHint().width())
        .arg(w->sizeHint().height());
}

QString meter_readout(const VUMeter& m) {
    for (const CanvasItem& it : m.items())
        if (it.kind == CanvasItem::Kind::Text && it.text.endsWith(QStringLiteral(" dB")))
            return it.text;
    return QString();
}

// Two windows linked through the relay, the studio in STUDIO, the remote end in Mode B with
// its local stream on a free port; both on real-time stepped devices playing a sine.
struct LinkedPair {
    RelayProcess relay;
    Console studio{relay.port()};
    Console remote{relay.port()};
    std::atomic<std::uint64_t> remote_heard{0};  // blocks the remote end played with sound

    LinkedPair() {
        studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
        remote.win->streamPanel()->modeGroup()->button(1)->click();
        remote.win->streamPanel()->streamPortEdit()->setText(QString::number(free_port()));
        studio.win->show();
        remote.win->show();
        studio.backend->start_realtime(sine_source(0.3, 440), nullptr);
        remote.backend->start_realtime(sine_source(0.2, 330),
                                       [this](std::uint64_t, const Frame& out, bool played) {
                                           if (!played) return;
                                           for (std::int16_t s : out)
                                               if (s != 0) {
                                                   remote_heard.fetch_add(1);
                                                   return;
                                               }
                                       });
    }

    // Connects both and waits until the peer is in the room on both sides.
    bool link() {
        studio.win->toggleLink();
        remote.win->toggleLink();
        if (!studio.dialogs.empty() || !remote.dialogs.empty()) return false;
        return QTest::qWaitFor(
            [&] {
                return studio.win->controller().linkPhase() == LinkPhase::PeerConnected &&
                       remote.win->controller().linkPhase() == LinkPhase::PeerConnected;
            },
            10000);
    }
};

}  // namespace

class LanguageSwitchTest : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { LANG = QStringLiteral("it"); }
    void fields_survive_two_switches_data();
    void fields_survive_two_switches();
    void start_state_parts_start_afresh();
    void running_monitor_is_shown();
    void linked_window_shows_the_link();
    void audio_flows_across_ten_switches();
    void help_button_opens_modal_help_that_blocks_the_switch();
    void screenshots_data();
    void screenshots();
};

void LanguageSwitchTest::fields_survive_two_switches_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("room");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("bitrate");
    QTest::addColumn<QString>("jitter");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("sport");
    QTest::addColumn<bool>("recv");

    QTest::newRow("studio, Mode B") << "relay.example.net"
                                    << "7401"
                                    << "RADIO2" << int{ROLE_STUDIO} << "320"
                                    << "40" << 1 << "7510" << true;
    QTest::newRow("letters as port, lower-case room, receive off")
        << "  10.0.0.7 "
        << "abc"
        << "radio1 " << int{ROLE_REMOTO} << "64"
        << "160" << 0 << "x9" << false;
    QTest::newRow("all empty, studio, Mode B, receive off") << ""
                                                            << ""
                                                            << "" << int{ROLE_STUDIO} << "96"
                                                            << "120" << 1 << "" << false;
    QTest::newRow("out of range and non-ASCII") << "ràdio-relè.it"
                                                << "99999999999"
                                                << "🎙️ß  x" << int{ROLE_REMOTO} << "256"
                                                << "60" << 1 << "-1" << true;
}

void LanguageSwitchTest::fields_survive_two_switches() {
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, room);
    QFETCH(int, role);
    QFETCH(QString, bitrate);
    QFETCH(QString, jitter);
    QFETCH(int, mode);
    QFETCH(QString, sport);
    QFETCH(bool, recv);

    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    // Set as a user would, so every field's own command has run.
    w.connectionPanel()->relayAddressEdit()->setText(ip);
    w.connectionPanel()->relayPortEdit()->setText(port);
    w.connectionPanel()->roomEdit()->setText(room);
    w.connectionPanel()->roleGroup()->button(role)->click();
    w.settingsPanel()->bitrateBox()->setCurrentText(bitrate);
    w.settingsPanel()->jitterBox()->setCurrentText(jitter);
    w.streamPanel()->modeGroup()->button(mode)->click();
    w.streamPanel()->streamPortEdit()->setText(sport);
    if (w.receptionPanel()->receiveChecked() != recv) w.receptionPanel()->receiveBox()->click();

    const Fields before = read_fields(w);
    QCOMPARE(before.describe(),
             (Fields{ip, port, room, role, bitrate, jitter, mode, sport, recv}.describe()));
    const QString streamUrl = w.streamPanel()->streamUrl();
    const QString relayUrl = w.streamPanel()->relayUrl();
    const bool relayHint = w.streamPanel()->relayUrlIsHint();

    for (const char* lang : {"en", "it"}) {
        QVERIFY(press_language(w));
        QCOMPARE(LANG, QString::fromLatin1(lang));
        QCOMPARE(read_fields(w).describe(), before.describe());

        // Rebuilt in the new language...
        QCOMPARE(w.headerPanel()->languageButton()->text(), t("btn_lang"));
        QCOMPARE(w.connectionPanel()->title(), t("sec_conn"));
        QCOMPARE(w.statusPanel()->statusText(), t("status_ready"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Velmora Nuvessa"));
        // ...with what follows from the restored values shown again.
        QCOMPARE(w.streamPanel()->streamUrl(), streamUrl);
        // The hint that stands for the URL until the relay answers follows the language.
        QCOMPARE(w.streamPanel()->relayUrl(), relayHint ? t("relay_url_hint") : relayUrl);
        QCOMPARE(w.streamPanel()->modeBPanel()->isVisible(), mode == 1);
        QCOMPARE(w.streamPanel()->modeAPanel()->isVisible(), mode == 0);
        QCOMPARE(w.onAirPanel()->studioFace()->isVisible(), role == ROLE_STUDIO);
        QCOMPARE(w.onAirPanel()->remoteFace()->isVisible(), role != ROLE_STUDIO);
        QLabel* hint = w.receptionPanel()->receiveHint();
        QCOMPARE(hint->text(), t(recv ? "recv_bidir" : "recv_simplex"));
        QVERIFY(shows_colour(hint, QColor(recv ? C::muted : C::yellow)));
        QCOMPARE(w.controller().receiveEnabled(), recv);
    }
}

void LanguageSwitchTest::start_state_parts_start_afresh() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    auto pick = [](QComboBox* box, int device) {
        for (int i = 0; i < box->count(); ++i)
            if (box->itemText(i).startsWith(QString::number(device) + QLatin1Char(':')))
                box->setCurrentIndex(i);
    };
    pick(w.transmissionPanel()->deviceBox(), SteppedAudioBackend::LINE_IN);
    pick(w.receptionPanel()->deviceBox(), SteppedAudioBackend::CABLE);
    QCOMPARE(w.transmissionPanel()->inputDevice(), SteppedAudioBackend::LINE_IN);
    QCOMPARE(w.receptionPanel()->outputDevice(), SteppedAudioBackend::CABLE);
    w.chatPanel()->nicknameEdit()->setText(QStringLiteral("  Anna Maria "));
    w.chatPanel()->messageEdit()->setText(QStringLiteral("half typed"));

    QVERIFY(press_language(w));

    // The chosen devices come back by name.
    QCOMPARE(w.transmissionPanel()->inputDevice(), SteppedAudioBackend::LINE_IN);
    QCOMPARE(w.receptionPanel()->outputDevice(), SteppedAudioBackend::CABLE);
    // The nickname comes back as stored; the message field starts empty.
    QCOMPARE(w.chatPanel()->nickname(), QStringLiteral("Anna Maria"));
    QVERIFY(w.chatPanel()->message().isEmpty());
    QVERIFY(!w.chatPanel()->hasMessages());
    QCOMPARE(w.statusPanel()->mainButton()->text(), t("btn_connect"));
    QVERIFY(shows_colour(w.statusPanel()->led(), QColor(C::muted)));
    QCOMPARE(w.receptionPanel()->bufferLabel()->text(), t("buf_empty"));
    QCOMPARE(w.streamPanel()->statusLabel()->text(), t("stream_off"));
    QCOMPARE(w.transmissionPanel()->monitorButton()->text(), t("btn_monitor"));
    QVERIFY(w.transmissionPanel()->monitorButton()->isEnabled());

    // The field shows what the file holds, not what was typed: with the file's folder
    // replaced by a plain file nothing can be stored or read, and the field comes back empty.
    QVERIFY(QDir(c.home.filePath(QStringLiteral("Velmora"))).removeRecursively());
    QFile blocker(c.home.filePath(QStringLiteral("Velmora")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    w.chatPanel()->nicknameEdit()->setText(QStringLiteral("Bruno"));
    QVERIFY(press_language(w));
    QVERIFY(w.chatPanel()->nickname().isEmpty());
}

void LanguageSwitchTest::running_monitor_is_shown() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    w.transmissionPanel()->monitorButton()->click();
    QVERIFY(c.dialogs.empty());
    QVERIFY(w.controller().isMonitoring());
    const QString ledBefore = QLatin1String(w.controller().ledColour());

    QVERIFY(press_language(w));

    QVERIFY(w.controller().isMonitoring());
    QVERIFY(w.controller().meterTimerActive());
    TransmissionPanel* tx = w.transmissionPanel();
    QCOMPARE(tx->monitorButton()->text(), t("btn_stop_mon"));
    QCOMPARE(tx->monitorHint()->text(), t("mon_active"));
    QVERIFY(shows_colour(tx->monitorHint(), QColor(C::yellow)));
    QCOMPARE(w.statusPanel()->statusText(), t("status_monitor"));
    QVERIFY(shows_colour(w.statusPanel()->led(), QColor(ledBefore)));

    // The rebuilt button stops the monitor it shows.
    tx->monitorButton()->click();
    QVERIFY(!w.controller().isMonitoring());
    QCOMPARE(tx->monitorButton()->text(), t("btn_monitor"));
    QCOMPARE(w.statusPanel()->statusText(), t("status_ready"));
}

void LanguageSwitchTest::linked_window_shows_the_link() {
    LinkedPair p;
    QVERIFY(p.link());
    VelmoraNuvessa& studio = *p.studio.win;
    VelmoraNuvessa& remote = *p.remote.win;
    const int streamPort = remote.controller().streamPort();
    LoopbackClient listener(streamPort);
    QVERIFY(listener.send(SIMPLE_GET) && listener.read_head().has_value());
    QTRY_COMPARE(remote.streamPanel()->statusLabel()->text(), t("stream_clients", {{"n", 1}}));

    studio.onAirPanel()->cueButton()->click();
    QTRY_COMPARE(remote.onAirPanel()->remoteState(), OnAirPanel::Remote::OnAir);
    studio.chatPanel()->nicknameEdit()->setText(QStringLiteral("Regia"));
    studio.chatPanel()->messageEdit()->setText(QStringLiteral("pronti?"));
    studio.chatPanel()->sendButton()->click();
    QTRY_VERIFY(remote.chatPanel()->hasMessages());

    // The remote end switches to English while on air and serving its stream.
    QVERIFY(press_language(remote));
    QVERIFY(remote.controller().isActive());
    QVERIFY(remote.controller().engine().running.load());
    QVERIFY(remote.controller().isPeerConnected());
    QCOMPARE(remote.controller().streamPort(), streamPort);

    StatusPanel* bar = remote.statusPanel();
    QCOMPARE(bar->mainButton()->text(), t("btn_disconnect"));
    QVERIFY(shows_colour(bar->mainButton(), QColor(ui::STOP_BG)));
    QCOMPARE(bar->statusText(), t("status_peer", {{"room", "RADIO1"}}));
    QVERIFY(shows_colour(bar->led(), QColor(C::green)));
    QVERIFY(!remote.transmissionPanel()->monitorButton()->isEnabled());
    QCOMPARE(remote.streamPanel()->statusLabel()->text(), t("stream_clients", {{"n", 1}}));
    QVERIFY(shows_colour(remote.streamPanel()->statusLabel(), QColor(C::green)));
    OnAirPanel* onAir = remote.onAirPanel();
    QCOMPARE(onAir->remoteState(), OnAirPanel::Remote::OnAir);
    QCOMPARE(onAir->indicator()->text(), t("onair_live"));
    QCOMPARE(onAir->indicatorHint()->text(), t("onair_live_hint"));
    QCOMPARE(onAir->indicatorBackground(), QString::fromLatin1(ONAIR_BG));
    // The buffer readout and the output meter keep being drawn.
    QTRY_VERIFY(remote.receptionPanel()->bufferLabel()->text() != t("buf_empty"));
    QVERIFY(remote.receptionPanel()->bufferLabel()->text().contains(QStringLiteral("ms")));
    QTRY_VERIFY(meter_readout(remote.receptionPanel()->meter()).startsWith(QLatin1Char('-')));
    // The history starts empty; the next message replaces the placeholder.
    QVERIFY(!remote.chatPanel()->hasMessages());
    studio.chatPanel()->messageEdit()->setText(QStringLiteral("in onda"));
    studio.chatPanel()->sendButton()->click();
    QTRY_VERIFY(remote.chatPanel()->hasMessages());
    QCOMPARE(remote.chatPanel()->historyLines().size(), 1);
    QVERIFY(remote.chatPanel()->historyLines().first().endsWith(QStringLiteral("Regia: in onda")));

    // The studio switches too (the language is one for the program): its cue stays on air.
    QVERIFY(press_language(studio));
    QVERIFY(studio.controller().cueActive());
    QCOMPARE(studio.onAirPanel()->cueButton()->text(), t("cue_end"));
    QCOMPARE(studio.onAirPanel()->cueHint()->text(), t("cue_active_hint"));
    QVERIFY(shows_colour(studio.onAirPanel()->cueButton(), QColor(ONAIR_BG)));
    QVERIFY(studio.onAirPanel()->studioFace()->isVisible());
    // The rebuilt cue button ends the broadcast, and the remote panel rebuilt earlier shows it.
    studio.onAirPanel()->cueButton()->click();
    QVERIFY(!studio.controller().cueActive());
    QTRY_COMPARE(onAir->remoteState(), OnAirPanel::Remote::Ended);
    QCOMPARE(onAir->indicator()->text(), t("onair_end"));

    // A switch during the ended look keeps it; its hint returns as it would have.
    QVERIFY(press_language(remote));
    onAir = remote.onAirPanel();
    QCOMPARE(onAir->remoteState(), OnAirPanel::Remote::Ended);
    QCOMPARE(onAir->indicator()->text(), t("onair_end"));
    QCOMPARE(onAir->indicatorHint()->text(), t("onair_end_hint"));
    QVERIFY(onAir->hintReturnTimer().isActive());
    QTRY_COMPARE_WITH_TIMEOUT(onAir->indicatorHint()->text(), t("onair_hint"), 5000);

    // The rebuilt main button disconnects.
    remote.statusPanel()->mainButton()->click();
    QVERIFY(!remote.controller().isActive());
    QCOMPARE(remote.statusPanel()->statusText(), t("status_disconn"));
    QCOMPARE(remote.statusPanel()->mainButton()->text(), t("btn_connect"));
}

void LanguageSwitchTest::audio_flows_across_ten_switches() {
    LinkedPair p;
    QVERIFY(p.link());
    VelmoraNuvessa& remote = *p.remote.win;
    LoopbackClient listener(remote.controller().streamPort());
    QVERIFY(listener.send(SIMPLE_GET) && listener.read_head().has_value());
    QTRY_VERIFY_WITH_TIMEOUT(p.remote_heard.load() > 0, 10000);

    // Ten switches in a row, then after each further one the peer's audio still plays and
    // the local stream still delivers: nothing was stopped or restarted.
    for (int i = 0; i < 10; ++i)
        QVERIFY(press_language(remote));
    for (int i = 0; i < 10; ++i) {
        QVERIFY(press_language(i % 2 == 0 ? remote : *p.studio.win));
        const std::uint64_t before = p.remote_heard.load();
        QTRY_VERIFY_WITH_TIMEOUT(p.remote_heard.load() >= before + 10, 5000);
        QVERIFY2(listener.read_body(4096, std::chrono::seconds(5)).has_value(),
                 "the local stream stopped delivering");
        QVERIFY(remote.controller().isPeerConnected());
        QVERIFY(p.studio.win->controller().isPeerConnected());
    }
    QCOMPARE(remote.controller().streamClients(), 1);
    // The last switch was the studio's, so the remote window shows the other language.
    QVERIFY(remote.streamPanel()->statusLabel()->text().startsWith(QStringLiteral("● 1 ")));
}

void LanguageSwitchTest::help_button_opens_modal_help_that_blocks_the_switch() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    user_click(&w, w.headerPanel()->helpButton());
    QTRY_VERIFY(qobject_cast<HelpWindow*>(QApplication::activeModalWidget()) != nullptr);
    QPointer<HelpWindow> help = qobject_cast<HelpWindow*>(QApplication::activeModalWidget());
    QVERIFY(help->isVisible());
    QCOMPARE(help->parentWidget(), &w);

    // The language button takes no click while the help window is open.
    QPushButton* lang = w.headerPanel()->languageButton();
    user_click(&w, lang);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(LANG, QStringLiteral("it"));
    QCOMPARE(w.headerPanel()->languageButton(), lang);

    help->close_button()->click();
    QTRY_VERIFY(help.isNull());
    user_click(&w, w.headerPanel()->languageButton());
    QTRY_COMPARE(LANG, QStringLiteral("en"));
    QCOMPARE(w.headerPanel()->helpButton()->text(), t("btn_help"));

    // From the keyboard: the rebuilt button has the focus, so Space switches back.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.headerPanel()->languageButton()->setFocus();
    QTest::keyClick(w.headerPanel()->languageButton(), Qt::Key_Space);
    QTRY_COMPARE(LANG, QStringLiteral("it"));
    QVERIFY(w.headerPanel()->languageButton()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_COMPARE(LANG, QStringLiteral("en"));
}

void LanguageSwitchTest::screenshots_data() {
    QTest::addColumn<QString>("from");
    QTest::newRow("it to en") << QStringLiteral("it");
    QTest::newRow("en to it") << QStringLiteral("en");
}

void LanguageSwitchTest::screenshots() {
    QFETCH(QString, from);
    LANG = from;
    LinkedPair p;
    QVERIFY(p.link());
    VelmoraNuvessa& remote = *p.remote.win;
    QVERIFY(press_language(remote));
    QTRY_VERIFY(meter_readout(remote.receptionPanel()->meter()).startsWith(QLatin1Char('-')));
    QTRY_VERIFY(meter_readout(remote.transmissionPanel()->meter()).startsWith(QLatin1Char('-')));
    QTRY_VERIFY(remote.receptionPanel()->bufferLabel()->text() != t("buf_empty"));

    // Every text of the rebuilt window is shown whole.
    const QRect inside = remote.rect();
    for (QWidget* w : remote.findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        auto* label = qobject_cast<QLabel*>(w);
        auto* button = qobject_cast<QAbstractButton*>(w);
        const QString what = label ? label->text() : button ? button->text() : w->objectName();
        QVERIFY2(inside.contains(QRect(w->mapTo(&remote, QPoint(0, 0)), w->size())),
                 qPrintable(what + " lies outside the window"));
        if (label != nullptr && label->wordWrap()) {
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(what + " is cut" + size_note(w)));
        } else if (label != nullptr || button != nullptr) {
            QVERIFY2(w->width() >= w->sizeHint().width() && w->height() >= w->sizeHint().height(),
                     qPrintable(what + " is cut" + size_note(w)));
        }
    }

    const QString dir = qEnvironmentVariable("VN_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    const QString path =
        QDir(dir).filePath(QStringLiteral("main_window_%1_after_switch.png").arg(LANG));
    QVERIFY2(remote.grab().save(path), qPrintable("cannot write " + path));
}

QTEST_MAIN(LanguageSwitchTest)
#include "language_switch_qttest.moc"
