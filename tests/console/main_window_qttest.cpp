// The main window as it stands after construction: every field at its start value, the
// device lists from the audio library, and resizing in width only.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <stdexcept>

#include "console/strings.h"
#include "console/theme.h"
#include "console/vu_meter.h"
#include "link/protocol.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// Device lists as a test wants them; streams are never opened here.
class ListedBackend : public AudioBackend {
  public:
    // Handed out as they stand, in this order. A DeviceInfo row reads number, name, host API
    // number, inputs, outputs.
    std::vector<DeviceInfo> devs;
    std::vector<HostApiInfo> apis;
    // Separate switches, because a failed host API query costs only the tags while a failed device
    // query costs the whole list.
    bool apis_fail = false;
    bool devices_fail = false;
    // Empty means the system names no default. A number is passed on unchecked, so a row can name
    // a device that isn't in the list.
    std::optional<int> def_in, def_out;

    // Both open calls throw, so a test that came to start audio on this backend would get a device
    // error instead of a stream.
    std::unique_ptr<AudioStream> open_input(std::optional<int>, InputCallback) override {
        throw DeviceError("not a real device");
    }
    std::unique_ptr<AudioStream> open_output(std::optional<int>, OutputCallback) override {
        throw DeviceError("not a real device");
    }
    std::vector<DeviceInfo> devices() override {
        if (devices_fail) throw std::runtime_error("no audio library");
        return devs;
    }
    std::vector<HostApiInfo> host_apis() override {
        if (apis_fail) throw std::runtime_error("host API query failed");
        return apis;
    }
    std::optional<int> default_input() override { return def_in; }
    std::optional<int> default_output() override { return def_out; }
};

// Texts in box order, so comparing two lists checks the sequence as well as the content.
QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// The meter shows nothing but its empty scale: no bar, no marker, no readout.
bool meter_empty(const VUMeter& m) {
    for (const CanvasItem& it : m.items()) {
        // A readout is recognised by its text ending in "dB"; the other texts count as part of the
        // scale.
        if (it.kind == CanvasItem::Kind::Text && it.text.endsWith(QStringLiteral("dB")))
            return false;
        // A two-point rectangle whose first corner lies below y = 0 counts as a bar or marker. One
        // that starts at the top edge is let through as background.
        if (it.kind == CanvasItem::Kind::Rect && it.points.size() == 2 && it.points[0].y() > 0)
            return false;
    }
    // A meter with no items at all has not even drawn its scale, so it doesn't pass as empty.
    return !m.items().empty();
}

}  // namespace

// Each test, and each row of device_lists, builds its own window, so no choice or size carries
// over. Only device_lists uses the listed backend; the others run on the fixture's Console.
class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void start_values();
    void device_lists_data();
    void device_lists();
    void refresh_keeps_the_choice();
    void resizable_in_width_only();
};

