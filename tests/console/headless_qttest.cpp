// The window-less program for real: two processes on the devices of a JACK server with the
// dummy driver, linked through the relay binary; both see the peer and receive audio, and
// SIGTERM ends each with BYE. Recording: each end hears its own test tone, and the files are
// read back for length, tone and alignment.
#include <QProcess>
#include <QProcessEnvironment>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "support/relay_process.h"
#include "jack_tone.h"

namespace vn {

class HeadlessTest : public QObject {
    Q_OBJECT
  private slots:
    void linksTwoEndsThroughTheRelay();
    void refusesAnUnknownDevice();
    void recordsBothSidesThroughTermAndKill();
    void fullDiskStopsTheRecordingNotTheLink();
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
    static const QRegularExpression re(QStringLiteral("recording (\\d+(?:\\.\\d)?) s"));
    double last = -1;
    for (auto it = re.globalMatch(log); it.hasNext();)
        last = it.next().captured(1).toDouble();
    return last;
}

// The receive delay each report gave while recording, by the recorded seconds (audio time)
// it was given at.
QList<QPair<double, double>> reportedDelays(const QString& log) {
    static const QRegularExpression re(
        QStringLiteral("delay (\\d+) ms, .*, recording (\\d+\\.\\d) s"));
    QList<QPair<double, double>> out;
    for (auto it = re.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        out.append({m.captured(2).toDouble(), m.captured(1).toDouble()});
    }
    return out;
}

// Starts the window-less program on the JACK server's devices, without a display.
void startEnd(QProcess& p, const QStringList& args) {
    p.setProgram(QStringLiteral(VN_APP_BIN));
    p.setArguments(QStringList{"--no-window", "--input", "system", "--output", "system"} + args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start();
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
    // Each end hears its own tone: end 0 (studio) 500 Hz, end 1 (remote) 1200 Hz.
    const int hz[2] = {500, 1200};
    std::optional<test::JackTone> tone;
    try {
        tone.emplace(std::vector<int>{hz[0], hz[1]});
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    test::RelayProcess relay;
    const QString relayArg = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    QTemporaryDir dirs[2];
    QProcess ends[2];
    QString logs[2];
    const char* roles[2] = {"studio", "remoto"};
    const auto cleanup = qScopeGuard([&] {
        for (auto& p : ends) {
            p.kill();
            p.waitForFinished(5000);
        }
    });
    // One end after the other, so that each program's capture ports are known as its own.
    for (int i = 0; i < 2; ++i) {
        const std::set<std::string> before = tone->capturePorts();
        startEnd(ends[i], {"--relay", relayArg, "--room", "HR1", "--role", roles[i],
                           "--report-every", "1", "--record", dirs[i].filePath("rec")});
        QVERIFY2(ends[i].waitForStarted(5000), qPrintable(ends[i].errorString()));
        const auto error = tone->feedNewEnd(before, static_cast<std::size_t>(i),
                                            std::chrono::seconds(20));
        QVERIFY2(!error, error ? error->c_str() : "");
    }
    const auto readLogs = [&] {
        for (int i = 0; i < 2; ++i)
            logs[i] += QString::fromUtf8(ends[i].readAllStandardOutput());
    };

    // 30 s on the audio clock: the recorder counts the device's samples, whatever the dummy
    // driver's pace against the wall. The report comes every second, so it reads 29.5..30.5.
    const std::uint64_t toneStart = tone->framesPlayed();
    for (int i = 0; i < 2; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT((readLogs(), recordedSeconds(logs[i]) >= 29.5),
                                  qPrintable(logs[i] + ends[i].readAllStandardError()), 120000);

    // End 0 ends as asked; end 1 is killed, as a crash or a pulled plug would.
    readLogs();
    ends[1].kill();
    const double killedAt = recordedSeconds(logs[1]);
    ends[0].terminate();
    QVERIFY(ends[0].waitForFinished(10000));
    QVERIFY(ends[1].waitForFinished(10000));
    readLogs();
    QVERIFY2(logs[0].contains("recording: stopped after"), qPrintable(logs[0]));
    qInfo("the tone played %.1f s of JACK frames meanwhile",
          static_cast<double>(tone->framesPlayed() - toneStart) / test::JackTone::kRate);

    for (int i = 0; i < 2; ++i) {
        const QStringList files =
            QDir(dirs[i].filePath("rec")).entryList({"HR1_*.wav"}, QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 2);
        QVERIFY2(files[0].endsWith("_received.wav") && files[1].endsWith("_sent.wav"),
                 qPrintable(files.join(' ')));
        QVERIFY(files[0].startsWith(i == 0 ? "HR1_studio_" : "HR1_remote_"));
        const QString receivedPath = dirs[i].filePath("rec/" + files[0]);
        const QString sentPath = dirs[i].filePath("rec/" + files[1]);
        // What a broadcast tool sees: ffprobe's length of both.
        const double probedSent = probedSeconds(sentPath);
        const double probedReceived = probedSeconds(receivedPath);
        const test::Recorded sent = test::readRecorded(sentPath.toStdString());
        const test::Recorded received = test::readRecorded(receivedPath.toStdString());
        QCOMPARE(sent.rate, 48000);
        QCOMPARE(sent.channels, 2);
        QCOMPARE(received.rate, 48000);
        QCOMPARE(received.channels, 2);
        qInfo("end %d: sent %.3f s, received %.3f s (ffprobe %.3f / %.3f, last report %.1f s)", i,
              sent.seconds(), received.seconds(), probedSent, probedReceived,
              recordedSeconds(logs[i]));
        if (i == 0) {
            QVERIFY2(std::abs(sent.seconds() - 30.0) <= 1.0, qPrintable(QString::number(sent.seconds())));
            // Both start on the same device block and normally stop on the same one too; a
            // device that stalls past the recorder's wait (a loaded machine's JACK server) may
            // leave one file a block longer, never more.
            const auto a = static_cast<long>(sent.left.size());
            const auto b = static_cast<long>(received.left.size());
            QVERIFY2(std::abs(a - b) <= 960,
                     qPrintable(QStringLiteral("sent %1, received %2 samples").arg(a).arg(b)));
            QVERIFY2(std::abs(probedSent - sent.seconds()) < 0.01, qPrintable(QString::number(probedSent)));
        } else {
            // Killed: both still open and hold all but about the last second.
            QVERIFY2(probedSent >= killedAt - 1.5 && probedReceived >= killedAt - 1.5,
                     qPrintable(QStringLiteral("%1 %2 %3").arg(probedSent).arg(probedReceived).arg(killedAt)));
        }

        // The sent file carries this end's tone, the received file the peer's: 10 s from the
        // middle, where the link has long been up.
        const std::size_t from = sent.left.size() / 2 - 5 * 48000;
        const std::size_t n = 10 * 48000;
        const double own = hz[i], peer = hz[1 - i];
        const double sentOwn = test::tonePower(sent.left, from, n, own);
        const double sentPeer = test::tonePower(sent.left, from, n, peer);
        const double recvOwn = test::tonePower(received.left, from, n, own);
        const double recvPeer = test::tonePower(received.left, from, n, peer);
        qInfo("end %d: sent file %.0f dB own tone over the peer's, received file %.0f dB the "
              "peer's over its own", i, 10 * std::log10(sentOwn / sentPeer),
              10 * std::log10(recvPeer / recvOwn));
        QVERIFY2(sentOwn > 1000 * sentPeer, "the sent file does not carry this end's tone");
        QVERIFY2(recvPeer > 1000 * recvOwn, "the received file does not carry the peer's tone");

        // Alignment: the peer's tone gaps in the received file against the own gaps in the
        // sent file give the capture-to-playout delay of what is in the files.
        const std::vector<double> sentGaps = test::gapStarts(sent.left);
        const std::vector<double> receivedGaps = test::gapStarts(received.left);
        QVERIFY2(sentGaps.size() >= 25, qPrintable(QString::number(sentGaps.size())));
        QVERIFY2(receivedGaps.size() >= 20, qPrintable(QString::number(receivedGaps.size())));
        // The sent file's gaps come exactly a second apart: nothing lost or added on the way
        // to the file. Only where the JACK server itself skipped cycles (an xrun, seen on a
        // loaded machine) may JACK's clock, and so the tone, have jumped ahead.
        int uneven = 0;
        for (std::size_t k = 1; k < sentGaps.size(); ++k)
            if (std::abs(sentGaps[k] - sentGaps[k - 1] - 48000) >= 48) ++uneven;
        qInfo("end %d: %zu gaps in the sent file, %d spaced otherwise than 1 s; %d JACK xruns",
              i, sentGaps.size(), uneven, tone->xruns());
        if (tone->xruns() == 0) QCOMPARE(uneven, 0);
        std::vector<double> delays = test::gapDelays(sentGaps, receivedGaps);
        for (double& d : delays)
            d /= 48.0;
        const double fileDelay = test::median(delays);
        const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
        // Against what the link reported at the same point of the recording: the files line
        // up as the link played. The report is a smoothed figure once a second, so it is
        // compared where the delay held still (reports within 2 s of the gap and the
        // neighbouring gaps agreeing to 4 ms); a JACK server running late (xruns) can keep it
        // moving all along.
        const QList<QPair<double, double>> reports = reportedDelays(logs[i]);
        QVERIFY2(reports.size() >= 20, qPrintable(logs[i]));
        std::vector<double> differences;
        for (std::size_t k = 1; k + 1 < receivedGaps.size(); ++k) {
            const double at = receivedGaps[k] / 48000.0;
            double lowest = 1e9, highest = -1e9;
            for (const auto& [recorded, delay] : reports) {
                if (std::abs(recorded - at) > 2.0) continue;
                lowest = std::min(lowest, delay);
                highest = std::max(highest, delay);
            }
            const bool steady = highest >= lowest && highest - lowest <= 4.0 &&
                                std::abs(delays[k - 1] - delays[k]) <= 4.0 &&
                                std::abs(delays[k + 1] - delays[k]) <= 4.0;
            if (steady) differences.push_back(delays[k] - (lowest + highest) / 2);
        }
        const double offset = test::median(differences);
        qInfo("end %d: peer's audio %.1f ms behind in the files (%.1f..%.1f over %zu gaps); "
              "files minus the report where steady: %.1f ms (median of %zu)", i, fileDelay, *lo,
              *hi, delays.size(), offset, differences.size());
        // The files run 2.5..4.5 ms behind the report: the peer's packets take that long from
        // its capture to our buffer, which the report does not count. Once in 28 ends
        // the files stood exactly one block (20 ms) lower at the same report, more than the
        // report can be off (the packets' part in it is never over a block, nor negative):
        // how the two files lined up, so that one block is allowed.
        if (differences.size() >= 5)
            QVERIFY2(std::abs(offset) <= 20.0, qPrintable(QString::number(offset)));
        else
            QVERIFY2(tone->xruns() > 0, "the link's delay never held still on a JACK server on time");
    }
}

void HeadlessTest::fullDiskStopsTheRecordingNotTheLink() {
    if (!jackPresent()) {
        if (jackRequired()) QFAIL("VN_REQUIRE_JACK=1 but no JACK server is named");
        QSKIP("no JACK server (the test script starts one)");
    }
    // A real full filesystem: a 2 MB tmpfs holds about 5 s of both files.
    QTemporaryDir mountPoint;
    QProcess mount;
    mount.start(QStringLiteral("mount"),
                {"-t", "tmpfs", "-o", "size=2m", "tmpfs", mountPoint.path()});
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0)
        QSKIP("cannot mount a tiny filesystem here (needs root); the console's recording test "
              "covers a full disk through the writer's ENOSPC seam");
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {"-l", mountPoint.path()});
    });

