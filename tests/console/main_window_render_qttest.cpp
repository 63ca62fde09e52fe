// Renders the main window in both languages, idle and linked with moving levels, and checks
// that every text is shown whole inside the window. With VN_SCREENSHOT_DIR set it also saves
// each picture there as a PNG.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <memory>

#include "console/link_figures.h"
#include "console/link_plot.h"
#include "console/strings.h"
#include "console/theme.h"
#include "console/vu_meter.h"
#include "stream/loopback_client.h"
#include "support/relay_process.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

class MainWindowRender : public QObject {
    Q_OBJECT

  private slots:
    void render_data();
    void render();
    void scenes();
    void recording_and_plot_data();
    void recording_and_plot();
    void far_view_data();
    void far_view();
    void cleanup() { LANG = QStringLiteral("it"); }

  private:
    void check_texts_whole(VelmoraNuvessa* win);
    void save(VelmoraNuvessa* win, const QString& name);
};

// Each row runs render() once. The values must follow the order of the columns, and QFETCH finds
// them by column name and type.
void MainWindowRender::render_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("linked");
    QTest::newRow("it idle") << QStringLiteral("it") << false;
    QTest::newRow("en idle") << QStringLiteral("en") << false;
    QTest::newRow("it linked") << QStringLiteral("it") << true;
    QTest::newRow("en linked") << QStringLiteral("en") << true;
}

void MainWindowRender::render() {
    QFETCH(QString, lang);
    QFETCH(bool, linked);
    LANG = lang;
    // Gives each row its own picture, for example main_window_it_idle for the first row.
    const QString name = QStringLiteral("main_window_%1_%2").arg(lang, linked ? "linked" : "idle");

    // The idle case needs neither relay nor peer, so it ends here without starting a process.
    if (!linked) {
        Console c;
        c.win->show();
        QVERIFY(QTest::qWaitForWindowExposed(c.win.get()));
        check_texts_whole(c.win.get());
        save(c.win.get(), name);
        return;
    }

    // Declared before the two consoles so that it is destroyed after them: the relay outlives both
    // windows.
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    // Only one end is switched to the studio role; the other keeps the role a new window starts
    // with.
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->show();
    remote.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(remote.win.get()));
    studio.backend->start_realtime(sine_source(0.2, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.4, 330), nullptr);
    studio.win->toggleLink();
    remote.win->toggleLink();
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());
    // The QTRY macros keep the event loop running while they poll, which the windows need to make
    // progress. A plain check here would fail, as the link comes up some time after toggleLink().
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().engine().connected.load(), 10000);
    // Levels arrive from the peer through the jitter buffer; wait until the output meter
    // shows a readout of a real level (not the floor).
    const auto readout = [](VUMeter* m) {
        // Reads the value back from the items the meter draws. With no matching text it returns an
        // empty string, which does not start with a minus sign, so the waits below go on polling
        // instead of passing early.
        for (const CanvasItem& it : m->items())
            if (it.kind == CanvasItem::Kind::Text && it.text.endsWith(QStringLiteral(" dB")))
                return it.text;
        return QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        readout(&remote.win->receptionPanel()->meter()).startsWith(QLatin1Char('-')), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        readout(&remote.win->transmissionPanel()->meter()).startsWith(QLatin1Char('-')), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->receptionPanel()->bufferLabel()->text() != t("buf_empty"),
                             5000);
    // Compares the whole status line, not the label's text, because the label may elide what does
    // not fit.
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->statusPanel()->statusText(),
                              t("status_peer", {{"room", "RADIO1"}}), 5000);
    check_texts_whole(remote.win.get());
    save(remote.win.get(), name);
}