// The window has to be shown first: isVisible on the mode panels further down is true only when
// their parents are visible too.
void MainWindowTest::start_values() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QCOMPARE(w.windowTitle(), QStringLiteral("Velmora Nuvessa"));
    QCOMPARE(w.headerPanel()->languageButton()->text(), QStringLiteral("EN"));
    QCOMPARE(w.statusPanel()->statusText(), t("status_ready"));
    QCOMPARE(w.statusPanel()->led()->text(), QStringLiteral("●"));
    QVERIFY(shows_colour(w.statusPanel()->led(), QColor(C::muted)));
    QCOMPARE(w.statusPanel()->mainButton()->text(), t("btn_connect"));
    QVERIFY(shows_colour(w.statusPanel()->mainButton(), QColor(C::btn_on)));
    QCOMPARE(w.connectionPanel()->relayPortEdit()->text(), QStringLiteral("7400"));
    QCOMPARE(w.connectionPanel()->roomEdit()->text(), QStringLiteral("RADIO1"));
    QVERIFY(!w.connectionPanel()->relayAddressEdit()->text().trimmed().isEmpty());
    // The button group's ids are the role constants themselves, so the checked id can be compared
    // with one directly.
    QCOMPARE(w.connectionPanel()->roleGroup()->checkedId(), int(ROLE_REMOTO));
    QCOMPARE(w.settingsPanel()->bitrateBox()->currentText(), QStringLiteral("128"));
    QCOMPARE(items(w.settingsPanel()->bitrateBox()),
             QStringList({"64", "96", "128", "192", "256", "320"}));
    QCOMPARE(w.settingsPanel()->jitterBox()->currentText(), QStringLiteral("80"));
    QCOMPARE(items(w.settingsPanel()->jitterBox()),
             QStringList({"40", "60", "80", "100", "120", "160"}));
    // Which note is right depends on whether the build has Opus, so the test follows the same
    // constant.
    QCOMPARE(w.settingsPanel()->codecNote()->text(), HAS_OPUS ? t("codec_ok") : t("codec_fail"));

    QCOMPARE(w.transmissionPanel()->monitorButton()->text(), t("btn_monitor"));
    QVERIFY(w.transmissionPanel()->monitorButton()->isEnabled());
    QCOMPARE(w.transmissionPanel()->monitorHint()->text(), t("mon_hint"));
    QVERIFY(w.receptionPanel()->receiveBox()->isChecked());
    QCOMPARE(w.receptionPanel()->receiveHint()->text(), t("recv_bidir"));
    QCOMPARE(w.receptionPanel()->bufferLabel()->text(), t("buf_empty"));
    QCOMPARE(w.transmissionPanel()->meter().width(), 490);
    QCOMPARE(w.receptionPanel()->meter().width(), 490);
    QVERIFY(meter_empty(w.transmissionPanel()->meter()));
    QVERIFY(meter_empty(w.receptionPanel()->meter()));
    // Entries read "number: name", and the number is the device's own rather than its place in the
    // box: the first output chosen here is number 2.
    QCOMPARE(w.transmissionPanel()->deviceBox()->currentText(),
             QStringLiteral("0: Stepped Microphone"));
    QCOMPARE(w.receptionPanel()->deviceBox()->currentText(), QStringLiteral("2: Stepped Speakers"));

    // Streaming output: Mode A with its hint, port 7500, server off.
    QCOMPARE(w.streamPanel()->modeGroup()->checkedId(), 0);
    QVERIFY(w.streamPanel()->modeAPanel()->isVisible());
    QVERIFY(!w.streamPanel()->modeBPanel()->isVisible());
    QCOMPARE(w.streamPanel()->streamPortEdit()->text(), QStringLiteral("7500"));
    // The address has to agree with the port field checked just above.
    QCOMPARE(w.streamPanel()->streamUrlLabel()->text(),
             QStringLiteral("http://127.0.0.1:7500/live"));
    QCOMPARE(w.streamPanel()->statusLabel()->text(), t("stream_off"));
    // The listening URL comes with the relay's answer; until then its hint.
    QCOMPARE(w.streamPanel()->relayUrlLabel()->text(), t("relay_url_hint"));
    QVERIFY(!w.connectionPanel()->tls());
    QCOMPARE(w.connectionPanel()->relayPortEdit()->text(), QStringLiteral("7400"));

    // Building and showing the window must leave the audio alone: no link, no meter timer, no
    // monitoring and no stream open on the backend.
    QVERIFY(!w.controller().isActive());
    QVERIFY(!w.controller().meterTimerActive());
    QVERIFY(!w.controller().engine().running.load());
    QVERIFY(!w.controller().engine().monitoring.load());
    QCOMPARE(c.backend->open_streams(), 0);
}

