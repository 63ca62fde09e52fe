// What the console remembers between runs, and the rough edges an operator meets on air:
// a long status line, a machine without audio devices, the Mode A hint, the meter's scale.
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include "console/settings_store.h"
#include "console/strings.h"
#include "console/vu_meter.h"
#include "link/protocol.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// The stepped devices, listed under other indices (a device re-plugged), or none at all.
class ListedBackend : public SteppedAudioBackend {
  public:
    explicit ListedBackend(std::vector<DeviceInfo> list) : list_(std::move(list)) {}
    // Returns a fresh copy on each call, so the list stays as it was built and a refresh in the
    // window sees the same devices again.
    std::vector<DeviceInfo> devices() override { return list_; }

  private:
    std::vector<DeviceInfo> list_;
};

// Windows given the same nick path share one settings file, because settingsPath() derives its
// place from that path. That is how a test plays two runs of the program. Without dialogs the
// window keeps its own error handler; with it, errors are collected in the vector, which must
// outlive the window because the handler holds only a pointer to it.
std::unique_ptr<VelmoraNuvessa> window(std::shared_ptr<AudioBackend> backend, const QString& nick,
                                       std::vector<Dialog>* dialogs = nullptr) {
    auto w = std::make_unique<VelmoraNuvessa>(std::move(backend), nick);
    if (dialogs)
        w->setErrorDialogHandler([dialogs](const QString& title, const QString& text) {
            dialogs->push_back({title, text});
        });
    return w;
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT
  private slots:
    // LANG is a global, and several tests leave it in English. Qt Test calls cleanup() after each
    // test function and each data row, even a failed one, so the next window starts from Italian.
    void cleanup() { LANG = QStringLiteral("it"); }
    void remembered_across_runs();
    void device_found_by_name_after_replug();
    void values_that_no_longer_fit_data();
    void values_that_no_longer_fit();
    void garbage_file_gives_defaults();
    void long_status_elides_and_never_widens();
    void no_audio_device();
    void mode_a_hint_follows_language();
    void meter_scale_labels_stay_inside();
};

