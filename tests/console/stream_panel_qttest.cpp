// The streaming output section of the real main window: the stream URL and the relay URL as
// the fields change, both copy buttons, the copy confirmation, the sub-panel of each mode,
// and the server's state with its live client count while linked in Mode B.
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "console/strings.h"
#include "console/theme.h"
#include "stream/loopback_client.h"
#include "support/relay_process.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// Ends a pending timer at once, so a test needn't sit through the real delay. The timer is stopped
// first so that it can't go off a second time later. The direct call makes the connected slots of
// this thread run before the function returns. A failed check leaves only this function, and the
// calling test goes on.
void fire(QTimer& timer) {
    QVERIFY2(timer.isActive(), "the timer is not pending");
    timer.stop();
    QVERIFY(QMetaObject::invokeMethod(&timer, "timeout", Qt::DirectConnection));
}

}  // namespace

// The tests drive a whole window through its fields and buttons, then read back the labels, URLs
// and the clipboard. Only the client count test starts a relay process; the others hand the panel
// the relay's answer themselves where they need one.
class StreamPanelTest : public QObject {
    Q_OBJECT

  private slots:
    void stream_url_follows_port_data();
    void stream_url_follows_port();
    void relay_url_follows_fields();
    void copy_buttons();
    void modes_show_their_sub_panel();
    void client_count_while_linked();
};

void StreamPanelTest::stream_url_follows_port_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("url");
    // With no characters to type, the loop in the test is skipped, and the URL after clear() alone
    // is what gets checked.
    QTest::newRow("empty: the default port") << ""
                                             << "http://127.0.0.1:7500/live";
    QTest::newRow("blanks around") << "  7510 "
                                   << "http://127.0.0.1:7510/live";
    QTest::newRow("not a number: shown as typed") << "abc"
                                                  << "http://127.0.0.1:abc/live";
}

// Types the text one key at a time and checks the URL after each. For the row with blanks, the
// first two keys still give 7500 because the trimmed text is empty; then come 7, 75, 751 and 7510,
// and the last blank changes nothing.
void StreamPanelTest::stream_url_follows_port() {
    QFETCH(QString, typed);
    QFETCH(QString, url);
    Console c;
    StreamPanel* s = c.win->streamPanel();
    s->streamPortEdit()->clear();
    for (const QChar ch : typed) {
        QTest::keyClicks(s->streamPortEdit(), QString(ch));
        // Every keystroke rewrites the URL.
        QString port = s->streamPortEdit()->text().trimmed();
        if (port.isEmpty()) port = QStringLiteral("7500");
        QCOMPARE(s->streamUrl(), QStringLiteral("http://127.0.0.1:%1/live").arg(port));
    }
    QCOMPARE(s->streamUrl(), url);
}

