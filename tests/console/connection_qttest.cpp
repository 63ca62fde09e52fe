// Connection control of the real main window against a relay on loopback: field checks,
// the LED through its phases, Disconnect, Mode B, the monitor, the receive switch, the meter
// timer and closing the window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <thread>

#include "console/strings.h"
#include "console/theme.h"
#include "console/vu_meter.h"
#include "link/protocol.h"
#include "support/relay_process.h"
#include "fake_relay.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;
using namespace std::chrono_literals;

namespace {

// The engine's own connecting message. connect_line waits for this same text on its English rows
// too, so it is a literal and does not go through t().
const QString kConnecting = QStringLiteral("Connessione al relay...");

// A loopback port with nothing listening on it.
int closed_port() {
    // sin_port stays 0, so bind lets the system choose a free port, and getsockname then reads
    // which one it was. Closing the socket without listen leaves the port refusing connections, as
    // long as no other program takes it in the meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when a TCP connection to the port on loopback succeeds. The system completes the handshake
// for a listening socket, so this shows that someone listens, not that the server has handled the
// connection.
bool can_connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The text of the level drawn on the meter, such as "+0 dB", or "— dB" after a reset. Empty when
// no such text is drawn, as on a window whose meter has not been drawn with a level yet.
QString readout(const VUMeter& m) {
    for (const CanvasItem& it : m.items())
        if (it.kind == CanvasItem::Kind::Text && it.text.endsWith(QStringLiteral(" dB")))
            return it.text;
    return QString();
}

// Any level bar drawn (rectangles between y 2 and 18).
bool has_bar(const VUMeter& m) {
    // A bar is told from other rectangles by the y of its first point alone. If the meter's layout
    // moves the top of the bars, this number has to move with it.
    for (const CanvasItem& it : m.items())
        if (it.kind == CanvasItem::Kind::Rect && it.points.size() == 2 && it.points[0].y() == 2)
            return true;
    return false;
}

// A square wave in which neighbouring pairs of samples share a sign: samples 0 and 1 are 16000, 2
// and 3 are -16000, 4 and 5 are 16000 again.
Frame loud_frame() {
    Frame f{};
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = (i / 2) % 2 == 0 ? 16000 : -16000;
    return f;
}

// The look of Idle after a link or a monitor ended.
void check_idle(Console& c, const QString& status) {
    // A failed QCOMPARE or QVERIFY returns from this helper alone, so the calling test goes on
    // after it. The event loop is not run here: whatever the caller did must already have taken
    // full effect.
    VelmoraNuvessa& w = *c.win;
    QCOMPARE(w.statusPanel()->statusText(), status);
    QVERIFY(shows_colour(w.statusPanel()->led(), QColor(C::muted)));
    QCOMPARE(w.statusPanel()->mainButton()->text(), t("btn_connect"));
    QVERIFY(shows_colour(w.statusPanel()->mainButton(), QColor(C::btn_on)));
    QVERIFY(w.transmissionPanel()->monitorButton()->isEnabled());
    QCOMPARE(w.transmissionPanel()->monitorButton()->text(), t("btn_monitor"));
    QVERIFY(shows_colour(w.transmissionPanel()->monitorButton(), QColor(C::btn_off)));
    // The enabled button shows the normal text colour and nothing of the grey. connect_line checks
    // the opposite while a link is up.
    QVERIFY(shows_colour(w.transmissionPanel()->monitorButton(), QColor(C::text)));
    QVERIFY(!shows_colour(w.transmissionPanel()->monitorButton(), QColor(C::muted)));
    QCOMPARE(w.transmissionPanel()->monitorHint()->text(), t("mon_hint"));
    QCOMPARE(w.receptionPanel()->bufferLabel()->text(), t("buf_empty"));
    QCOMPARE(w.streamPanel()->statusLabel()->text(), t("stream_off"));
    QVERIFY(!w.controller().isActive());
    QVERIFY(!w.controller().meterTimerActive());
    // The widgets could look idle while audio still runs, so the engine's flags and the backend's
    // count of open streams are checked as well.
    QVERIFY(!w.controller().engine().running.load());
    QVERIFY(!w.controller().engine().monitoring.load());
    QCOMPARE(c.backend->open_streams(), 0);
}

}  // namespace

// Each test builds its own window in a Console, which also holds the audio backend and collects
// the dialogs, and works it through its buttons. FakeRelay gives the answers a test sends by hand,
// and RelayProcess serves where two windows have to meet. Much of the checking depends on whether
// the event loop has run: click() returns after the window's direct reaction, while reports from
// the engine arrive later as queued events.
class ConnectionTest : public QObject {
    Q_OBJECT