void SettingsTest::remembered_across_runs() {
    // Declared before the windows, so the directory is removed only after they are destroyed.
    QTemporaryDir home;
    const QString nick = home.filePath(QStringLiteral("Velmora/.vq_nick"));
    auto backend = std::make_shared<SteppedAudioBackend>();
    // Kept outside the block because the second window is measured against the width of the first.
    int firstWidth = 0;
    {
        auto w = window(backend, nick);
        // The first start shows today's defaults.
        QCOMPARE(w->connectionPanel()->relayPort(), QStringLiteral("7400"));
        QCOMPARE(w->connectionPanel()->room(), QStringLiteral("RADIO1"));
        QCOMPARE(w->connectionPanel()->role(), int(ROLE_REMOTO));
        QVERIFY(!w->settingsPanel()->keepEveryFrame());
        QCOMPARE(LANG, QStringLiteral("it"));
        firstWidth = w->width();

        // Port, room, role, the frame choice and the language all move away from the defaults
        // checked above. A restored value therefore can't be mistaken for a default one.
        w->connectionPanel()->relayAddressEdit()->setText(QStringLiteral("relay.example.org"));
        w->connectionPanel()->relayPortEdit()->setText(QStringLiteral("7411"));
        w->connectionPanel()->roomEdit()->setText(QStringLiteral("NEWS7"));
        w->connectionPanel()->setRole(ROLE_STUDIO);
        w->settingsPanel()->setBitrate(QStringLiteral("192"));
        w->settingsPanel()->setJitter(QStringLiteral("120"));
        w->settingsPanel()->setKeepEveryFrame(true);
        w->streamPanel()->setMode(1);
        w->streamPanel()->setStreamPort(QStringLiteral("7602"));
        // A box position is not a device index: each box lists only the devices of its own
        // direction, counted from 0. Position 1 is device 1 among the inputs but device 3 among
        // the outputs.
        w->transmissionPanel()->deviceBox()->setCurrentIndex(1);
        w->receptionPanel()->deviceBox()->setCurrentIndex(1);
        // Switching after the edits makes them survive the change of language before they are
        // saved. The panels are asked for again through the window afterwards, not held in
        // pointers across the switch.
        w->changeLanguage();
        w->show();
        w->resize(firstWidth + 140, w->height());
        // The window system may apply a resize late, so the width has to settle before close()
        // saves it.
        QTRY_COMPARE(w->width(), firstWidth + 140);
        // Closing is what writes the settings; the next window with this nick path reads them.
        w->close();
    }
    LANG = QStringLiteral("it");  // a new process starts in Italian

    auto w = window(backend, nick);
    // LANG was put back to Italian just above, so only the new window's restore can have made it
    // English.
    QCOMPARE(LANG, QStringLiteral("en"));
    QCOMPARE(w->connectionPanel()->relayAddress(), QStringLiteral("relay.example.org"));
    QCOMPARE(w->connectionPanel()->relayPort(), QStringLiteral("7411"));
    QCOMPARE(w->connectionPanel()->room(), QStringLiteral("NEWS7"));
    QCOMPARE(w->connectionPanel()->role(), int(ROLE_STUDIO));
    // This window is not shown yet, so isVisible() would be false for both faces. isVisibleTo()
    // tells whether the face would appear once its panel does.
    QCOMPARE(w->onAirPanel()->studioFace()->isVisibleTo(w->onAirPanel()), true);
    QCOMPARE(w->settingsPanel()->bitrate(), QStringLiteral("192"));
    QCOMPARE(w->settingsPanel()->jitter(), QStringLiteral("120"));
    QVERIFY(w->settingsPanel()->keepEveryFrame());  // across the language switch too
    QCOMPARE(w->streamPanel()->mode(), 1);
    QCOMPARE(w->streamPanel()->streamPort(), QStringLiteral("7602"));
    QCOMPARE(ui::deviceName(w->transmissionPanel()->deviceBox()), QStringLiteral("Stepped Line In"));
    QCOMPARE(ui::deviceName(w->receptionPanel()->deviceBox()), QStringLiteral("Stepped Cable"));
    QCOMPARE(w->width(), firstWidth + 140);
    // Nothing starts by itself.
    QVERIFY(!w->controller().isActive());
    QVERIFY(!w->controller().isMonitoring());
}

void SettingsTest::device_found_by_name_after_replug() {
    QTemporaryDir home;
    const QString nick = home.filePath(QStringLiteral("Velmora/.vq_nick"));
    {
        auto w = window(std::make_shared<SteppedAudioBackend>(), nick);
        w->transmissionPanel()->deviceBox()->setCurrentIndex(1);  // 1: Stepped Line In
        w->receptionPanel()->deviceBox()->setCurrentIndex(1);     // 3: Stepped Cable
        QCOMPARE(ui::deviceName(w->receptionPanel()->deviceBox()), QStringLiteral("Stepped Cable"));
        w->close();
    }
    // Plugged in again, the same device comes back under another index.
    auto moved = std::make_shared<ListedBackend>(std::vector<DeviceInfo>{
        {0, "Stepped Microphone", 0, 2, 0},
        {5, "USB Headset", 0, 2, 2},
        {7, "Stepped Line In", 0, 2, 0},
        {8, "Stepped Speakers", 0, 0, 2}});
    auto w = window(moved, nick);
    // The saved name decides, not the old position. Among the inputs now listed, position 1 is the
    // USB Headset, while Stepped Line In sits at position 2 under index 7.
    QCOMPARE(w->transmissionPanel()->deviceBox()->currentText(), QStringLiteral("7: Stepped Line In"));
    QCOMPARE(w->transmissionPanel()->inputDevice(), std::optional<int>(7));
    // The output that is gone leaves the box on the default entry.
    QCOMPARE(w->receptionPanel()->deviceBox()->currentIndex(), 0);

    // A refresh keeps the choice where the device is still listed.
    w->transmissionPanel()->deviceBox()->setCurrentIndex(1);
    // The backend returns the same list again, so the refresh rebuilds the choice from the
    // device's name and must land on the headset, not on the default entry.
    w->refreshDevices();
    QCOMPARE(ui::deviceName(w->transmissionPanel()->deviceBox()), QStringLiteral("USB Headset"));
}

