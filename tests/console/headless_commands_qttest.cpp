// The window-less end's commands, written into a pipe as a script or an operator would write
// them into its standard input: the cue and the chat reach the peer through the real relay,
// bad lines are refused with a line saying why, and the end of the input leaves the link up.
#include <fcntl.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "console/headless_link.h"
#include "console/link_controller.h"
#include "link/protocol.h"
#include "support/relay_process.h"
#include "window_fixture.h"

Q_DECLARE_METATYPE(vn::LinkCounters)

namespace vn {

using test::RelayProcess;

class HeadlessCommandsTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void commandsReachThePeer();
    void refusals();
    void quitEndsWithBye();
    void reportLine_data();
    void reportLine();
};

namespace {

// One end on stepped devices in real time; the STUDIO one is window-less and reads its
// commands from a pipe.
struct End {
    std::shared_ptr<SteppedAudioBackend> backend = std::make_shared<SteppedAudioBackend>();
    std::unique_ptr<LinkController> controller = std::make_unique<LinkController>(backend);
    ~End() {
        backend->stop_realtime();
        controller->shutdown();
    }
};

struct Headless : End {
    QStringList lines;
    std::unique_ptr<HeadlessLink> link;
    int pipeFds[2] = {-1, -1};

    Headless() {
        link = std::make_unique<HeadlessLink>(*controller,
                                              [this](const QString& l) { lines << l; });
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) qFatal("pipe failed");
    }
    ~Headless() {
        link.reset();
        for (int fd : pipeFds)
            if (fd >= 0) ::close(fd);
    }
    std::optional<QString> start(int port, const QString& room, int role) {
        backend->start_realtime(test::sine_source(0.25, 440), nullptr);
        CommandLine o;
        o.noWindow = true;
        o.relayHost = QStringLiteral("127.0.0.1");
        o.relayPort = port;
        o.room = room;
        o.role = role;
        o.commandFd = pipeFds[0];
        return link->start(o);
    }
    void write(const QByteArray& bytes) const {
        QCOMPARE(::write(pipeFds[1], bytes.constData(), bytes.size()), bytes.size());
    }
    void closeInput() {
        ::close(pipeFds[1]);
        pipeFds[1] = -1;
    }
    // Whether a line ends with this text (the lines start with the time).
    bool logged(const QString& text) const {
        for (const QString& l : lines)
            if (l.endsWith(text)) return true;
        return false;
    }
    QString all() const { return lines.join('\n'); }
};

void connectRemote(End& remote, int port, const QString& room) {
    remote.backend->start_realtime(test::sine_source(0.25, 330), nullptr);
    LinkSettings s;
    s.relayAddress = QStringLiteral("127.0.0.1");
    s.relayPort = QString::number(port);
    s.room = room;
    s.role = ROLE_REMOTO;
    const auto error = remote.controller->connectLink(s);
    QVERIFY2(!error, error ? qPrintable(error->text) : "");
}

}  // namespace

void HeadlessCommandsTest::initTestCase() {
    // The default chat nickname is the window's stored one: none in an empty home.
    static QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
}