  private slots:
    // QtTest calls this after each test function and row. connect_line changes the global LANG,
    // and other tests expect Italian texts such as "Errore".
    void cleanup() { LANG = QStringLiteral("it"); }

    void invalid_fields_data();
    void invalid_fields();
    void connect_line_data();
    void connect_line();
    void led_phases_with_relay_by_hand();
    void late_report_after_disconnect_is_dropped();
    void connecting_report_after_peer_keeps_peer();
    void two_windows_link_then_disconnect();
    void relay_refused();
    void device_fails_at_connect();
    void mode_b_port_written_back_data();
    void mode_b_port_written_back();
    void monitor_start_stop_and_decay();
    void monitor_failure();
    void connect_ends_monitor();
    void receive_switch();
    void idle_tick_stops_timer();
    void close_while_connected_sends_bye();
    void close_while_monitoring_closes_devices();
};

void ConnectionTest::invalid_fields_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("room");
    // A key for t(), not the text itself.
    QTest::addColumn<QString>("error");
    // Two fields are wrong in this row, and the port has to be the one reported. With the row
    // where room and address are both empty, this fixes the order: port, room, address.
    QTest::newRow("port letters, room empty: port first") << "127.0.0.1"
                                                          << "74a0"
                                                          << ""
                                                          << "err_port";
    QTest::newRow("port empty") << "127.0.0.1"
                                << "  "
                                << "RADIO1"
                                << "err_port";
    // The number has to be a whole one, so "7400.0" is refused although its value would fit.
    QTest::newRow("port with a decimal point") << "127.0.0.1"
                                               << "7400.0"
                                               << "RADIO1"
                                               << "err_port";
    QTest::newRow("room blanks only") << "127.0.0.1"
                                      << "7400"
                                      << "   "
                                      << "err_room";
    QTest::newRow("room and ip empty: room first") << ""
                                                   << "7400"
                                                   << ""
                                                   << "err_room";
    // The tab shows that blanks of other kinds count as empty too.
    QTest::newRow("ip blanks only") << " \t "
                                    << "7400"
                                    << "RADIO1"
                                    << "err_ip";
}

void ConnectionTest::invalid_fields() {
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, room);
    QFETCH(QString, error);
    Console c;
    c.win->connectionPanel()->relayAddressEdit()->setText(ip);
    c.win->connectionPanel()->relayPortEdit()->setText(port);
    c.win->connectionPanel()->roomEdit()->setText(room);
    c.win->statusPanel()->mainButton()->click();

    // One dialog even when two fields are wrong: the first fault ends the attempt.
    QCOMPARE(c.dialogs.size(), std::size_t(1));
    QCOMPARE(c.dialogs[0].title, QStringLiteral("Errore"));
    QCOMPARE(c.dialogs[0].text, t(error.toStdString()));
    // A refused field must leave nothing behind: no link, no running engine, no open device, and
    // the button still offers to connect.
    QVERIFY(!c.win->controller().isActive());
    QVERIFY(!c.win->controller().engine().running.load());
    QCOMPARE(c.win->statusPanel()->mainButton()->text(), t("btn_connect"));
    QCOMPARE(c.win->statusPanel()->statusText(), t("status_ready"));
    QCOMPARE(c.backend->open_streams(), 0);
}

void ConnectionTest::connect_line_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("line");
    // The role's name is translated for the remote side, while STUDIO reads the same in both
    // languages. RADIO7 is the cleaned form of what the test types.
    QTest::newRow("it remote") << "it" << int(ROLE_REMOTO)
                               << "REMOTO  ·  Stanza RADIO7  ·  connessione TCP...";
    QTest::newRow("en remote") << "en" << int(ROLE_REMOTO)
                               << "REMOTE  ·  Room RADIO7  ·  TCP connection...";
    QTest::newRow("it studio") << "it" << int(ROLE_STUDIO)
                               << "STUDIO  ·  Stanza RADIO7  ·  connessione TCP...";
    QTest::newRow("en studio") << "en" << int(ROLE_STUDIO)
                               << "STUDIO  ·  Room RADIO7  ·  TCP connection...";
}