// The rows hold t("no_device") already translated, at the time the table is built. They match the
// window only while LANG stays the same until the row runs.
void MainWindowTest::device_lists_data() {
    QTest::addColumn<std::vector<DeviceInfo>>("devs");
    QTest::addColumn<std::vector<HostApiInfo>>("apis");
    QTest::addColumn<bool>("apis_fail");
    QTest::addColumn<bool>("devices_fail");
    QTest::addColumn<std::optional<int>>("def_in");
    QTest::addColumn<std::optional<int>>("def_out");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QString>("in_pick");
    QTest::addColumn<QString>("out_pick");

    // Two of the names contain "asio" in different case and with other words around it, so the tag
    // can't depend on an exact match.
    const std::vector<HostApiInfo> apis{{0, "MME"}, {1, "ASIO"}, {2, "Steinberg asio 2"}};
    // Device 3 names host API 7, which isn't in the list, and must appear without a tag instead of
    // failing. Device 1 has inputs and outputs and is tagged in both boxes; device 0 has no
    // outputs and is missing from the second.
    QTest::newRow("asio tag by host API name, any case")
        << std::vector<DeviceInfo>{{0, "Mic", 0, 2, 0},
                                   {1, "Card", 1, 2, 2},
                                   {2, "Interface", 2, 0, 8},
                                   {3, "Odd API", 7, 1, 0}}
        << apis << false << false << std::optional<int>(0) << std::optional<int>(2)
        << QStringList{"0: Mic", "1: Card [ASIO]", "3: Odd API"}
        << QStringList{"1: Card [ASIO]", "2: Interface [ASIO]"} << "0: Mic"
        << "2: Interface [ASIO]";
    // Both devices sit on host API 1, which is ASIO, so they would carry the tag if the query had
    // worked.
    QTest::newRow("host API query fails: no tags, lists filled")
        << std::vector<DeviceInfo>{{0, "Mic", 1, 2, 0}, {1, "Out", 1, 0, 2}} << apis << true
        << false << std::optional<int>(0) << std::optional<int>(1) << QStringList{"0: Mic"}
        << QStringList{"1: Out"} << "0: Mic"
        << "1: Out";
    // Default 4 is the second entry among the inputs but the first among the outputs, so the
    // choice must go by device number and not by position.
    QTest::newRow("device with inputs and outputs is in both lists")
        << std::vector<DeviceInfo>{{2, "Mic", 0, 1, 0}, {4, "Duplex", 0, 2, 2}, {5, "Spk", 0, 0, 2}}
        << apis << false << false << std::optional<int>(4) << std::optional<int>(4)
        << QStringList{"2: Mic", "4: Duplex"} << QStringList{"4: Duplex", "5: Spk"} << "4: Duplex"
        << "4: Duplex";
    // Device 11 comes first in the list and its label also begins with "1", so a search by bare
    // prefix would stop at the wrong entry.
    QTest::newRow("default 1 picks device 1, never device 11")
        << std::vector<DeviceInfo>{{11, "Eleven", 0, 2, 2}, {1, "One", 0, 2, 2}} << apis << false
        << false << std::optional<int>(1) << std::optional<int>(1)
        << QStringList{"11: Eleven", "1: One"} << QStringList{"11: Eleven", "1: One"} << "1: One"
        << "1: One";
    // Covers two ways of having no usable default: no input default at all, and output default 9,
    // which no device has. Both fall back to the first entry, "3: A".
    QTest::newRow("no default device: first entry")
        << std::vector<DeviceInfo>{{3, "A", 0, 2, 2}, {6, "B", 0, 2, 2}} << apis << false << false
        << std::optional<int>() << std::optional<int>(9) << QStringList{"3: A", "6: B"}
        << QStringList{"3: A", "6: B"} << "3: A"
        << "3: A";
    // An empty list says so in the box; that entry is no device.
    QTest::newRow("no input device: the input box says so")
        << std::vector<DeviceInfo>{{0, "Spk", 0, 0, 2}} << apis << false << false
        << std::optional<int>() << std::optional<int>(0) << QStringList{t("no_device")}
        << QStringList{"0: Spk"} << t("no_device") << "0: Spk";
    // The device is there but the query throws, so the window must still come up. Default 0 then
    // refers to nothing and must not be picked.
    QTest::newRow("device list fails: both boxes say so")
        << std::vector<DeviceInfo>{{0, "Mic", 0, 2, 2}} << apis << false << true
        << std::optional<int>(0) << std::optional<int>(0) << QStringList{t("no_device")}
        << QStringList{t("no_device")} << t("no_device") << t("no_device");
}

void MainWindowTest::device_lists() {
    QFETCH(std::vector<DeviceInfo>, devs);
    QFETCH(std::vector<HostApiInfo>, apis);
    QFETCH(bool, apis_fail);
    QFETCH(bool, devices_fail);
    QFETCH(std::optional<int>, def_in);
    QFETCH(std::optional<int>, def_out);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, outputs);
    QFETCH(QString, in_pick);
    QFETCH(QString, out_pick);

    // The backend is filled before the window is built, because the boxes are checked straight
    // after construction with no refresh in between.
    auto backend = std::make_shared<ListedBackend>();
    backend->devs = devs;
    backend->apis = apis;
    backend->apis_fail = apis_fail;
    backend->devices_fail = devices_fail;
    backend->def_in = def_in;
    backend->def_out = def_out;
    // Never shown: the texts in the boxes can be read without it.
    VelmoraNuvessa w(backend);

    QCOMPARE(items(w.transmissionPanel()->deviceBox()), inputs);
    QCOMPARE(items(w.receptionPanel()->deviceBox()), outputs);
    QCOMPARE(w.transmissionPanel()->deviceBox()->currentText(), in_pick);
    QCOMPARE(w.receptionPanel()->deviceBox()->currentText(), out_pick);
    // The index a start gets: the number before the colon, or none for an empty box.
    const auto index_of = [](const QString& label) -> std::optional<int> {
        // The placeholder is an ordinary entry in the box, so it has to be told from a device by
        // its text.
        if (label.isEmpty() || label == t("no_device")) return std::nullopt;
        // "11: Eleven" gives 11. Only the part before the first colon is read, so a colon within a
        // device name does no harm.
        return label.section(QLatin1Char(':'), 0, 0).toInt();
    };
    // For "2: Interface [ASIO]", the second of two outputs, the answer must be 2, the device's
    // number, and not its position 1.
    QCOMPARE(ui::deviceIndex(w.transmissionPanel()->deviceBox()), index_of(in_pick));
    QCOMPARE(ui::deviceIndex(w.receptionPanel()->deviceBox()), index_of(out_pick));
}