    test::RelayProcess relay;
    const QString relayArg = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    QProcess ends[2];
    QString logs[2];
    const char* roles[2] = {"studio", "remoto"};
    const auto cleanup = qScopeGuard([&] {
        for (auto& p : ends) {
            p.kill();
            p.waitForFinished(5000);
        }
    });
    for (int i = 0; i < 2; ++i) {
        QStringList args{"--relay", relayArg, "--room", "HF1", "--role", roles[i],
                         "--report-every", "1"};
        if (i == 0) args << "--record" << mountPoint.filePath("rec");
        startEnd(ends[i], args);
        QVERIFY2(ends[i].waitForStarted(5000), qPrintable(ends[i].errorString()));
    }
    const auto readLogs = [&] {
        for (int i = 0; i < 2; ++i)
            logs[i] += QString::fromUtf8(ends[i].readAllStandardOutput());
    };
    const QString stopped = QStringLiteral("recording: ⚠ Registrazione fermata: disco pieno");
    QTRY_VERIFY2_WITH_TIMEOUT((readLogs(), logs[0].contains(stopped)),
                              qPrintable(logs[0] + ends[0].readAllStandardError()), 60000);
    QVERIFY2(logs[0].contains("link: peer connected"), qPrintable(logs[0]));

    // The link goes on: five more reports with the peer's audio buffered, and no change of
    // the link's state after the recording stopped.
    const qsizetype at = logs[0].indexOf(stopped);
    QTRY_VERIFY2_WITH_TIMEOUT((readLogs(), bufferFrames(logs[0].mid(at)).size() >= 5),
                              qPrintable(logs[0]), 30000);
    const QList<int> after = bufferFrames(logs[0].mid(at));
    QVERIFY2(std::all_of(after.begin(), after.end(), [](int f) { return f > 0; }),
             qPrintable(logs[0].mid(at)));
    QVERIFY2(!logs[0].mid(at).contains("link: "), qPrintable(logs[0].mid(at)));
    // The report stops counting the recording once it stopped.
    QVERIFY2(!logs[0].mid(logs[0].indexOf('\n', at)).contains(", recording "), qPrintable(logs[0].mid(at)));

    for (auto& p : ends)
        p.terminate();
    for (auto& p : ends)
        QVERIFY(p.waitForFinished(10000));
    readLogs();
    QCOMPARE(ends[0].exitCode(), 0);

    // What was written before the disk filled is kept and opens.
    const QStringList files =
        QDir(mountPoint.filePath("rec")).entryList({"HF1_*.wav"}, QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 2);
    for (const QString& f : files) {
        const double s = probedSeconds(mountPoint.filePath("rec/" + f));
        qInfo("%s: %.2f s kept", qPrintable(f), s);
        QVERIFY2(s >= 3.0, qPrintable(QStringLiteral("%1: %2 s").arg(f).arg(s)));
    }
}

}  // namespace vn

QTEST_GUILESS_MAIN(vn::HeadlessTest)
#include "headless_qttest.moc"