void ConnectionTest::connect_line() {
    QFETCH(QString, lang);
    QFETCH(int, role);
    QFETCH(QString, line);
    // Set before the Console is made, so that the window is built in the row's language.
    LANG = lang;
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    // The ids in the button group are the role values themselves, and the same number is expected
    // in the JOIN packet below.
    c.win->connectionPanel()->roleGroup()->button(role)->click();
    // Lower case with blanks around, and a port followed by a blank, are accepted.
    c.win->connectionPanel()->roomEdit()->setText(QStringLiteral("  radio7 "));
    c.win->connectionPanel()->relayPortEdit()->setText(QString::number(relay.port()) +
                                                       QLatin1Char(' '));
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(c.dialogs.empty());

    // Before the event loop runs, Connect's own line stands, with the LED yellow.
    QCOMPARE(c.win->statusPanel()->statusText(), line);
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::yellow)));
    // The button has already changed, so a second click from here on would end the link rather
    // than start another.
    QCOMPARE(c.win->statusPanel()->mainButton()->text(), t("btn_disconnect"));
    QVERIFY(shows_colour(c.win->statusPanel()->mainButton(), QColor("#6e1423")));
    QVERIFY(!c.win->transmissionPanel()->monitorButton()->isEnabled());
    // It also looks disabled: its text greys out.
    QVERIFY(shows_colour(c.win->transmissionPanel()->monitorButton(), QColor(C::muted)));
    // Trimming and upper case apply to the value used for the link; the user's own typing stays in
    // the field.
    QCOMPARE(c.win->connectionPanel()->roomEdit()->text(), QStringLiteral("  radio7 "));

    // The engine's posted report replaces it.
    QTRY_COMPARE(c.win->statusPanel()->statusText(), kConnecting);

    // The room went out in upper case without the blanks, with the chosen role.
    QVERIFY(relay.accept_within(5s));
    // A missing packet gives an empty optional, which is why has_value is checked before the
    // packet is dereferenced.
    const auto join = relay.read_packet(5s);
    QVERIFY(join.has_value());
    // The whole packet is compared, so a wrong type, room or role byte would each show.
    QCOMPARE(*join, build_join(encode_room("RADIO7"), static_cast<std::uint8_t>(role)));
}

void ConnectionTest::led_phases_with_relay_by_hand() {
    FakeRelay relay;
    Console c(relay.port());
    // Must exist before the click, since the change to Connecting would otherwise be missed and
    // the list at the end would be one short.
    QSignalSpy phases(&c.win->controller(), &LinkController::linkPhaseChanged);
    c.win->show();
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.accept_within(5s));
    QVERIFY(relay.read_packet(5s).has_value());  // JOIN

    QTRY_COMPARE(c.win->statusPanel()->statusText(), kConnecting);
    // The wait above is for the text alone, and the colour is checked without a further wait. Text
    // and LED therefore have to change together, here and in the next two phases.
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::yellow)));

    // The relay has accepted the room but nobody else is there, which is the orange phase.
    relay.send(build_ctrl(PKT_JOIN_ACK, encode_room("RADIO1")));
    QTRY_COMPARE(c.win->statusPanel()->statusText(),
                 t("status_relay", {{"room", "RADIO1"}}));
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::orange)));

    relay.send(build_ctrl(PKT_PEER_READY, encode_room("RADIO1")));
    QTRY_COMPARE(c.win->statusPanel()->statusText(),
                 t("status_peer", {{"room", "RADIO1"}}));
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::green)));

    // A status from elsewhere with the error flag turns it red; the link is untouched.
    c.win->controller().setStatus(QStringLiteral("x"), true);
    // Red belongs to the error flag and not to a phase of the link, so the list of phases below
    // has no entry for it.
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::red)));
    QVERIFY(c.win->controller().isActive());

    // The link's phase went through each step once, and ends with the link.
    c.win->statusPanel()->mainButton()->click();
    // The new phase is the signal's first argument. Comparing the whole list also catches a phase
    // that is reported twice.
    QList<LinkPhase> seen;
    for (const QList<QVariant>& args : phases)
        seen << args.at(0).value<LinkPhase>();
    QCOMPARE(seen, (QList<LinkPhase>{LinkPhase::Connecting, LinkPhase::RelayReached,
                                     LinkPhase::PeerConnected, LinkPhase::Idle}));
    QCOMPARE(c.win->controller().linkPhase(), LinkPhase::Idle);
}