// The on-air area and the chat in use, and Mode B serving a client: studio idle and on air,
// the remote end on air with messages both ways.
void MainWindowRender::scenes() {
    LANG = QStringLiteral("en");
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->chatPanel()->nicknameEdit()->setText(QStringLiteral("Studio"));
    remote.win->chatPanel()->nicknameEdit()->setText(QStringLiteral("Anna"));
    remote.win->streamPanel()->modeGroup()->button(1)->click();
    // A free port keeps the stream server from clashing with one already in use; the player below
    // asks the controller for the port again.
    remote.win->streamPanel()->streamPortEdit()->setText(QString::number(free_port()));
    studio.win->show();
    remote.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(studio.win.get()));
    QVERIFY(QTest::qWaitForWindowExposed(remote.win.get()));
    check_texts_whole(studio.win.get());
    save(studio.win.get(), QStringLiteral("studio_idle"));

    studio.backend->start_realtime(sine_source(0.2, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.4, 330), nullptr);
    studio.win->toggleLink();
    remote.win->toggleLink();
    QVERIFY(studio.dialogs.empty() && remote.dialogs.empty());
    // Both ends must know their peer before the cue, because the cue button does nothing without
    // one.
    QTRY_VERIFY_WITH_TIMEOUT(studio.win->controller().isPeerConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().isPeerConnected(), 10000);

    studio.win->onAirPanel()->cueButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->onAirPanel()->remoteState(), OnAirPanel::Remote::OnAir,
                              5000);
    const auto say = [](Console& from, const QString& text) {
        from.win->chatPanel()->messageEdit()->setText(text);
        from.win->chatPanel()->sendButton()->click();
    };
    say(studio, QStringLiteral("You're on in 10 seconds, then the traffic news."));
    // Waiting for the first message before answering fixes the order of the chat. The studio then
    // holds two lines: its own and the reply.
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->chatPanel()->hasMessages(), 5000);
    say(remote, QStringLiteral("Ready, mic level is fine here."));
    QTRY_COMPARE_WITH_TIMEOUT(studio.win->chatPanel()->historyLines().size(), 2, 5000);

    // Lives until the end of the function, so the client is still connected and counted when the
    // remote window is saved.
    LoopbackClient player(remote.win->controller().streamPort());
    QVERIFY(player.send(SIMPLE_GET));
    QVERIFY(player.read_head().has_value());
    QTRY_COMPARE(remote.win->streamPanel()->statusLabel()->text(), t("stream_clients", {{"n", 1}}));
    // The blink is over and the levels move.
    QTRY_VERIFY_WITH_TIMEOUT(!remote.win->onAirPanel()->blinkNextTimer().isActive(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->receptionPanel()->bufferLabel()->text() != t("buf_empty"),
                             5000);
    for (Console* c : {&studio, &remote})
        check_texts_whole(c->win.get());
    save(studio.win.get(), QStringLiteral("studio_on_air"));
    save(remote.win.get(), QStringLiteral("remote_on_air_chat_mode_b"));
}

void MainWindowRender::recording_and_plot_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("it") << QStringLiteral("it");
    QTest::newRow("en") << QStringLiteral("en");
}

