// The window-less program for real: two processes on the devices of a JACK server with the
// dummy driver, linked through the relay binary; both see the peer and receive audio, and
// SIGTERM ends each with BYE.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtTest>

#include "support/relay_process.h"

namespace vn {

class HeadlessTest : public QObject {
    Q_OBJECT
  private slots:
    void linksTwoEndsThroughTheRelay();
    void refusesAnUnknownDevice();
};

namespace {

bool jackRequired() {
    return qEnvironmentVariableIntValue("VN_REQUIRE_JACK") == 1;
}

bool jackPresent() {
    return !qEnvironmentVariable("JACK_DEFAULT_SERVER").isEmpty();
}

// The buffer lines' frame counts seen so far.
QList<int> bufferFrames(const QString& log) {
    QList<int> out;
    static const QRegularExpression re(QStringLiteral("audio: codec \\S+, buffer (\\d+) frames"));
    for (auto it = re.globalMatch(log); it.hasNext();)
        out << it.next().captured(1).toInt();
    return out;
}

}  // namespace

void HeadlessTest::linksTwoEndsThroughTheRelay() {
    if (!jackPresent()) {
        if (jackRequired()) QFAIL("VN_REQUIRE_JACK=1 but no JACK server is named");
        QSKIP("no JACK server (the test script starts one)");
    }
    test::RelayProcess relay;
    const QString relayArg = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    QProcess ends[2];
    QString logs[2];
    const char* roles[2] = {"studio", "remoto"};
    for (int i = 0; i < 2; ++i) {
        ends[i].setProgram(QStringLiteral(VN_APP_BIN));
        ends[i].setArguments({"--no-window", "--relay", relayArg, "--room", "HL1", "--role",
                              roles[i], "--input", "system", "--output", "system", "--report-every",
                              "1"});
        // No display: the window-less mode must not need one.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        ends[i].setProcessEnvironment(env);
        ends[i].setProcessChannelMode(QProcess::SeparateChannels);
        ends[i].start();
        QVERIFY2(ends[i].waitForStarted(5000), qPrintable(ends[i].errorString()));
    }
    const auto readLogs = [&] {
        for (int i = 0; i < 2; ++i)
            logs[i] += QString::fromUtf8(ends[i].readAllStandardOutput());
    };
    const auto cleanup = qScopeGuard([&] {
        for (auto& p : ends) {
            p.kill();
            p.waitForFinished(5000);
        }
    });

    // Peer connected on both sides, then buffers holding the other end's audio, while the
    // link stays up.
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY2_WITH_TIMEOUT((readLogs(), logs[i].contains("link: peer connected")),
                                  qPrintable(logs[i] + ends[i].readAllStandardError()), 20000);
    }
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY2_WITH_TIMEOUT(
            (readLogs(), bufferFrames(logs[i]).size() >= 2 && bufferFrames(logs[i]).back() > 0),
            qPrintable(logs[i]), 20000);
    }

    for (auto& p : ends)
        p.terminate();
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(ends[i].waitForFinished(10000), "did not end on SIGTERM");
        QCOMPARE(ends[i].exitStatus(), QProcess::NormalExit);
        QCOMPARE(ends[i].exitCode(), 0);
    }
    readLogs();
    for (const QString& log : logs)
        QVERIFY2(log.contains("stopped"), qPrintable(log));
    // Each end said BYE rather than dropping the connection.
    QVERIFY2(relay.wait_for_log("BYE", std::chrono::seconds(5)), relay.log().c_str());
}

void HeadlessTest::refusesAnUnknownDevice() {
    if (!jackPresent()) {
        if (jackRequired()) QFAIL("VN_REQUIRE_JACK=1 but no JACK server is named");
        QSKIP("no JACK server (the test script starts one)");
    }
    QProcess p;
    p.start(QStringLiteral(VN_APP_BIN), {"--no-window", "--relay", "127.0.0.1:9", "--room", "HL2",
                                         "--role", "studio", "--output", "no such device"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains("no output device matches \"no such device\""), qPrintable(err));
    QVERIFY2(err.contains("0: system"), qPrintable(err));
}

}  // namespace vn

QTEST_GUILESS_MAIN(vn::HeadlessTest)
#include "headless_qttest.moc"