namespace {

// Connects and lets the relay answer JOIN_ACK and PEER_READY, waiting (bounded) until the
// engine is linked without running the event loop, so the window's reports stay queued.
void link_up_without_event_loop(FakeRelay& relay, Console& c) {
    c.win->show();
    c.win->statusPanel()->mainButton()->click();
    // These waits work on the relay's socket and do not run the window's event loop.
    QVERIFY(relay.accept_within(5s));
    QVERIFY(relay.read_packet(5s).has_value());  // JOIN
    relay.send(build_ctrl(PKT_JOIN_ACK, encode_room("RADIO1")));
    relay.send(build_ctrl(PKT_PEER_READY, encode_room("RADIO1")));
    // Sleeping instead of QTRY or qWait is essential, because those would deliver the queued
    // reports that the callers need to be pending. The engine sets connected without help from
    // this thread, and the deadline keeps a failed link from hanging the test.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!c.win->controller().engine().connected.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    QVERIFY(c.win->controller().engine().connected.load());
}

}  // namespace

void ConnectionTest::late_report_after_disconnect_is_dropped() {
    FakeRelay relay;
    Console c(relay.port());
    // The reports of this link (the engine's connecting message, relay reached, peer
    // ready) are still queued at Disconnect.
    link_up_without_event_loop(relay, c);
    // A failed QVERIFY in the helper returns from the helper alone, so the test has to stop itself
    // here.
    if (QTest::currentTestFailed()) return;
    c.win->statusPanel()->mainButton()->click();
    // The first pass delivers the reports that were queued at Disconnect, and the second one
    // anything posted while handling them. None of them may bring back the look of a link.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    check_idle(c, t("status_disconn"));
}

void ConnectionTest::connecting_report_after_peer_keeps_peer() {
    FakeRelay relay;
    Console c(relay.port());
    link_up_without_event_loop(relay, c);
    if (QTest::currentTestFailed()) return;
    // The engine's connecting report, queued after the relay's answers, as happens when the
    // relay answers before `start` has returned.
    c.win->controller().engine().on_status(kConnecting.toStdString());
    // The stale report is now last in the queue, behind those for relay and peer. Handled plainly
    // in that order, it would set the text back to connecting and the LED to yellow.
    QTRY_COMPARE(c.win->statusPanel()->statusText(),
                 t("status_peer", {{"room", "RADIO1"}}));
    // The wait above ends as soon as the text fits, so one more pass gives a report that is still
    // queued the chance to spoil it.
    QCoreApplication::processEvents();
    QCOMPARE(c.win->statusPanel()->statusText(), t("status_peer", {{"room", "RADIO1"}}));
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::green)));
}