// Each row gives one key of the settings file and a value the window can't use, so a failure names
// the setting concerned.
void SettingsTest::values_that_no_longer_fit_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("port zero") << "relay/port" << "0";
    QTest::newRow("port too big") << "relay/port" << "70000";
    QTest::newRow("port words") << "relay/port" << "seven";
    QTest::newRow("room too long") << "relay/room" << "ABCDEFGHIJ";
    QTest::newRow("room not ascii") << "relay/room" << "RÀDIO";
    QTest::newRow("role unknown") << "relay/role" << "7";
    QTest::newRow("bitrate off the list") << "audio/bitrate" << "100";
    QTest::newRow("jitter off the list") << "audio/jitter" << "1000";
    QTest::newRow("mode unknown") << "stream/mode" << "2";
    QTest::newRow("stream port negative") << "stream/port" << "-5";
    QTest::newRow("language unknown") << "window/language" << "fr";
    QTest::newRow("width absurd") << "window/width" << "99999";
    // A well-formed name that matches none of the stepped devices, as after unplugging.
    QTest::newRow("input gone") << "audio/input" << "Unplugged Mic";
}

void SettingsTest::values_that_no_longer_fit() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QTemporaryDir home;
    const QString nick = home.filePath(QStringLiteral("Velmora/.vq_nick"));
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("Velmora"))));
    {
        // The inner block matters: QSettings writes its pending values to disk when destroyed, and
        // that has to happen before the window reads the file.
        QSettings s(settingsPath(nick), QSettings::IniFormat);
        s.setValue(key, value);
        s.setValue(QStringLiteral("audio/bitrate"), QStringLiteral("256"));  // one that fits
    }
    // This window looks in a new, empty directory, finds nothing stored and so shows the defaults.
    // Comparing with it spares the test from repeating each default as a literal.
    auto fresh = window(std::make_shared<SteppedAudioBackend>(),
                        QTemporaryDir().filePath(QStringLiteral("x/.vq_nick")));
    // Built after the fresh window, so the LANG checked at the end is what loading this file left
    // behind.
    auto w = window(std::make_shared<SteppedAudioBackend>(), nick);
    QCOMPARE(w->connectionPanel()->relayAddress(), fresh->connectionPanel()->relayAddress());
    QCOMPARE(w->connectionPanel()->relayPort(), fresh->connectionPanel()->relayPort());
    QCOMPARE(w->connectionPanel()->room(), fresh->connectionPanel()->room());
    QCOMPARE(w->connectionPanel()->role(), fresh->connectionPanel()->role());
    // 256 differs from the default 128, which shows that the file was really read and that the
    // defaults around it are not those of a file never found.
    QCOMPARE(w->settingsPanel()->bitrate(), QStringLiteral("256"));
    QCOMPARE(w->settingsPanel()->jitter(), fresh->settingsPanel()->jitter());
    QCOMPARE(w->streamPanel()->mode(), fresh->streamPanel()->mode());
    QCOMPARE(w->streamPanel()->streamPort(), fresh->streamPanel()->streamPort());
    QCOMPARE(w->transmissionPanel()->deviceBox()->currentText(),
             fresh->transmissionPanel()->deviceBox()->currentText());
    QCOMPARE(w->width(), fresh->width());
    QCOMPARE(LANG, QStringLiteral("it"));
}