// A linked end recording (the elapsed time shows), then the link plot after the relay went
// away and came back on the same port, so the plot carries a rejoin.
void MainWindowRender::recording_and_plot() {
    QFETCH(QString, lang);
    LANG = lang;
    // Held by pointer so the relay can be destroyed and replaced while both windows live on. The
    // port is copied out because it is needed after the first relay is gone.
    auto relay = std::make_unique<RelayProcess>();
    const int port = relay->port();
    Console studio(port);
    Console remote(port);
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->show();
    remote.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(remote.win.get()));
    studio.backend->start_realtime(sine_source(0.2, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.4, 330), nullptr);
    studio.win->toggleLink();
    remote.win->toggleLink();
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().engine().connected.load(), 10000);

    QTemporaryDir recordings;
    remote.win->setRecordingDir(recordings.filePath(QStringLiteral("Velmora Nuvessa")));
    QVERIFY(remote.win->receptionPanel()->recordButton()->isEnabled());
    remote.win->receptionPanel()->recordButton()->click();
    // The message may be built even when the check passes, so dialogs[0] is read only when there
    // is a dialog.
    QVERIFY2(remote.dialogs.empty(), qPrintable(remote.dialogs.empty() ? "" : remote.dialogs[0].text));
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().recordedSeconds() >= 3, 20000);
    // Matches 00:00:00 to 00:00:09. With at least 3 seconds recorded, a display such as 00:00:03
    // passes, while 00:00:10 would not.
    QTRY_VERIFY_WITH_TIMEOUT(
        remote.win->receptionPanel()->recordInfo()->text().contains(QStringLiteral("00:00:0")), 2000);
    check_texts_whole(remote.win.get());
    save(remote.win.get(), QStringLiteral("main_window_%1_recording").arg(lang));

    // The relay goes and comes back on the same port: both ends rejoin.
    relay->kill();
    relay.reset();
    // Unlike a plain sleep, this keeps handling events, so the windows can react to the loss while
    // no relay is there.
    QTest::qWait(1500);
    relay = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--port", std::to_string(port)});
    // The rejoin count comes first: connected alone could still be true from before the loss and
    // would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().engine().counters().rejoins >= 1, 40000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().engine().connected.load(), 20000);
    // Counted after the rejoin, so the plot also has samples from the restored link: with 10 now,
    // the wait ends at 14.
    const std::size_t before = remote.win->controller().history().samples().size();
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->controller().history().samples().size() >= before + 4,
                             20000);
    remote.win->togglePlot();
    QVERIFY(remote.win->plotWindow()->isVisible());
    // The rejoin shows as a red dashed line; testing the dash keeps a solid red line from counting
    // as one.
    const auto& items = remote.win->linkPlot()->items();
    const bool rejoinMark = std::any_of(items.begin(), items.end(), [](const CanvasItem& i) {
        return i.kind == CanvasItem::Kind::Line && i.fill == QColor(C::red) && !i.dash.isEmpty();
    });
    QVERIFY(rejoinMark);
    // Grabs the plot window instead of the main one. The directory already exists, since save()
    // created it above.
    const QString dir = qEnvironmentVariable("VN_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QVERIFY(remote.win->plotWindow()->grab().save(
            QDir(dir).filePath(QStringLiteral("link_plot_%1.png").arg(lang))));
    // Stops the recording while its directory still exists: the temporary directory is declared
    // after the consoles and so is removed before them.
    remote.win->toggleRecording();
    QVERIFY(!remote.win->controller().isRecording());
}

void MainWindowRender::far_view_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("it") << QStringLiteral("it");
    QTest::newRow("en") << QStringLiteral("en");
}

namespace {

// A reporter's five minutes: steady, then the relay drops for a slow far end and the rate
// climbs back, then the far end's path narrows and it sees a queue.
LinkHistory squeezeHistory() {
    LinkHistory h;
    int kbps = 96;
    RateWhy why = RateWhy::Chosen;
    for (int t = 0; t <= 300; ++t) {
        LinkCounters c;
        c.fill = t >= 100 && t < 110 ? 3 : 4;
        c.target_ms = 80;
        c.delay_ms = 118.0f + float(t % 5) / 2;
        int arrival = 104 + (t % 3);
        int queue = 14 + (t * 7) % 9;
        if (t == 102 || t == 106) {
            kbps -= 16;
            why = RateWhy::RelayDropped;
        } else if (t >= 116 && t <= 146 && t % 10 == 6 && kbps < 96) {
            kbps += 8;
            why = kbps < 96 ? RateWhy::Climbing : RateWhy::Chosen;
        }
        if (t >= 100 && t < 116) {
            arrival = 70;
            queue = 150;
        }
        if (t >= 250) {
            arrival = 62;
            queue = std::min(380, 20 + (t - 250) * 13);
            if (t == 255 || t == 262 || t == 269 || t == 276) {
                kbps -= t == 276 ? 8 : 16;
                why = RateWhy::FarQueue;
            }
        }
        if (t >= 100 && kbps < 96 && why == RateWhy::Chosen) why = RateWhy::Climbing;
        c.send_bitrate_kbps = kbps;
        c.far_reports = t >= 3;  // the first report comes a few seconds into the link
        c.far_arrival_kbps = std::min(arrival, kbps + 8);
        if (t >= 250) c.far_arrival_kbps = 62;
        c.far_queue_ms = queue;
        c.far_queue = t >= 250 && queue < 380;
        c.rate_why = why;
        h.add(t, c);
    }
    return h;
}

}  // namespace