void ConnectionTest::two_windows_link_then_disconnect() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    // The other window keeps the role it starts with.
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->show();
    remote.win->show();
    // The two sides play tones of different level and pitch, which gives the meters something to
    // show.
    studio.backend->start_realtime(sine_source(0.25, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.5, 330), nullptr);

    // The remote side goes first and alone. If the studio were already in the room, the remote
    // window could pass through the orange phase too quickly to be checked.
    remote.win->statusPanel()->mainButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->statusPanel()->statusText(),
                              t("status_relay", {{"room", "RADIO1"}}), 10000);
    QVERIFY(shows_colour(remote.win->statusPanel()->led(), QColor(C::orange)));

    studio.win->statusPanel()->mainButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->statusPanel()->statusText(),
                              t("status_peer", {{"room", "RADIO1"}}), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(studio.win->statusPanel()->statusText(),
                              t("status_peer", {{"room", "RADIO1"}}), 10000);
    QVERIFY(shows_colour(remote.win->statusPanel()->led(), QColor(C::green)));
    QVERIFY(shows_colour(studio.win->statusPanel()->led(), QColor(C::green)));
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());

    // The meter timer runs: both meters and the buffer readout follow the link.
    QTRY_VERIFY_WITH_TIMEOUT(has_bar(remote.win->transmissionPanel()->meter()), 5000);
    // The transmission meter needs just the local input. This one needs the studio's sound to have
    // come through the relay, hence the longer limit.
    QTRY_VERIFY_WITH_TIMEOUT(has_bar(remote.win->receptionPanel()->meter()), 10000);
    // The readout ends with the name of the codec in use, taken from the engine, so that the test
    // does not depend on which codec that is.
    QTRY_VERIFY_WITH_TIMEOUT(
        remote.win->receptionPanel()->bufferLabel()->text().startsWith(
            QStringLiteral("Buffer: ")) &&
            remote.win->receptionPanel()->bufferLabel()->text().endsWith(
                QString::fromStdString(remote.win->controller().engine().codec_name())),
        5000);
    QVERIFY(remote.win->receptionPanel()->bufferLabel()->text() != t("buf_empty"));

    remote.win->statusPanel()->mainButton()->click();
    // Checked straight after the click: Disconnect has to finish its work before it returns.
    check_idle(remote, t("status_disconn"));
    // The meters are reset at once and do not decay to this reading, as no timer is left to draw
    // the steps.
    QCOMPARE(readout(remote.win->transmissionPanel()->meter()), QStringLiteral("— dB"));
    QCOMPARE(readout(remote.win->receptionPanel()->meter()), QStringLiteral("— dB"));
    QVERIFY(!has_bar(remote.win->transmissionPanel()->meter()));
    QVERIFY(!has_bar(remote.win->receptionPanel()->meter()));

    // Idle stays idle: no tick redraws the meters any more.
    const auto blocks = remote.backend->blocks();
    // The backend goes on counting blocks without a link. The wait also runs the event loop, so a
    // meter timer that was still alive would get to tick and draw.
    QTRY_VERIFY(remote.backend->blocks() >= blocks + 10);
    QCoreApplication::processEvents();
    QVERIFY(!has_bar(remote.win->transmissionPanel()->meter()));
    QCOMPARE(remote.win->receptionPanel()->bufferLabel()->text(), t("buf_empty"));

    // The same button connects again.
    remote.win->statusPanel()->mainButton()->click();
    // The studio has stayed in the room, so the new link gets as far as the peer without any
    // action on that side.
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->statusPanel()->statusText(),
                              t("status_peer", {{"room", "RADIO1"}}), 10000);
}

void ConnectionTest::relay_refused() {
    const int port = closed_port();
    Console c(port);
    // Mode B starts the stream server at Connect, which gives the failure something more to clean
    // up than the link.
    c.win->streamPanel()->modeGroup()->button(1)->click();
    c.win->streamPanel()->streamPortEdit()->setText(QString::number(closed_port()));
    c.win->statusPanel()->mainButton()->click();
    // The connection is made off the GUI thread: the window shows it trying meanwhile.
    QVERIFY(c.dialogs.empty());

    // The failure comes back to the window as a report, so the dialog appears when the event loop
    // runs and not within the click.
    QTRY_COMPARE_WITH_TIMEOUT(c.dialogs.size(), std::size_t(1), 15000);
    QCOMPARE(c.dialogs[0].title, QStringLiteral("Errore"));
    // The address as parsed, then the system's own description of the failure.
    const QString head = t("err_conn", {{"ip", "127.0.0.1"}, {"port", port}, {"err", ""}});
    QVERIFY2(c.dialogs[0].text.startsWith(head), qPrintable(c.dialogs[0].text));
    // The system's reason in our own words, in the window's language.
    QCOMPARE(c.dialogs[0].text, head + t("sys_refused"));
    // Lets the stream server's own queued report arrive, which must leave the label at its "off"
    // text.
    QCoreApplication::processEvents();
    QCOMPARE(c.win->streamPanel()->statusLabel()->text(), t("stream_off"));
    // The server was opened before the relay refused, so its port must be closed again.
    QVERIFY(!can_connect(c.win->controller().streamPort()));
    check_idle(c, t("status_ready"));

    // Afterwards the monitor starts normally.
    c.win->transmissionPanel()->monitorButton()->click();
    // Shows that the failed attempt gave the devices back.
    QVERIFY(c.win->controller().engine().monitoring.load());
    QCOMPARE(c.dialogs.size(), std::size_t(1));
}