void SettingsTest::garbage_file_gives_defaults() {
    QTemporaryDir home;
    const QString nick = home.filePath(QStringLiteral("Velmora/.vq_nick"));
    // QFile::open() does not create missing directories, so the folder must exist first.
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("Velmora"))));
    QFile f(settingsPath(nick));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray junk;
    // 7919 is odd, so each run of 256 steps gives every byte value once, zero and line breaks
    // included: i = 0 gives 0, i = 1 gives 239, i = 2 gives 222. The 4096 bytes are 16 such runs,
    // the same each time, so a failure can be repeated.
    for (int i = 0; i < 4096; ++i)
        junk.append(static_cast<char>((i * 7919) % 256));
    f.write(junk);
    f.close();

    auto w = window(std::make_shared<SteppedAudioBackend>(), nick);
    QCOMPARE(w->connectionPanel()->relayPort(), QStringLiteral("7400"));
    QCOMPARE(w->connectionPanel()->room(), QStringLiteral("RADIO1"));
    QCOMPARE(w->connectionPanel()->role(), int(ROLE_REMOTO));
    QCOMPARE(w->settingsPanel()->bitrate(), QStringLiteral("128"));
    QCOMPARE(LANG, QStringLiteral("it"));
    // The next close writes a good file over the garbage.
    w->connectionPanel()->roomEdit()->setText(QStringLiteral("SPORT"));
    w->close();
    // Reads the file directly, without a window, so a default filled in by the panels can't hide a
    // failed save.
    QCOMPARE(loadSettings(settingsPath(nick)).room, std::optional<QString>(QStringLiteral("SPORT")));
}

void SettingsTest::long_status_elides_and_never_widens() {
    Console c;
    c.win->show();
    // The layout must have settled before the widths are taken, or a late first layout would look
    // like widening.
    QVERIFY(QTest::qWaitForWindowExposed(c.win.get()));
    const int before = c.win->width();
    const int minBefore = c.win->minimumWidth();
    const QString longText = QStringLiteral(
        "✖ COLLEGAMENTO PERSO  ·  stanza RADIO1  ·  riconnessione, tentativo 1  ·  il relay ha "
        "chiuso la connessione (connessione interrotta dall'altro capo) — e ancora altro testo "
        "per essere certi che non entri mai nella barra di stato della finestra");
    c.win->statusPanel()->showStatus(longText, QStringLiteral("#ff0000"));
    QCoreApplication::processEvents();
    // The checks below expect that nothing happens. A retrying compare would pass at once, so the
    // test waits first to give a late resize time to arrive.
    QTest::qWait(50);
    QCOMPARE(c.win->width(), before);
    QCOMPARE(c.win->minimumWidth(), minBefore);
    QCOMPARE(c.win->statusPanel()->statusText(), longText);
    QCOMPARE(c.win->statusPanel()->statusLabel()->toolTip(), longText);
    const QString shown = c.win->statusPanel()->statusLabel()->text();
    // U+2026 is the ellipsis that ends a shortened text. Without it, what is shown must be an
    // exact beginning of the full text, so the cut is at the right-hand end.
    QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
    QVERIFY(longText.startsWith(shown.chopped(1)));

    // A short text shows whole.
    c.win->statusPanel()->showStatus(t("status_ready"), QStringLiteral("#888888"));
    QCOMPARE(c.win->statusPanel()->statusLabel()->text(), t("status_ready"));
}