void HeadlessCommandsTest::commandsReachThePeer() {
    RelayProcess relay;
    Headless studio;
    End remote;
    QSignalSpy cues(remote.controller.get(), &LinkController::cueReceived);
    QSignalSpy chats(remote.controller.get(), &LinkController::chatReceived);
    QVERIFY(!studio.start(relay.port(), QStringLiteral("CMD1"), ROLE_STUDIO));
    connectRemote(remote, relay.port(), QStringLiteral("CMD1"));
    QTRY_VERIFY2_WITH_TIMEOUT(studio.logged("link: peer connected"), qPrintable(studio.all()),
                              10000);
    QTRY_COMPARE_WITH_TIMEOUT(remote.controller->linkPhase(), LinkPhase::PeerConnected, 10000);

    studio.write("help\n");
    QTRY_VERIFY2(studio.logged(HeadlessLink::commandHelp()), qPrintable(studio.all()));

    // The cue: on, the same again (nothing new goes out), off.
    studio.write("cue on\n");
    QTRY_COMPARE_WITH_TIMEOUT(cues.size(), 1, 5000);
    QCOMPARE(cues.at(0).at(0).toBool(), true);
    QVERIFY(studio.logged("cue sent: on air"));
    studio.write("CUE ON\r\ncue off\n");
    QTRY_COMPARE_WITH_TIMEOUT(cues.size(), 2, 5000);
    QCOMPARE(cues.at(1).at(0).toBool(), false);
    QVERIFY2(studio.logged("cue: already on air"), qPrintable(studio.all()));
    QVERIFY(studio.logged("cue sent: off air"));

    // Chat under the default name, then under a chosen one; a line may come in pieces.
    studio.write("chat   ciao dallo studio  \n");
    QTRY_COMPARE_WITH_TIMEOUT(chats.size(), 1, 5000);
    QCOMPARE(chats.at(0).at(0).toString(), QStringLiteral("STUDIO"));
    QCOMPARE(chats.at(0).at(1).toString(), QStringLiteral("ciao dallo studio"));
    QVERIFY(studio.logged("chat sent: <STUDIO> ciao dallo studio"));
    studio.write("nick Regia è qui\nch");
    QTRY_VERIFY(studio.logged("nick: Regia è qui"));
    studio.write("at in due pezzi\n");
    QTRY_COMPARE_WITH_TIMEOUT(chats.size(), 2, 5000);
    QCOMPARE(chats.at(1).at(0).toString(), QStringLiteral("Regia è qui"));
    QCOMPARE(chats.at(1).at(1).toString(), QStringLiteral("in due pezzi"));

    // The peer's chat is logged on this side.
    remote.controller->sendChat(QStringLiteral("Inviato"), QStringLiteral("ricevuto"));
    QTRY_VERIFY2_WITH_TIMEOUT(studio.logged("chat: <Inviato> ricevuto"), qPrintable(studio.all()),
                              5000);

    studio.write("receive off\n");
    QTRY_VERIFY(studio.logged("receive: off"));
    QVERIFY(!studio.controller->receiveEnabled());
    studio.write("receive on\n");
    QTRY_VERIFY(studio.logged("receive: on"));
    QVERIFY(studio.controller->receiveEnabled());

    // A line with no end is run when the input ends; after that the link goes on.
    studio.write("chat ultima");
    studio.closeInput();
    QTRY_COMPARE_WITH_TIMEOUT(chats.size(), 3, 5000);
    QCOMPARE(chats.at(2).at(1).toString(), QStringLiteral("ultima"));
    QVERIFY(studio.controller->isActive());
    remote.controller->sendChat(QStringLiteral("Inviato"), QStringLiteral("ancora qui"));
    QTRY_VERIFY2_WITH_TIMEOUT(studio.logged("chat: <Inviato> ancora qui"),
                              qPrintable(studio.all()), 5000);
    QCOMPARE(studio.controller->linkPhase(), LinkPhase::PeerConnected);
    QCOMPARE(cues.size(), 2);
}

void HeadlessCommandsTest::refusals() {
    RelayProcess relay;
    Headless studio;
    QVERIFY(!studio.start(relay.port(), QStringLiteral("CMD2"), ROLE_STUDIO));
    QTRY_VERIFY2_WITH_TIMEOUT(studio.logged("link: relay reached"), qPrintable(studio.all()),
                              10000);

    // Alone in the room, then lines that are no command; each answered in one line, and a
    // line too long to be one does not stop the next.
    const struct {
        QByteArray line;
        QString answer;
    } cases[] = {
        {"cue on\n", "command refused: the cue needs the peer in the room"},
        {"chat anyone?\n", "command refused: the chat needs the peer in the room"},
        {"cue maybe\n", "command refused: cue takes on or off"},
        {"receive\n", "command refused: receive takes on or off"},
        {"chat\n", "command refused: chat needs a message"},
        {"nick   \n", "command refused: nick needs a name"},
        {"dance now\n",
         "command refused: unknown command \"dance now\"; " + HeadlessLink::commandHelp()},
        {QByteArray(9000, 'x') + "\n", "command refused: a line of more than 8192 bytes"},
        {"status\n", "status: " + studio.controller->statusText()},
    };
    for (const auto& c : cases) {
        const qsizetype before = studio.lines.size();
        studio.write(c.line);
        QTRY_VERIFY2(studio.lines.size() > before, c.line.left(40).constData());
        QVERIFY2(studio.lines.at(before).endsWith(c.answer),
                 qPrintable(studio.lines.at(before) + " / wanted: " + c.answer));
    }
    // The status's counters line, live: the far end's fields after all the older ones, a dash
    // for a view no report gave.
    const qsizetype status = studio.lines.lastIndexOf(studio.lines.filter("status: ").constLast());
    QVERIFY(status + 1 < studio.lines.size());
    const QString audio = studio.lines.at(status + 1);
    QVERIFY2(audio.contains(QStringLiteral(" audio: codec ")) &&
                 audio.contains(QStringLiteral(" kbps, far arrival -, far queue -, far lost 0, "
                                               "relay dropped 0, cuts 0 (0 ms), step: chosen")),
             qPrintable(audio));
    // An empty line is no command and gets no answer.
    const qsizetype before = studio.lines.size();
    studio.write("\n  \nhelp\n");
    QTRY_VERIFY(studio.lines.size() > before);
    QVERIFY(studio.lines.at(before).endsWith(HeadlessLink::commandHelp()));
    QCOMPARE(studio.controller->cueActive(), false);

    // The remote end gives no cue, even with the studio in the room.
    Headless remote;
    QVERIFY(!remote.start(relay.port(), QStringLiteral("CMD2"), ROLE_REMOTO));
    QTRY_VERIFY2_WITH_TIMEOUT(remote.logged("link: peer connected"), qPrintable(remote.all()),
                              10000);
    remote.write("cue on\n");
    QTRY_VERIFY2(remote.logged("command refused: only the studio gives the cue"),
                 qPrintable(remote.all()));
}