void ConnectionTest::device_fails_at_connect() {
    FakeRelay relay;
    Console c(relay.port());
    c.backend->set_fail_open(SteppedAudioBackend::MIC, true);
    c.win->statusPanel()->mainButton()->click();
    // No wait is needed: the devices are opened within the click, unlike the connection to the
    // relay, whose failure arrives later.
    QCOMPARE(c.dialogs.size(), std::size_t(1));
    QCOMPARE(c.dialogs[0].title, t("err_start"));
    QVERIFY(!c.dialogs[0].text.isEmpty());
    // A start that fails ends at "ready". The "disconnected" text belongs to a link that the user
    // ended.
    check_idle(c, t("status_ready"));
}

void ConnectionTest::mode_b_port_written_back_data() {
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("text");  // empty: the taken port
    QTest::newRow("requested port taken: the next free one") << true << "";
    QTest::newRow("not a number: 7500 or the next free one") << false << "abc";
}

void ConnectionTest::mode_b_port_written_back() {
    QFETCH(bool, taken);
    QFETCH(QString, text);
    // Hold a port so that the server must move on from it.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QVERIFY(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    QVERIFY(::listen(holder, 1) == 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int held = ntohs(a.sin_port);
    // The checks below return from the test when they fail, and the guard closes the socket on
    // those paths as well.
    auto close_holder = qScopeGuard([holder] { ::close(holder); });

    RelayProcess relay;
    Console c(relay.port());
    c.win->streamPanel()->modeGroup()->button(1)->click();
    c.win->streamPanel()->streamPortEdit()->setText(taken ? QString::number(held) : text);
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(c.dialogs.empty());

    // Can be read straight after the click, because the server has its port before Connect
    // returns.
    const int chosen = c.win->controller().streamPort();
    QCOMPARE(c.win->streamPanel()->streamPortEdit()->text(), QString::number(chosen));
    QCOMPARE(c.win->streamPanel()->streamUrlLabel()->text(),
             QStringLiteral("http://127.0.0.1:%1/live").arg(chosen));
    // The search goes upwards from the requested port, within 20 ports counting that one: with
    // 40000 taken, the result lies from 40001 to 40019.
    if (taken)
        QVERIFY(chosen > held && chosen < held + 20);
    else
        QVERIFY(chosen >= STREAM_PORT && chosen < STREAM_PORT + 20);
    QVERIFY(can_connect(chosen));
    QCOMPARE(c.win->streamPanel()->statusLabel()->text(), t("stream_listen"));
    QVERIFY(shows_colour(c.win->streamPanel()->statusLabel(), QColor(C::yellow)));

    c.win->statusPanel()->mainButton()->click();
    QCOMPARE(c.win->streamPanel()->statusLabel()->text(), t("stream_off"));
    // The port must be closed as soon as the click returns, before the event loop has run.
    QVERIFY(!can_connect(chosen));
    QCoreApplication::processEvents();  // the server's own report of its stop
    check_idle(c, t("status_disconn"));
}