// The URL row has three states. Without a room code it shows a notice, with a room but no answer
// from the relay it shows the hint, and with both it shows the URL. The first part goes through
// the fields, the second calls updateRelayUrl() directly with chosen answers.
void StreamPanelTest::relay_url_follows_fields() {
    Console c;
    ConnectionPanel* conn = c.win->connectionPanel();
    StreamPanel* s = c.win->streamPanel();
    // Before the relay has answered there is no URL to hand out, only the hint.
    conn->relayAddressEdit()->setText(QStringLiteral(" relay.example "));
    QCOMPARE(s->relayUrl(), t("relay_url_hint"));
    QVERIFY(s->relayUrlIsHint());
    QVERIFY(!s->copyRelayButton()->isEnabled());
    conn->roomEdit()->setText(QStringLiteral("   "));
    // A room of blanks counts as no room, and the missing room comes before the missing answer.
    // The notice isn't a hint, so the copy button is enabled again.
    QCOMPARE(s->relayUrl(), QStringLiteral("— room code mancante —"));
    QVERIFY(s->copyRelayButton()->isEnabled());

    // With the relay's answer: the token names the room; TLS means https and its port.
    const QString token = QStringLiteral("0123456789ABCDEF0A1B");
    // The optional token tells two cases apart. nullopt means the relay hasn't answered, which
    // gives the hint. An empty token is an answer without a token, and then the room code in
    // capitals takes its place, so ab gives /AB/stream. The scheme decides the port as well: 7401
    // for http, 7444 for https.
    const struct {
        const char* address;
        const char* room;
        bool tls;
        std::optional<QString> token;
        QString url;
    } cases[] = {
        {" relay.example ", " radio1 ", false, token,
         QStringLiteral("http://relay.example:7401/0123456789ABCDEF0A1B/stream")},
        {"relay.example", "RADIO1", true, token,
         QStringLiteral("https://relay.example:7444/0123456789ABCDEF0A1B/stream")},
        {"10.0.0.5", "ab", false, QString(), QStringLiteral("http://10.0.0.5:7401/AB/stream")},
        {"10.0.0.5", "ab", false, std::nullopt, t("relay_url_hint")},
        {"10.0.0.5", "", false, token, QStringLiteral("— room code mancante —")},
    };
    for (const auto& k : cases) {
        s->updateRelayUrl(QString::fromLatin1(k.address), QString::fromLatin1(k.room), k.tls,
                          k.token);
        QCOMPARE(s->relayUrl(), k.url);
        // A hint is expected when there is no token value and the room isn't empty, which *k.room
        // tests by its first character. The empty token in the third case still counts as a value,
        // so no hint is expected there.
        QCOMPARE(s->relayUrlIsHint(), !k.token && *k.room);
    }
}

void StreamPanelTest::copy_buttons() {
    Console c;
    c.win->show();
    StreamPanel* s = c.win->streamPanel();
    QClipboard* clip = QGuiApplication::clipboard();
    s->modeGroup()->button(1)->click();
    s->streamPortEdit()->setText(QStringLiteral("7502"));

    // Something else is put on the clipboard first, so the next check can't pass on text that was
    // there already.
    clip->setText(QStringLiteral("old"));
    s->copyStreamButton()->click();
    QCOMPARE(clip->text(), QStringLiteral("http://127.0.0.1:7502/live"));
    QCOMPARE(s->statusLabel()->text(), t("stream_off"));  // nothing else shows

    // The hint is not copied.
    s->copyRelayButton()->click();
    // The relay button is disabled while the hint shows, and click() does nothing on a disabled
    // button, so the clipboard still holds the stream URL.
    QCOMPARE(clip->text(), QStringLiteral("http://127.0.0.1:7502/live"));
    QCOMPARE(s->statusLabel()->text(), t("stream_off"));

    s->updateRelayUrl(QStringLiteral("relay.example"), QStringLiteral("RADIO1"), false,
                      QStringLiteral("0123456789ABCDEF0A1B"));
    s->copyRelayButton()->click();
    QCOMPARE(clip->text(), QStringLiteral("http://relay.example:7401/0123456789ABCDEF0A1B/stream"));
    QCOMPARE(s->statusLabel()->text(), t("copied"));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::green)));
    QCOMPARE(s->copiedTimer().interval(), 2000);
    // A second copy inside the two seconds does not restart them.
    const int left = s->copiedTimer().remainingTime();
    // Gives the clock time to move. If 1990 ms were left before, about 1970 must be left after the
    // second click; a restarted timer would be back near 2000 and fail.
    QTest::qWait(20);
    s->copyRelayButton()->click();
    QVERIFY(s->copiedTimer().remainingTime() < left);
    // Ends the confirmation without waiting out the two seconds. The label must return to the
    // server's state, in both text and colour.
    fire(s->copiedTimer());
    QCOMPARE(s->statusLabel()->text(), t("stream_off"));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::muted)));

    // Without a room the relay row copies its notice.
    c.win->connectionPanel()->roomEdit()->clear();
    s->copyRelayButton()->click();
    // Clearing the room field is enough to change the relay row. No further call to
    // updateRelayUrl() is made here.
    QCOMPARE(clip->text(), QStringLiteral("— room code mancante —"));
}