void SettingsTest::no_audio_device() {
    for (const char* lang : {"it", "en"}) {
        // Set before the window is built, because the placeholder entry takes its text from the
        // current language.
        LANG = QString::fromLatin1(lang);
        QTemporaryDir home;
        // Declared before the window, whose error handler writes into it.
        std::vector<Dialog> dialogs;
        auto w = window(std::make_shared<ListedBackend>(std::vector<DeviceInfo>{}),
                        home.filePath(QStringLiteral("Velmora/.vq_nick")), &dialogs);
        for (QComboBox* box : {w->transmissionPanel()->deviceBox(), w->receptionPanel()->deviceBox()}) {
            QCOMPARE(box->count(), 1);
            QCOMPARE(box->currentText(), t("no_device"));
            QVERIFY(!box->isEnabled());
        }
        // The placeholder entry counts as no device, although it is the box's current entry.
        QCOMPARE(w->transmissionPanel()->inputDevice(), std::nullopt);

        w->statusPanel()->mainButton()->click();
        // Checked straight after the click: the refusal is reported while the click is handled,
        // not later from the event loop.
        QCOMPARE(dialogs.size(), std::size_t(1));
        QCOMPARE(dialogs[0].title, t("err_device"));
        QCOMPARE(dialogs[0].text, t("err_no_device"));
        QVERIFY(!w->controller().isActive());
        w->transmissionPanel()->monitorButton()->click();
        QCOMPARE(dialogs.size(), std::size_t(2));
        QCOMPARE(dialogs[1].text, t("err_no_device"));
        QVERIFY(!w->controller().isMonitoring());
    }
    // The loop ends with LANG in English, so this compares the English text with the Italian one.
    // Equal texts would mean that the placeholder was never translated.
    QVERIFY(t("no_device") != tr_lookup(TR, "no_device", QStringLiteral("it")));
}

void SettingsTest::mode_a_hint_follows_language() {
    Console c;
    auto* hint = c.win->streamPanel()->findChild<QLabel*>(QStringLiteral("modeAHint"));
    QVERIFY(hint);
    QVERIFY(hint->text().contains(QStringLiteral("Seleziona")));
    c.win->changeLanguage();
    // Looked up again, since a language switch may replace the panel's widgets and leave the old
    // pointer dangling.
    hint = c.win->streamPanel()->findChild<QLabel*>(QStringLiteral("modeAHint"));
    QVERIFY(hint);
    QVERIFY2(hint->text().contains(QStringLiteral("Select")), qPrintable(hint->text()));
    QVERIFY(!hint->text().contains(QStringLiteral("Seleziona")));
    // So does the caption of the relay's listening URL.
    auto* caption = c.win->streamPanel()->findChild<QLabel*>(QStringLiteral("relayUrlCaption"));
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("🌐 Remote listening URL:"));
    // The switch toggles between the two languages, so a second one brings Italian back.
    c.win->changeLanguage();
    caption = c.win->streamPanel()->findChild<QLabel*>(QStringLiteral("relayUrlCaption"));
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("🌐 URL ascolto remoti:"));
}

void SettingsTest::meter_scale_labels_stay_inside() {
    // Declared before the meter, so the meter is destroyed first and its parent never tries to
    // delete an object on the stack.
    QWidget host;
    constexpr int kWidth = 490;
    VUMeter meter(&host, kWidth);
    for (double level : {0.0, 0.5}) {
        meter.draw(level);
        int labels = 0;
        for (const CanvasItem& item : meter.items()) {
            // Only the scale's own labels are measured; lines, bars and texts ending in dB are
            // passed over.
            if (item.kind != CanvasItem::Kind::Text || item.text.endsWith(QStringLiteral("dB")))
                continue;
            ++labels;
            const qreal w = QFontMetrics(item.font).horizontalAdvance(item.text);
            const qreal x = item.points[0].x();
            // The anchor tells which part of the text sits at x: the centre by default, the left
            // edge with 'w', the right edge with 'e'. A label 20 wide at x = 480 spans 470 to 490
            // when centred and just fits; with 'w' it would reach 500 and fail, with 'e' it spans
            // 460 to 480.
            qreal left = x - w / 2;
            if (item.anchor.contains(QLatin1Char('w'))) left = x;
            if (item.anchor.contains(QLatin1Char('e'))) left = x - w;
            QVERIFY2(left >= 0 && left + w <= kWidth,
                     qPrintable(item.text + QStringLiteral(" at ") + QString::number(left)));
        }
        // Guards against an empty pass: if no labels were drawn, the loop above would check
        // nothing and still succeed.
        QVERIFY(labels >= 4);
    }
}

// Supplies main() with an application object and runs the slots in the order they are declared.
// The .moc include has to follow because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(SettingsTest)
#include "settings_qttest.moc"