// A linked reporter whose far end sees a queue: the buffer readout's tooltip with the far end's
// view beside the send bitrate, and the link plot with the far end's series and the step marks,
// each with its tooltip as a hover shows it.
void MainWindowRender::far_view() {
    QFETCH(QString, lang);
    LANG = lang;
    RelayProcess relay;
    Console studio(relay.port());
    Console remote(relay.port());
    studio.win->connectionPanel()->roleGroup()->button(ROLE_STUDIO)->click();
    studio.win->show();
    remote.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(remote.win.get()));
    studio.backend->start_realtime(sine_source(0.2, 440), nullptr);
    remote.backend->start_realtime(sine_source(0.4, 330), nullptr);
    studio.win->toggleLink();
    remote.win->toggleLink();
    QTRY_COMPARE_WITH_TIMEOUT(remote.win->statusPanel()->statusText(),
                              t("status_peer", {{"room", "RADIO1"}}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(remote.win->receptionPanel()->bufferLabel()->text() != t("buf_empty"),
                             5000);
    // The peer's audio moves the output meter (its readout leaves the floor's dash).
    const auto outputReadout = [&] {
        for (const CanvasItem& it : remote.win->receptionPanel()->meter().items())
            if (it.kind == CanvasItem::Kind::Text && it.text.endsWith(QStringLiteral(" dB")))
                return it.text;
        return QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(outputReadout().startsWith(QLatin1Char('-')), 10000);

    LinkCounters c;
    c.delay_ms = 121;
    c.correction_ppm = -12;
    c.target_ms = 80;
    c.fill = 4;
    c.send_bitrate_kbps = 40;
    c.far_reports = true;
    c.far_arrival_kbps = 62;
    c.far_queue_ms = 380;
    c.far_queue = true;
    c.far_lost = 3;
    c.rate_why = RateWhy::FarQueue;
    c.cuts = 1;
    c.cut_ms = 260;
    check_texts_whole(remote.win.get());
    const QString counters = linkCountersText(c);
    QVERIFY(counters.contains(lang == "en" ? QStringLiteral("the far end sees a queue")
                                           : QStringLiteral("l'altro capo vede una coda")));
    // The controller's own refresh comes back twice a second; the hover below runs before it.
    emit remote.win->controller().countersChanged(counters);
    QLabel* readout = remote.win->receptionPanel()->bufferLabel();
    // Over the readout's words, which sit at its right end.
    QLabel* tip = hover(readout, QPoint(readout->width() - 60, readout->height() / 2));
    QVERIFY(tip != nullptr);
    QCOMPARE(tip->text(), counters);
    const QString dir = qEnvironmentVariable("VN_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QVERIFY(grab_with_tooltip(remote.win.get(), tip)
                    .save(QDir(dir).filePath(QStringLiteral("main_window_%1_far_view.png").arg(lang))));
    QToolTip::hideText();

    remote.win->togglePlot();
    QVERIFY(remote.win->plotWindow()->isVisible());
    LinkPlot* plot = remote.win->linkPlot();
    plot->draw(squeezeHistory(), 300);
    // The last step down: its tooltip names the far end's view and the reason.
    qreal lastStep = -1;
    for (const CanvasItem& i : plot->items())
        if (i.kind == CanvasItem::Kind::Polygon && i.points.size() == 4)
            lastStep = std::max(lastStep, i.points[0].x());
    QCOMPARE(lastStep, LinkPlot::xFor(276, 300));
    if (!dir.isEmpty())
        QVERIFY(remote.win->plotWindow()->grab().save(
            QDir(dir).filePath(QStringLiteral("link_plot_%1_far_view.png").arg(lang))));
    auto* canvas = plot->findChild<Canvas*>();
    QVERIFY(canvas != nullptr);
    // Low on the plot, so the tip hangs below it and the lines stay in sight.
    QLabel* plotTip = hover(canvas, QPoint(int(std::lround(lastStep)), LinkPlot::kBottom - 4));
    QVERIFY(plotTip != nullptr);
    QVERIFY2(plotTip->text().contains(rateWhyText(RateWhy::FarQueue)) &&
                 plotTip->text().contains(farViewText(true, 62, 20 + 26 * 13, true)),
             qPrintable(plotTip->text()));
    if (!dir.isEmpty())
        QVERIFY(grab_with_tooltip(remote.win->plotWindow(), plotTip)
                    .save(QDir(dir).filePath(QStringLiteral("link_plot_%1_far_view_tip.png").arg(lang))));
    QToolTip::hideText();
}

void MainWindowRender::check_texts_whole(VelmoraNuvessa* win) {
    // A text set by the last event handled (the listening URL, when the relay's answer came
    // just now) is laid out by a request still queued: let the layouts run, as a paint would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const QRect inside = win->rect();
    for (QWidget* w : win->findChildren<QWidget*>()) {
        // Skips widgets that are hidden themselves or through a parent, such as the on-air face of
        // the other role, as their geometry need not be up to date.
        if (!w->isVisible()) continue;
        // Names the widget in failure messages by class and text, or by object name when it is
        // neither a label nor a button.
        const QString what =
            QStringLiteral("%1 \"%2\"")
                .arg(QLatin1String(w->metaObject()->className()),
                     qobject_cast<QLabel*>(w)            ? qobject_cast<QLabel*>(w)->text()
                     : qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text()
                                                         : w->objectName());
        // Child positions are relative to their parent, so they are mapped to the window's
        // coordinates, the ones its rect() uses.
        const QRect r(w->mapTo(win, QPoint(0, 0)), w->size());
        QVERIFY2(inside.contains(r), qPrintable(what + " lies outside the window"));
        auto* label = qobject_cast<QLabel*>(w);
        // A wrapped label may be narrower than its size hint and still be whole, so only its
        // height counts, taken at its real width: if the text needs 40 pixels there and gets 20,
        // it fails.
        if (label != nullptr && label->wordWrap()) {
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(what + " is cut at the bottom"));
            continue;
        }
        if (label != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr ||
            qobject_cast<QComboBox*>(w) != nullptr) {
            QVERIFY2(w->width() >= w->sizeHint().width(), qPrintable(what + " is cut"));
            QVERIFY2(w->height() >= w->sizeHint().height(), qPrintable(what + " is cut"));
        }
        // A line edit's size hint does not depend on its content, so the text is measured in the
        // edit's own font. At a width of 100 it may take up to 95 pixels.
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            QVERIFY2(edit->fontMetrics().horizontalAdvance(edit->text()) < edit->width() - 4,
                     qPrintable(what + " " + edit->text() + " does not fit"));
        }
    }
}

// Does nothing unless the variable is set, so ordinary runs write no files. A picture that cannot
// be written fails the test.
void MainWindowRender::save(VelmoraNuvessa* win, const QString& name) {
    const QString dir = qEnvironmentVariable("VN_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    QVERIFY2(win->grab().save(path), qPrintable("cannot write " + path));
}

QTEST_MAIN(MainWindowRender)
#include "main_window_render_qttest.moc"
