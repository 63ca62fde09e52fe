// The far end's view of what we send, the reason of the last bit rate step and the backlog
// cuts, in words: the counters' text in both languages from injected counters, and the
// buffer readout's tooltip of the real window carrying it.
#include <QtTest>
#include <limits>
#include <tuple>

#include "console/link_figures.h"
#include "console/strings.h"
#include "window_fixture.h"

using namespace vn;

// Builds LinkCounters by hand, turns them into text with linkCountersText and rateWhyText, and
// compares the result with the wording expected in Italian and English, with no running link. A
// last test sends such a text through the window's controller and follows it to the buffer
// readout's tooltip. The text functions take the language from the shared LANG, so a test sets it
// before calling them. The counters start from squeeze() and rows change a few fields, so a change
// of wording or of those figures touches the expected strings too.
Q_DECLARE_METATYPE(LinkCounters)
Q_DECLARE_METATYPE(RateWhy)

namespace {

// Figures distinct from one another, so a field shown in another's place is caught.
LinkCounters squeeze() {
    LinkCounters c;
    c.underruns = 1;
    c.concealed = 2;
    c.late = 3;
    c.dropped = 4;
    c.tx_dropped = 5;
    c.rejoins = 6;
    // The fraction checks the rounding: the text shows 120 ms.
    c.delay_ms = 120.4f;
    c.correction_ppm = -15;
    c.send_bitrate_kbps = 40;
    // Without this flag the text shows a dash in place of the next three fields.
    c.far_reports = true;
    c.far_arrival_kbps = 62;
    c.far_queue_ms = 380;
    c.far_queue = true;
    c.far_lost = 12;
    c.relay_dropped = 7;
    c.rate_why = RateWhy::FarQueue;
    c.cuts = 2;
    c.cut_ms = 640;
    return c;
}

}  // namespace

class FarViewTest : public QObject {
    Q_OBJECT
  private slots:
    void countersText_data();
    void countersText();
    void reasons_data();
    void reasons();
    void bufferTooltipShowsTheFarEnd_data();
    void bufferTooltipShowsTheFarEnd();
    // QtTest runs this after each test function and each data row, also after a failed one, so a
    // language set by one row does not leak into the next.
    void cleanup() { LANG = QStringLiteral("it"); }
};

void FarViewTest::countersText_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<LinkCounters>("counters");
    QTest::addColumn<QString>("expected");

    // The first three lines of the text, shared by the rows that leave those counters as squeeze()
    // sets them; each row adds the lines on bit rate, reason, losses and cuts.
    const QString headIt = QStringLiteral(
        "Buffer vuoto: 1  ·  frame coperti: 2\nIn ritardo: 3  ·  scartati: 4  ·  TX persi: 5\n"
        "Riconnessioni: 6  ·  ritardo 120 ms  ·  correzione -15 ppm\n");
    const QString headEn = QStringLiteral(
        "Underruns: 1  ·  concealed frames: 2\nLate: 3  ·  dropped: 4  ·  TX dropped: 5\n"
        "Rejoins: 6  ·  delay 120 ms  ·  correction -15 ppm\n");

    QTest::newRow("it: the far end sees a queue")
        << "it" << squeeze()
        << headIt + QStringLiteral(
               "Bitrate in invio: 40 kbps  ·  altro capo: arriva a 62 kbit/s, coda 380 ms in "
               "crescita\nMotivo: l'altro capo vede una coda\n"
               "Frame mancati all'altro capo: 12  ·  scartati dal relay per lui: 7\n"
               "Tagli del ritardo: 2 (640 ms saltati)");
    QTest::newRow("en: the far end sees a queue")
        << "en" << squeeze()
        << headEn + QStringLiteral(
               "Send bitrate: 40 kbps  ·  far end: arriving at 62 kbit/s, queue 380 ms and "
               "rising\nReason: the far end sees a queue\n"
               "Far end missed: 12 frames  ·  the relay dropped for it: 7\n"
               "Backlog cuts: 2 (640 ms skipped)");

    // The queue no longer rising: the same figures without "rising".
    LinkCounters steady = squeeze();
    steady.far_queue = false;
    QTest::newRow("en: a queue that holds")
        << "en" << steady
        << headEn + QStringLiteral(
               "Send bitrate: 40 kbps  ·  far end: arriving at 62 kbit/s, queue 380 ms\n"
               "Reason: the far end sees a queue\n"
               "Far end missed: 12 frames  ·  the relay dropped for it: 7\n"
               "Backlog cuts: 2 (640 ms skipped)");

    // An older peer or relay sends no report: a dash, whatever the fields hold.
    LinkCounters none = squeeze();
    none.far_reports = false;
    // The reason is shown even when no report came, as are the loss counts 12 and 7; only arrival
    // and queue give way to the dash.
    none.rate_why = RateWhy::OwnSocket;
    QTest::newRow("it: no report came")
        << "it" << none
        << headIt + QStringLiteral(
               "Bitrate in invio: 40 kbps  ·  altro capo: —\n"
               "Motivo: il nostro percorso verso il relay non smaltisce quanto inviato\n"
               "Frame mancati all'altro capo: 12  ·  scartati dal relay per lui: 7\n"
               "Tagli del ritardo: 2 (640 ms saltati)");
    QTest::newRow("en: no report came")
        << "en" << none
        << headEn + QStringLiteral(
               "Send bitrate: 40 kbps  ·  far end: —\n"
               "Reason: our path to the relay does not take what is sent\n"
               "Far end missed: 12 frames  ·  the relay dropped for it: 7\n"
               "Backlog cuts: 2 (640 ms skipped)");

    // Counts of a link that runs for weeks go past what an int holds.
    LinkCounters big = squeeze();
    // Cut to 32 bits, 5000000000 would show as 705032704 and the 4294967296 below as 0.
    big.underruns = 5'000'000'000ULL;
    big.far_lost = 4'294'967'296ULL;
    // The largest 64-bit value catches a signed conversion on the way: read as a signed 64-bit
    // number it would print as -1.
    big.relay_dropped = std::numeric_limits<std::uint64_t>::max();
    big.rate_why = RateWhy::RelayDropped;
    // The text is spelled out instead of using headEn, because the underruns in its first line
    // differ.
    QTest::newRow("en: counts beyond 32 bits")
        << "en" << big
        << QStringLiteral("Underruns: 5000000000  ·  concealed frames: 2\nLate: 3  ·  dropped: 4  ·  "
                          "TX dropped: 5\nRejoins: 6  ·  delay 120 ms  ·  correction -15 ppm\n"
                          "Send bitrate: 40 kbps  ·  far end: arriving at 62 kbit/s, queue 380 ms "
                          "and rising\nReason: the relay dropped audio for the far end\n"
                          "Far end missed: 4294967296 frames  ·  the relay dropped for it: "
                          "18446744073709551615\nBacklog cuts: 2 (640 ms skipped)");
}

