// The command line: what each form asks for, what is refused and why, and the choice of a
// device by part of its name.
#include <QtTest>
#include <variant>

#include "console/command_line.h"

namespace vn {

// Feeds argument lists to parseCommandLine and device names to findDevice, and checks what comes
// back. Both return a std::variant holding either the result or a QString with the error, so the
// tests look at which one it is before reading it. Accepted lists are compared field by field,
// refused ones by a fragment of the message. A _data slot fills a table and the slot of the same
// name runs once per row, fetching columns by name, so the names must agree in both.
class CommandLineTest : public QObject {
    Q_OBJECT
  private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void tls_data();
    void tls();
    void keepEveryFrame();
    void devices_data();
    void devices();
};

void CommandLineTest::accepted_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("room");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<int>("jitter");
    QTest::addColumn<int>("streamPort");  // 0 = none
    QTest::addColumn<bool>("fixedDelay");
    // The room has spaces and lower case on purpose: the rows built on this list expect AB12, so
    // they also check that the parser trims and upper-cases it.
    const auto base = QStringList{"--no-window", "--room", " ab12 ", "--role", "studio"};
    QTest::newRow("host only") << (base + QStringList{"--relay", "relay.example.org"})
                               << "relay.example.org" << 7400 << "AB12" << 0 << 128 << 80 << 0
                               << false;
    // The --name=value form, with a role in capitals that must still give 1.
    QTest::newRow("host:port, remote")
        << QStringList{"--no-window", "--relay=10.0.0.5:7500", "--room", "x", "--role", "REMOTO"}
        << "10.0.0.5" << 7500 << "X" << 1 << 128 << 80 << 0 << false;
    // The address has colons of its own, so the brackets mark where it ends: [::1]:7401 gives host
    // ::1 and port 7401.
    QTest::newRow("ipv6 with port") << (base + QStringList{"--relay", "[::1]:7401"}) << "::1"
                                    << 7401 << "AB12" << 0 << 128 << 80 << 0 << false;
    QTest::newRow("every option") << (base + QStringList{"--relay", "h", "--bitrate", "320",
                                                         "--jitter", "160", "--stream-port", "7600",
                                                         "--fixed-delay", "--input", "mic"})
                                  << "h" << 7400 << "AB12" << 0 << 320 << 160 << 7600 << true;
    // With no arguments, relay and room may stay empty, whereas --no-window makes them required;
    // the role is then 1.
    QTest::newRow("window") << QStringList{} << "" << 7400 << "" << 1 << 128 << 80 << 0 << false;
    QTest::newRow("window, fixed delay")
        << QStringList{"--fixed-delay"} << "" << 7400 << "" << 1 << 128 << 80 << 0 << true;
}

void CommandLineTest::accepted() {
    QFETCH(QStringList, args);
    const auto parsed = parseCommandLine(args);
    // QFAIL returns from the test, so std::get below runs only when a CommandLine is held; on an
    // error it would throw and hide the message.
    if (const QString* e = std::get_if<QString>(&parsed)) QFAIL(qPrintable(*e));
    const CommandLine& cl = std::get<CommandLine>(parsed);
    QTEST(cl.relayHost, "host");
    QTEST(cl.relayPort, "port");
    QTEST(cl.room, "room");
    QTEST(cl.role, "role");
    QTEST(cl.bitrate, "bitrate");
    QTEST(cl.jitterMs, "jitter");
    QTEST(cl.streamPort.value_or(0), "streamPort");
    QTEST(cl.fixedDelay, "fixedDelay");
}

// Off unless asked; a link option, so only without a window.
void CommandLineTest::keepEveryFrame() {
    const auto base = QStringList{"--no-window", "--relay", "h", "--room", "r", "--role", "studio"};
    const auto off = parseCommandLine(base);
    QVERIFY(std::holds_alternative<CommandLine>(off));
    QVERIFY(!std::get<CommandLine>(off).keepEveryFrame);
    const auto on = parseCommandLine(base + QStringList{"--keep-every-frame"});
    if (const QString* e = std::get_if<QString>(&on)) QFAIL(qPrintable(*e));
    QVERIFY(std::get<CommandLine>(on).keepEveryFrame);
    const auto windowed = parseCommandLine({"--keep-every-frame"});
    QVERIFY(std::holds_alternative<QString>(windowed));
    QVERIFY(std::get<QString>(windowed).contains(QStringLiteral("need --no-window")));
    const auto valued = parseCommandLine(base + QStringList{"--keep-every-frame=yes"});
    QVERIFY(std::holds_alternative<QString>(valued));
    QVERIFY(commandLineUsage(QStringLiteral("p")).contains(QStringLiteral("--keep-every-frame")));
}