void ConnectionTest::monitor_start_stop_and_decay() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    w.transmissionPanel()->monitorButton()->click();
    QVERIFY(c.dialogs.empty());
    QVERIFY(w.controller().engine().monitoring.load());
    QCOMPARE(w.transmissionPanel()->monitorButton()->text(), t("btn_stop_mon"));
    QVERIFY(shows_colour(w.transmissionPanel()->monitorButton(), QColor("#6e1423")));
    QCOMPARE(w.transmissionPanel()->monitorHint()->text(), t("mon_active"));
    QVERIFY(shows_colour(w.transmissionPanel()->monitorHint(), QColor(C::yellow)));
    QCOMPARE(w.statusPanel()->statusText(), t("status_monitor"));
    // The LED stands for the link alone, so it stays grey while the monitor runs.
    QVERIFY(shows_colour(w.statusPanel()->led(), QColor(C::muted)));
    QVERIFY(w.controller().meterTimerActive());

    // A loud block reaches the input meter through the timer.
    Frame out{};
    // No realtime source is started here. The test hands over a single block itself, and input_ran
    // confirms that the input side took it.
    QVERIFY(c.backend->step(loud_frame(), out).input_ran);
    QTRY_VERIFY(has_bar(w.transmissionPanel()->meter()));
    // A level below full scale reads negative. The resting text begins with a long dash, not with
    // this minus sign, so it would not pass.
    QVERIFY(readout(w.transmissionPanel()->meter()).startsWith(QLatin1Char('-')));

    // One tick draws the peaks and writes them back decayed.
    w.controller().engine().peak_in.store(1.0f);
    w.controller().engine().peak_out.store(0.5f);
    w.controller().tickMeters();
    // A peak of 1.0 is full scale, and 20 * log10(1.0) is 0. The tick draws the value first and
    // decays it afterwards, otherwise the reading would be below 0.
    QCOMPARE(readout(w.transmissionPanel()->meter()), QStringLiteral("+0 dB"));
    // One tick multiplies each peak by 0.88: 1.0 becomes 0.88, and 0.5 becomes 0.44.
    QCOMPARE(w.controller().engine().peak_in.load(), 0.88f);
    QCOMPARE(w.controller().engine().peak_out.load(), 0.5f * 0.88f);
    QCOMPARE(w.receptionPanel()->bufferLabel()->text(),
             t("buf_empty"));  // no link: no buffer readout

    w.transmissionPanel()->monitorButton()->click();
    // Stopping resets the meter although the decayed peak was still well above silence.
    QCOMPARE(readout(w.transmissionPanel()->meter()), QStringLiteral("— dB"));
    QVERIFY(!has_bar(w.transmissionPanel()->meter()));
    check_idle(c, t("status_ready"));
}

void ConnectionTest::monitor_failure() {
    Console c;
    c.win->show();
    // The failure comes at the start of the speakers, after opening. check_idle then demands zero
    // open streams, so whatever had been opened has to be closed again.
    c.backend->set_fail_start(SteppedAudioBackend::SPEAKERS, true);
    c.win->transmissionPanel()->monitorButton()->click();
    QCOMPARE(c.dialogs.size(), std::size_t(1));
    QCOMPARE(c.dialogs[0].title, t("err_device"));
    QVERIFY(c.dialogs[0].text.contains(QStringLiteral("failed to start")));
    check_idle(c, t("status_ready"));
}

void ConnectionTest::connect_ends_monitor() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    c.win->transmissionPanel()->monitorButton()->click();
    QVERIFY(c.win->controller().engine().monitoring.load());

    // Connect is pressed with the monitor still running. It has to stop the monitor itself, as
    // both use the audio devices.
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(c.win->controller().isActive());
    QVERIFY(!c.win->controller().engine().monitoring.load());
    QCOMPARE(c.win->transmissionPanel()->monitorButton()->text(), t("btn_monitor"));
    QVERIFY(shows_colour(c.win->transmissionPanel()->monitorButton(), QColor(C::btn_off)));
    QCOMPARE(c.win->transmissionPanel()->monitorHint()->text(), t("mon_hint"));
    // The meter timer was restarted for the link.
    QVERIFY(c.win->controller().meterTimerActive());

    // While connected the monitor does nothing.
    c.win->toggleMonitor();
    // The slot was called directly because click() does nothing on a disabled button, so the
    // button could not show that the slot itself refuses.
    QVERIFY(!c.win->controller().engine().monitoring.load());
    QVERIFY(c.dialogs.empty());

    // Disconnect and then monitor, with no pass of the event loop between them: the devices must
    // be free again once the first click returns.
    c.win->statusPanel()->mainButton()->click();
    c.win->transmissionPanel()->monitorButton()->click();
    QVERIFY(c.win->controller().engine().monitoring.load());
    QCOMPARE(c.win->transmissionPanel()->monitorButton()->text(), t("btn_stop_mon"));
}

