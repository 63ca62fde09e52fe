// The window-less program for real: two processes on the devices of a JACK server with the
// dummy driver, linked through the relay binary; both see the peer and receive audio, and
// SIGTERM ends each with BYE.
#include <QProcess>
#include <QProcessEnvironment>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "support/relay_process.h"

namespace vn {

class HeadlessTest : public QObject {
    Q_OBJECT
  private slots:
    void linksTwoEndsThroughTheRelay();
    void refusesAnUnknownDevice();
    void recordsBothSidesThroughTermAndKill();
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

// The recorded seconds of the latest report line.
double recordedSeconds(const QString& log) {
    static const QRegularExpression re(QStringLiteral("recording (\\d+) s"));
    double last = -1;
    for (auto it = re.globalMatch(log); it.hasNext();)
        last = it.next().captured(1).toDouble();
    return last;
}

// The duration ffprobe reads from a file, or -1 when it cannot open it.
double probedSeconds(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of",
                                        "csv=p=0", path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return -1;
    bool ok = false;
    const double d = QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok ? d : -1;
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

void HeadlessTest::recordsBothSidesThroughTermAndKill() {
    if (!jackPresent()) {
        if (jackRequired()) QFAIL("VN_REQUIRE_JACK=1 but no JACK server is named");
        QSKIP("no JACK server (the test script starts one)");
    }
    test::RelayProcess relay;
    const QString relayArg = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    QTemporaryDir dirs[2];
    QProcess ends[2];
    QString logs[2];
    const char* roles[2] = {"studio", "remoto"};
    for (int i = 0; i < 2; ++i) {
        ends[i].setProgram(QStringLiteral(VN_APP_BIN));
        ends[i].setArguments({"--no-window", "--relay", relayArg, "--room", "HR1", "--role",
                              roles[i], "--input", "system", "--output", "system",
                              "--report-every", "1", "--record", dirs[i].filePath("rec")});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        ends[i].setProcessEnvironment(env);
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
    for (int i = 0; i < 2; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT((readLogs(), recordedSeconds(logs[i]) >= 6),
                                  qPrintable(logs[i] + ends[i].readAllStandardError()), 40000);

    // End 0 ends as asked; end 1 is killed, as a crash or a pulled plug would.
    readLogs();
    ends[1].kill();
    const double killedAt = recordedSeconds(logs[1]);
    ends[0].terminate();
    QVERIFY(ends[0].waitForFinished(10000));
    QVERIFY(ends[1].waitForFinished(10000));
    readLogs();
    QVERIFY2(logs[0].contains("recording: stopped after"), qPrintable(logs[0]));

    for (int i = 0; i < 2; ++i) {
        const QStringList files =
            QDir(dirs[i].filePath("rec")).entryList({"HR1_*.wav"}, QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 2);
        QVERIFY2(files[0].endsWith("_received.wav") && files[1].endsWith("_sent.wav"),
                 qPrintable(files.join(' ')));
        QVERIFY(files[0].startsWith(i == 0 ? "HR1_studio_" : "HR1_remote_"));
        const double received = probedSeconds(dirs[i].filePath("rec/" + files[0]));
        const double sent = probedSeconds(dirs[i].filePath("rec/" + files[1]));
        qInfo("end %d: sent %.3f s, received %.3f s (last report %.0f s)", i, sent, received,
              recordedSeconds(logs[i]));
        if (i == 0) {
            // Both files start together and stop together: within a few device blocks.
            // The report rounds to whole seconds: 6 may be 5.5 s written.
            QVERIFY2(sent >= 5.4, qPrintable(QString::number(sent)));
            QVERIFY2(std::abs(sent - received) < 0.1, qPrintable(QString::number(sent - received)));
        } else {
            // Killed: both still open and hold all but about the last second.
            QVERIFY2(sent >= killedAt - 1.5 && received >= killedAt - 1.5,
                     qPrintable(QStringLiteral("%1 %2 %3").arg(sent).arg(received).arg(killedAt)));
        }
    }
}

}  // namespace vn

QTEST_GUILESS_MAIN(vn::HeadlessTest)
#include "headless_qttest.moc"