void MainWindowTest::refresh_keeps_the_choice() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    // Moves both boxes to their second entry. The checks that follow pin down which devices those
    // are, so a change in the fixture's lists fails here and isn't mistaken for a refresh fault.
    w.transmissionPanel()->deviceBox()->setCurrentIndex(1);
    w.receptionPanel()->deviceBox()->setCurrentIndex(1);
    QCOMPARE(ui::deviceIndex(w.transmissionPanel()->deviceBox()),
             std::optional<int>(SteppedAudioBackend::LINE_IN));
    QCOMPARE(ui::deviceIndex(w.receptionPanel()->deviceBox()),
             std::optional<int>(SteppedAudioBackend::CABLE));
    // A refresh (looking for a device just plugged in) keeps what the operator chose.
    w.transmissionPanel()->refreshButton()->click();
    // One click on the transmission panel's button is followed by checks on both boxes: the output
    // choice must survive as well.
    QCOMPARE(ui::deviceIndex(w.transmissionPanel()->deviceBox()),
             std::optional<int>(SteppedAudioBackend::LINE_IN));
    QCOMPARE(ui::deviceIndex(w.receptionPanel()->deviceBox()),
             std::optional<int>(SteppedAudioBackend::CABLE));
    // Still two entries each: a refresh replaces the lists and doesn't append to them.
    QCOMPARE(w.transmissionPanel()->deviceBox()->count(), 2);
    QCOMPARE(w.receptionPanel()->deviceBox()->count(), 2);
}

void MainWindowTest::resizable_in_width_only() {
    Console c;
    VelmoraNuvessa& w = *c.win;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Measured only after the window is exposed, when the layout has given the widgets their real
    // sizes.
    const QSize start = w.size();
    // Mapped into window coordinates, since the field's own x is relative to its parent and would
    // not show a shift of the whole column.
    const int ip_x = w.connectionPanel()->relayAddressEdit()->mapTo(&w, QPoint(0, 0)).x();
    const int combo_w = w.transmissionPanel()->deviceBox()->width();
    const int right_col_w = w.transmissionPanel()->meter().canvas()->parentWidget()->width();

    // Asks for 200 more in both directions. Only the width may follow; the height must come out as
    // it was.
    w.resize(start.width() + 200, start.height() + 200);
    QTRY_COMPARE(w.width(), start.width() + 200);
    QCOMPARE(w.height(), start.height());
    // All added width goes to the right column; meters and device boxes keep their size.
    QCOMPARE(w.connectionPanel()->relayAddressEdit()->mapTo(&w, QPoint(0, 0)).x(), ip_x);
    // The column takes exactly the 200 added, which together with the unmoved address field shows
    // that the left side got none of it.
    QCOMPARE(w.transmissionPanel()->meter().canvas()->parentWidget()->width(), right_col_w + 200);
    QCOMPARE(w.transmissionPanel()->meter().canvas()->width(), 490);
    QCOMPARE(w.receptionPanel()->meter().canvas()->width(), 490);
    QCOMPARE(w.transmissionPanel()->deviceBox()->width(), combo_w);

    // Switching to Mode B shows a taller sub-panel: the height still follows the content
    // and stays fixed.
    w.streamPanel()->modeGroup()->button(1)->click();
    QVERIFY(w.streamPanel()->modeBPanel()->isVisible());
    QVERIFY(!w.streamPanel()->modeAPanel()->isVisible());
    // Waits, because the new height is applied when the layout events are handled and not within
    // the click.
    QTRY_COMPARE(w.height(), w.sizeHint().height());
    // Equal limits are what holds the height fixed, and they have to move along with the content.
    QCOMPARE(w.minimumHeight(), w.maximumHeight());
    const int modeBHeight = w.height();
    w.resize(w.width(), modeBHeight + 150);
    // Lets pending resize events run first, so that a height that did give way would be seen by
    // the next check.
    QCoreApplication::processEvents();
    QCOMPARE(w.height(), modeBHeight);
    // Going back must also shrink the window: a height that only ever grew with its content would
    // pass everything up to here.
    w.streamPanel()->modeGroup()->button(0)->click();
    QTRY_COMPARE(w.height(), start.height());
}

// Creates the QApplication before the test object, which the windows built in each test depend on.
QTEST_MAIN(MainWindowTest)
#include "main_window_qttest.moc"