void CommandLineTest::refused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    // Complete except for --no-window, so the first row fails for that reason alone; rows that
    // need a valid rest add the flag themselves.
    const auto ok = QStringList{"--relay", "h", "--room", "r", "--role", "studio"};
    QTest::newRow("link options without --no-window") << ok << "need --no-window";
    QTest::newRow("no relay") << QStringList{"--no-window", "--room", "r", "--role", "studio"}
                              << "--relay";
    QTest::newRow("no room") << QStringList{"--no-window", "--relay", "h", "--role", "studio"}
                             << "--room";
    QTest::newRow("no role") << QStringList{"--no-window", "--relay", "h", "--room", "r"}
                             << "--role";
    QTest::newRow("bad role") << QStringList{"--no-window", "--relay", "h",       "--room",
                                             "r",           "--role",  "producer"}
                              << "studio or remoto";
    // mid(0, 2) keeps only --relay h, so the role is missing too and the room's error must come
    // first. Upper-casing turns ß into SS, so a check made after that would see plain ASCII and
    // let the room through.
    QTest::newRow("non-ASCII room")
        << (QStringList{"--no-window", "--room", "straße"} + ok.mid(0, 2)) << "ASCII";
    // Room and role are missing in the port rows, so the bad port has to be reported ahead of
    // them. Ports end at 65535, hence 65536 below.
    QTest::newRow("port 0") << QStringList{"--no-window", "--relay", "h:0"} << "invalid port";
    QTest::newRow("port too big") << QStringList{"--no-window", "--relay", "h:65536"}
                                  << "invalid port";
    QTest::newRow("port not a number")
        << QStringList{"--no-window", "--relay", "h:7x"} << "invalid port";
    QTest::newRow("empty host") << QStringList{"--no-window", "--relay", ":7400"} << "no host";
    QTest::newRow("bitrate outside the list") << QStringList{"--bitrate", "100"} << "64, 96";
    // -40 must be read as the option's value although it starts with a dash; it is then refused
    // because the list holds 40, not -40.
    QTest::newRow("jitter outside the list") << QStringList{"--jitter", "-40"} << "40, 60";
    QTest::newRow("missing value") << QStringList{"--no-window", "--relay"} << "needs a value";
    QTest::newRow("value on a flag") << QStringList{"--no-window=yes"} << "takes no value";
    QTest::newRow("unknown") << QStringList{"--colour"} << "unknown argument --colour";
    QTest::newRow("tls without --no-window") << QStringList{"--tls"} << "need --no-window";
    QTest::newRow("value on --tls") << (QStringList{"--no-window", "--tls=yes"} + ok)
                                    << "takes no value";
    // --ca comes last, so nothing follows that could be taken as its value. In the next row --ca=
    // does carry a value, an empty one, and gets a different message.
    QTest::newRow("--ca without a file") << (ok + QStringList{"--no-window", "--ca"})
                                         << "needs a value";
    QTest::newRow("--ca empty") << (ok + QStringList{"--no-window", "--ca="}) << "needs a file";
}

void CommandLineTest::tls_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("ca");
    QTest::newRow("plain") << QStringList{"--relay", "h"} << false << 7400 << "";
    QTest::newRow("tls takes the TLS port") << QStringList{"--relay", "h", "--tls"} << true << 7443
                                            << "";
    // 7400 is also the default without TLS, so the parser must know that the port was given and
    // not just compare it with that default; otherwise this row would end at 7443.
    QTest::newRow("tls keeps a given port")
        << QStringList{"--tls", "--relay", "h:7400"} << true << 7400 << "";
    // No --tls here: naming a CA file turns TLS on and moves the default port as well.
    QTest::newRow("a CA file means TLS")
        << QStringList{"--relay", "h", "--ca", "/etc/station/ca.pem"} << true << 7443
        << "/etc/station/ca.pem";
    QTest::newRow("CA file and port") << QStringList{"--ca=ca.pem", "--relay", "h:9443", "--tls"}
                                      << true << 9443 << "ca.pem";
}

void CommandLineTest::tls() {
    QFETCH(QStringList, extra);
    const auto parsed = parseCommandLine(
        QStringList{"--no-window", "--room", "r", "--role", "studio"} + extra);
    if (const QString* e = std::get_if<QString>(&parsed)) QFAIL(qPrintable(*e));
    const CommandLine& cl = std::get<CommandLine>(parsed);
    QTEST(cl.tls, "tls");
    QTEST(cl.relayPort, "port");
    QTEST(cl.caFile, "ca");
}

void CommandLineTest::refused() {
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const auto parsed = parseCommandLine(args);
    const QString* e = std::get_if<QString>(&parsed);
    QVERIFY2(e != nullptr, "accepted");
    QVERIFY2(e->contains(says), qPrintable(*e));
}

void CommandLineTest::devices_data() {
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("input");
    QTest::addColumn<int>("index");     // -1: refused
    QTest::addColumn<QString>("says");  // refused: text in the error
    QTest::newRow("part of a name") << "usb" << true << 2 << "";
    // Loopback is numbered 3 but stands fifth in the list, so this row fails if findDevice returns
    // a position instead of the device's number.
    QTest::newRow("any case") << "LOOPBACK" << false << 3 << "";
    QTest::newRow("exact name beats partial ones") << "Line" << true << 1 << "";
    QTest::newRow("output-only device is not an input")
        << "Speakers" << true << -1 << "no input device matches";
    QTest::newRow("several match") << "(" << true << -1 << "several input devices";
    QTest::newRow("nothing matches") << "zzz" << false << -1 << "3: Loopback";
}

void CommandLineTest::devices() {
    QFETCH(QString, part);
    QFETCH(bool, input);
    QFETCH(int, index);
    QFETCH(QString, says);
    // The first number is what findDevice returns, and the last two tell inputs from outputs:
    // Speakers has 0 and 2, so it is output only. Device 4 stands before 3 so that number and
    // position differ.
    const std::vector<DeviceInfo> devices = {
        {0, "Speakers", 0, 0, 2},       {1, "Line", 0, 2, 0},     {2, "USB Mic (Line 2)", 0, 2, 0},
        {4, "Line In (rear)", 0, 2, 0}, {3, "Loopback", 0, 2, 2},
    };
    const auto found = findDevice(devices, part, input);
    if (index >= 0) {
        if (const QString* e = std::get_if<QString>(&found)) QFAIL(qPrintable(*e));
        QCOMPARE(std::get<int>(found), index);
    } else {
        const QString* e = std::get_if<QString>(&found);
        QVERIFY2(e != nullptr, "a device was chosen");
        QVERIFY2(e->contains(says), qPrintable(*e));
    }
}

}  // namespace vn

QTEST_GUILESS_MAIN(vn::CommandLineTest)
#include "command_line_qttest.moc"