void FarViewTest::countersText() {
    QFETCH(QString, lang);
    QFETCH(LinkCounters, counters);
    QFETCH(QString, expected);
    LANG = lang;
    QCOMPARE(linkCountersText(counters), expected);
}

// The rows are written out by hand, so a new RateWhy value is tested only once it gets a row here.
void FarViewTest::reasons_data() {
    QTest::addColumn<RateWhy>("why");
    QTest::addColumn<QString>("it");
    QTest::addColumn<QString>("en");
    QTest::newRow("chosen") << RateWhy::Chosen << "come scelto, niente lo frena"
                            << "as chosen, nothing holds it back";
    QTest::newRow("own socket") << RateWhy::OwnSocket
                                << "il nostro percorso verso il relay non smaltisce quanto inviato"
                                << "our path to the relay does not take what is sent";
    QTest::newRow("far queue") << RateWhy::FarQueue << "l'altro capo vede una coda"
                               << "the far end sees a queue";
    QTest::newRow("relay dropped") << RateWhy::RelayDropped
                                   << "il relay ha scartato audio per l'altro capo"
                                   << "the relay dropped audio for the far end";
    QTest::newRow("climbing") << RateWhy::Climbing << "in risalita, il percorso regge"
                              << "climbing back, the path keeps up";
}

// Each reason in words of its own in both languages, and on the tooltip's reason line.
void FarViewTest::reasons() {
    QFETCH(RateWhy, why);
    QFETCH(QString, it);
    QFETCH(QString, en);
    LinkCounters c = squeeze();
    c.rate_why = why;
    for (const auto& [lang, words, label] :
         {std::tuple{"it", it, "\nMotivo: "}, std::tuple{"en", en, "\nReason: "}}) {
        LANG = QString::fromLatin1(lang);
        QCOMPARE(rateWhyText(why), words);
        // The line break on each side makes the words fill the whole reason line, so cut or
        // extended wording fails. This relies on the reason being neither the first nor the last
        // line of the text.
        QVERIFY2(linkCountersText(c).contains(QString::fromLatin1(label) + words + '\n'),
                 qPrintable(linkCountersText(c)));
    }
}

void FarViewTest::bufferTooltipShowsTheFarEnd_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("it") << QStringLiteral("it");
    QTest::newRow("en") << QStringLiteral("en");
}

// The counters as the controller hands them to the window reach the buffer readout's
// tooltip, and hovering the readout shows them whole; the readout's reset clears them.
void FarViewTest::bufferTooltipShowsTheFarEnd() {
    QFETCH(QString, lang);
    // Set before the Console is built, so the window is created in the row's language and not only
    // the expected text.
    LANG = lang;
    test::Console c;
    c.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(c.win.get()));
    QLabel* readout = c.win->receptionPanel()->bufferLabel();
    const QString text = linkCountersText(squeeze());
    // Emitting the controller's signal by hand stands in for a running link. The tooltip is
    // checked at once, with no wait, so the update has to happen within the emit.
    emit c.win->controller().countersChanged(text);
    QCOMPARE(readout->toolTip(), text);

    // Setting a tooltip is not yet showing it: hovering brings up the tip's own label, whose text
    // must be the whole string, line breaks included.
    QLabel* tip = test::hover(readout, readout->rect().center());
    QVERIFY(tip != nullptr);
    QCOMPARE(tip->text(), text);
    QVERIFY(tip->text().contains(rateWhyText(RateWhy::FarQueue)));
    QToolTip::hideText();

    c.win->receptionPanel()->clearBuffer();
    QCOMPARE(readout->toolTip(), QString());
}

// Real widgets and tooltips need a QApplication, so this is QTEST_MAIN and not the guiless form.
QTEST_MAIN(FarViewTest)
#include "far_view_qttest.moc"