void StreamPanelTest::modes_show_their_sub_panel() {
    Console c;
    c.win->show();
    StreamPanel* s = c.win->streamPanel();
    QRadioButton* a = qobject_cast<QRadioButton*>(s->modeGroup()->button(0));
    QRadioButton* b = qobject_cast<QRadioButton*>(s->modeGroup()->button(1));
    // Maps each widget's top edge into the stream panel's coordinates, because y() is relative to
    // the parent and can't be compared between widgets with different parents.
    const auto y = [s](QWidget* w) { return w->mapTo(s, QPoint(0, 0)).y(); };
    const QString encoder = HAS_LAME ? QStringLiteral("✔ MP3") : QStringLiteral("⚠ PCM raw");
    QCOMPARE(s->encoderLabel()->text(), encoder);

    b->click();
    // Showing a panel and laying it out again may take a turn of the event loop, so visibility and
    // position are polled before the plain checks that depend on them.
    QTRY_VERIFY(s->modeBPanel()->isVisible());
    QVERIFY(!s->modeAPanel()->isVisible());
    QTRY_VERIFY(y(s->modeBPanel()) > y(b));
    QVERIFY(y(s->modeBPanel()) < y(s->relayUrlLabel()));

    a->click();
    QTRY_VERIFY(s->modeAPanel()->isVisible());
    QVERIFY(!s->modeBPanel()->isVisible());
    // The hint stands between the two mode rows again.
    QTRY_VERIFY(y(s->modeAPanel()) > y(a) && y(s->modeAPanel()) < y(b));
    // The encoder label must come through both switches unchanged.
    QCOMPARE(s->encoderLabel()->text(), encoder);
}

// Follows the status label through a whole link: listening, two clients, listening again, off. The
// colour is checked along with the text at each of these steps.
void StreamPanelTest::client_count_while_linked() {
    RelayProcess relay;
    Console c(relay.port());
    c.win->show();
    StreamPanel* s = c.win->streamPanel();
    s->modeGroup()->button(1)->click();
    // A free port keeps the test from failing when another program already uses the default one.
    s->streamPortEdit()->setText(QString::number(free_port()));
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(c.dialogs.empty());
    QCOMPARE(s->statusLabel()->text(), t("stream_listen"));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::yellow)));

    // The port is taken from the controller, so the clients connect to the one the server reports.
    const int port = c.win->controller().streamPort();
    LoopbackClient one(port), two(port);
    QVERIFY(one.send(SIMPLE_GET) && two.send(SIMPLE_GET));
    QVERIFY(one.read_head().has_value() && two.read_head().has_value());
    // Both clients have had their response heads by now, but the count reaches the label a little
    // later, so it is polled.
    QTRY_COMPARE(s->statusLabel()->text(), t("stream_clients", {{"n", 2}}));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::green)));

    // The server learns of a closed connection only after the fact, which is why the drop back to
    // listening is polled too.
    one.close();
    two.close();
    QTRY_COMPARE(s->statusLabel()->text(), t("stream_listen"));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::yellow)));

    // Changing the mode while linked changes only what is shown.
    s->modeGroup()->button(0)->click();
    // The server must go on running while the panel shows Mode A. Only the main button below ends
    // it.
    QVERIFY(c.win->controller().streamServing());
    s->modeGroup()->button(1)->click();

    c.win->statusPanel()->mainButton()->click();
    QCOMPARE(s->statusLabel()->text(), t("stream_off"));
    QVERIFY(shows_colour(s->statusLabel(), QColor(C::muted)));
}

QTEST_MAIN(StreamPanelTest)
#include "stream_panel_qttest.moc"