void ConnectionTest::receive_switch() {
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    remote.win->show();
    studio.backend->start_realtime(sine_source(0.5, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.1, 330), nullptr);
    studio.win->statusPanel()->mainButton()->click();
    remote.win->statusPanel()->mainButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().engine().connected.load(), 10000);
    // Sound has to arrive before the switch is turned off, or the silence checked later would
    // prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(has_bar(remote.win->receptionPanel()->meter()), 10000);

    remote.win->receptionPanel()->receiveBox()->click();
    QVERIFY(!remote.win->receptionPanel()->receiveBox()->isChecked());
    // receive_enabled is what the engine goes by. The checkbox and the hint could change without
    // it.
    QVERIFY(!remote.win->controller().engine().receive_enabled.load());
    QCOMPARE(remote.win->receptionPanel()->receiveHint()->text(), t("recv_simplex"));
    QVERIFY(shows_colour(remote.win->receptionPanel()->receiveHint(), QColor(C::yellow)));
    // The meter is cleared by the click itself, before another tick.
    QCOMPARE(readout(remote.win->receptionPanel()->meter()), QStringLiteral("— dB"));

    // Over a second of audio later, while the studio keeps sending, it is still silent
    // (long enough for a block that was playing at the click to have decayed away).
    const auto blocks = remote.backend->blocks();
    // Counting blocks ties the wait to the audio that has really been processed, where a fixed
    // sleep would depend on the speed of the machine.
    QTRY_VERIFY_WITH_TIMEOUT(remote.backend->blocks() >= blocks + 60, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(readout(remote.win->receptionPanel()->meter()), QStringLiteral("— dB"));
    QVERIFY(!has_bar(remote.win->receptionPanel()->meter()));
    QVERIFY(has_bar(remote.win->transmissionPanel()->meter()));  // the input side goes on

    remote.win->receptionPanel()->receiveBox()->click();
    QVERIFY(remote.win->controller().engine().receive_enabled.load());
    QCOMPARE(remote.win->receptionPanel()->receiveHint()->text(), t("recv_bidir"));
    QVERIFY(shows_colour(remote.win->receptionPanel()->receiveHint(), QColor(C::muted)));
    // The link was kept while receiving was off, so sound returns without a new connection.
    QTRY_VERIFY_WITH_TIMEOUT(has_bar(remote.win->receptionPanel()->meter()), 10000);
}

void ConnectionTest::idle_tick_stops_timer() {
    Console c;
    // Taken before the timer starts, as the number of items on a meter that no tick has drawn.
    const auto before = c.win->transmissionPanel()->meter().items().size();
    c.win->controller().startMeters();
    QVERIFY(c.win->controller().meterTimerActive());
    // With neither link nor monitor active, the first tick has to stop the timer by itself.
    QTRY_VERIFY(!c.win->controller().meterTimerActive());
    QCOMPARE(c.win->transmissionPanel()->meter().items().size(), before);
    // Empty, not "— dB": the idle tick must end before it draws, and a reset would have left that
    // text behind.
    QCOMPARE(readout(c.win->transmissionPanel()->meter()), QString());
}

void ConnectionTest::close_while_connected_sends_bye() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->streamPanel()->modeGroup()->button(1)->click();
    c.win->streamPanel()->streamPortEdit()->setText(QString::number(closed_port()));
    c.win->show();
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.accept_within(5s));
    // Kept in a variable, because the port is needed again after the window has closed.
    const int stream_port = c.win->controller().streamPort();
    QVERIFY(can_connect(stream_port));

    // The connection is made off the GUI thread: wait for its JOIN, then close the window.
    const auto join = relay.read_packet(5s);
    // The check for an empty packet protects front() in the next line, which reads the packet's
    // type.
    QVERIFY(join && !join->empty());
    QCOMPARE(join->front(), PKT_JOIN);

    c.win->close();
    // Audio packets may come before the goodbye, so the types are gathered until the connection
    // ends and just the last one is compared.
    const auto types = relay.types_until_closed(5s);
    QVERIFY(!types.empty());
    QCOMPARE(types.back(), PKT_BYE);
    // close() must have ended everything by the time it returns, since no event loop runs after it
    // to finish the work.
    QVERIFY(!c.win->controller().engine().running.load());
    QCOMPARE(c.backend->open_streams(), 0);
    QVERIFY(!can_connect(stream_port));
}

void ConnectionTest::close_while_monitoring_closes_devices() {
    Console c;
    c.win->show();
    c.win->transmissionPanel()->monitorButton()->click();
    // One stream for the microphone and one for the speakers. The count shows that there is
    // something to close before the window goes.
    QCOMPARE(c.backend->open_streams(), 2);
    c.win->close();
    QVERIFY(!c.win->controller().engine().monitoring.load());
    QCOMPARE(c.backend->open_streams(), 0);
}

// The tests build real widgets, so they need the full application object that QTEST_MAIN creates,
// not the one without a GUI.
QTEST_MAIN(ConnectionTest)
#include "connection_qttest.moc"