void HeadlessCommandsTest::quitEndsWithBye() {
    RelayProcess relay;
    Headless studio;
    QSignalSpy ended(studio.link.get(), &HeadlessLink::ended);
    QVERIFY(!studio.start(relay.port(), QStringLiteral("CMD3"), ROLE_STUDIO));
    QTRY_VERIFY2_WITH_TIMEOUT(studio.logged("link: relay reached"), qPrintable(studio.all()),
                              10000);
    // Nothing after quit is read.
    studio.write("quit\ncue on\n");
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QVERIFY(!studio.controller->isActive());
    QVERIFY(studio.logged("stopped"));
    QVERIFY2(relay.wait_for_log("BYE", std::chrono::seconds(5)), relay.log().c_str());
    QVERIFY2(!studio.all().contains("cue"), qPrintable(studio.all()));
}

void HeadlessCommandsTest::reportLine_data() {
    QTest::addColumn<LinkCounters>("counters");
    QTest::addColumn<double>("recorded");  // negative: not recording
    QTest::addColumn<QString>("tail");     // what follows the older fields

    LinkCounters squeeze;
    squeeze.far_reports = true;
    squeeze.far_arrival_kbps = 62;
    squeeze.far_queue_ms = 380;
    squeeze.far_queue = true;
    squeeze.far_lost = 12;
    squeeze.relay_dropped = 7;
    squeeze.rate_why = RateWhy::FarQueue;
    squeeze.cuts = 2;
    squeeze.cut_ms = 640;
    QTest::newRow("the far end sees a queue, recording")
        << squeeze << 12.34
        << QStringLiteral(", recording 12.3 s, far arrival 62 kbit/s, far queue 380 ms rising, "
                          "far lost 12, relay dropped 7, cuts 2 (640 ms), step: the far end sees "
                          "a queue");
    LinkCounters dropping = squeeze;
    dropping.far_queue = false;
    dropping.far_arrival_kbps = 30;
    dropping.far_queue_ms = 900;
    dropping.relay_dropped = 5'000'000'000ULL;
    dropping.rate_why = RateWhy::RelayDropped;
    QTest::newRow("the relay drops for the far end")
        << dropping << -1.0
        << QStringLiteral(", far arrival 30 kbit/s, far queue 900 ms, far lost 12, relay dropped "
                          "5000000000, cuts 2 (640 ms), step: the relay dropped audio for the far "
                          "end");
    // An older peer or relay: no report, whatever the fields hold.
    LinkCounters none = squeeze;
    none.far_reports = false;
    none.rate_why = RateWhy::Climbing;
    QTest::newRow("no report came")
        << none << -1.0
        << QStringLiteral(", far arrival -, far queue -, far lost 12, relay dropped 7, cuts 2 "
                          "(640 ms), step: the path keeps up");
}

// The report line keeps every older field where it was, so scripts reading them go on
// working; the far end's view and the step's reason come after them.
void HeadlessCommandsTest::reportLine() {
    QFETCH(LinkCounters, counters);
    QFETCH(double, recorded);
    QFETCH(QString, tail);
    LinkCounters c = counters;
    c.delay_ms = 120.4f;
    c.correction_ppm = -15;
    c.underruns = 1;
    c.concealed = 2;
    c.late = 3;
    c.dropped = 4;
    c.tx_dropped = 5;
    c.rejoins = 6;
    c.target_ms = 80.2f;
    c.fill = 4;
    c.send_bitrate_kbps = 40;
    const QString line = HeadlessLink::audioLine(
        QStringLiteral("opus"), 5, 100, c,
        recorded < 0 ? std::nullopt : std::optional<double>(recorded));
    QCOMPARE(line, QStringLiteral("audio: codec opus, buffer 5 frames (100 ms), delay 120 ms, "
                                  "correction -15 ppm, underruns 1, concealed 2, late 3, dropped "
                                  "4, tx dropped 5, rejoins 6, target 80 ms, fill 4 frames, send "
                                  "40 kbps") +
                       tail);
}

}  // namespace vn

QTEST_GUILESS_MAIN(vn::HeadlessCommandsTest)
#include "headless_commands_qttest.moc"
