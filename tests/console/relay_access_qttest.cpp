// The relay's listening URL as the window hands it out (a hint until the relay answers, then
// the room's token), and the TLS choice: its port default and the dialog of a refused
// certificate.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <chrono>

#include "console/strings.h"
#include "console/theme.h"
#include "link/protocol.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"
#include "fake_relay.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;
using namespace std::chrono_literals;

namespace {

const char kToken[] = "89ABCDEF0123456789AB";
const char kGuestKey[] = "FEDCBA9876543210FEDC";

}  // namespace

class RelayAccessTest : public QObject {
    Q_OBJECT
  private slots:
    void cleanup() { LANG = QStringLiteral("it"); }
    void tls_choice_moves_the_default_port();
    void listening_url_comes_with_the_relays_answer();
    void relay_without_token_listens_by_room_code();
    void guest_link_comes_with_the_studios_answer();
    void refused_certificate_data();
    void refused_certificate();
    void refused_certificate_on_a_rejoin_is_the_reason_shown();
};

void RelayAccessTest::tls_choice_moves_the_default_port() {
    Console c;
    ConnectionPanel* conn = c.win->connectionPanel();
    QSignalSpy changed(conn, &ConnectionPanel::tlsChanged);
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("7400"));
    conn->tlsCheck()->click();
    QVERIFY(conn->tls());
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("7443"));
    conn->tlsCheck()->click();
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("7400"));
    // A port the user typed stays, both ways.
    conn->relayPortEdit()->setText(QStringLiteral("9000"));
    conn->tlsCheck()->click();
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("9000"));
    conn->tlsCheck()->click();
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("9000"));
    // A restore sets the choice and leaves the port to its own restore.
    conn->relayPortEdit()->setText(QStringLiteral("7400"));
    conn->setTls(true);
    QVERIFY(conn->tls());
    QCOMPARE(conn->relayPortEdit()->text(), QStringLiteral("7400"));
    QCOMPARE(changed.count(), 5);
}

void RelayAccessTest::listening_url_comes_with_the_relays_answer() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    StreamPanel* s = c.win->streamPanel();
    ConnectionPanel* conn = c.win->connectionPanel();
    QCOMPARE(s->relayUrl(), t("relay_url_hint"));

    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.answer_join(kToken, 5s));
    const QString url = QStringLiteral("http://127.0.0.1:7401/%1/stream").arg(kToken);
    QTRY_COMPARE_WITH_TIMEOUT(s->relayUrl(), url, 10000);
    QVERIFY(s->copyRelayButton()->isEnabled());
    s->copyRelayButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), url);
    // A relay that tells no guest key: no guest link to hand out.
    QVERIFY(s->guestPanel()->isHidden());
    QCOMPARE(s->guestLink(), QString());

    // The token stays the room's after Disconnect and through a language switch...
    c.win->statusPanel()->mainButton()->click();
    QCOMPARE(s->relayUrl(), url);
    c.win->headerPanel()->languageButton()->click();
    QTRY_COMPARE(LANG, QStringLiteral("en"));
    s = c.win->streamPanel();
    conn = c.win->connectionPanel();
    QCOMPARE(s->relayUrl(), url);
    // ...with https and the HTTPS port when the TLS choice is on...
    conn->setTls(true);
    QCOMPARE(s->relayUrl(), QStringLiteral("https://127.0.0.1:7444/%1/stream").arg(kToken));
    conn->setTls(false);
    // ...and is not shown for another room or relay, whose token nobody has told us.
    conn->roomEdit()->setText(QStringLiteral("RADIO2"));
    QCOMPARE(s->relayUrl(), t("relay_url_hint"));
    conn->roomEdit()->setText(QStringLiteral(" radio1"));
    QCOMPARE(s->relayUrl(), url);
    conn->relayAddressEdit()->setText(QStringLiteral("127.0.0.2"));
    QCOMPARE(s->relayUrl(), t("relay_url_hint"));
}

void RelayAccessTest::guest_link_comes_with_the_studios_answer() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    StreamPanel* s = c.win->streamPanel();
    QVERIFY(s->guestPanel()->isHidden());
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.answer_join(std::string(kToken) + kGuestKey, 5s));
    // The key is in the fragment, which a browser never sends to the server.
    const QString link = QStringLiteral("http://127.0.0.1:7401/%1/guest#%2").arg(kToken, kGuestKey);
    QTRY_COMPARE_WITH_TIMEOUT(s->guestLink(), link, 10000);
    QVERIFY(s->guestPanel()->isVisibleTo(c.win.get()));
    // The key is a secret: masked on screen, whole only in what Copy gives.
    QCOMPARE(s->guestLinkLabel()->text(),
             QStringLiteral("http://127.0.0.1:7401/%1/guest#•••").arg(kToken));
    QVERIFY(!s->guestLinkLabel()->toolTip().contains(kGuestKey));
    QCOMPARE(s->relayUrl(), QStringLiteral("http://127.0.0.1:7401/%1/stream").arg(kToken));
    s->copyGuestButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), link);
    QCOMPARE(s->statusLabel()->text(), t("copied"));

    // A browser allows the microphone only over HTTPS off localhost: with TLS, the HTTPS port.
    ConnectionPanel* conn = c.win->connectionPanel();
    conn->setTls(true);
    QCOMPARE(s->guestLink(),
             QStringLiteral("https://127.0.0.1:7444/%1/guest#%2").arg(kToken, kGuestKey));
    conn->setTls(false);
    // Another room's link is nobody's to show; the room's own comes back, also in English.
    conn->roomEdit()->setText(QStringLiteral("RADIO2"));
    QVERIFY(s->guestPanel()->isHidden());
    QCOMPARE(s->guestLink(), QString());
    conn->roomEdit()->setText(QStringLiteral("radio1"));
    QCOMPARE(s->guestLink(), link);
    c.win->headerPanel()->languageButton()->click();
    QTRY_COMPARE(LANG, QStringLiteral("en"));
    QCOMPARE(c.win->streamPanel()->guestLink(), link);
}

void RelayAccessTest::relay_without_token_listens_by_room_code() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.answer_join("", 5s));
    QTRY_COMPARE_WITH_TIMEOUT(c.win->streamPanel()->relayUrl(),
                              QStringLiteral("http://127.0.0.1:7401/RADIO1/stream"), 10000);
}

void RelayAccessTest::refused_certificate_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("wrongName");
    QTest::addColumn<QString>("says");
    QTest::newRow("another name, it") << "it" << true << "reason_cert_name";
    QTest::newRow("another name, en") << "en" << true << "reason_cert_name";
    QTest::newRow("not signed by the CA") << "en" << false << "reason_cert_untrusted";
}

void RelayAccessTest::refused_certificate() {
    QFETCH(QString, lang);
    QFETCH(bool, wrongName);
    QFETCH(QString, says);
    LANG = lang;
    TestPki pki;
    TestPki other("Other CA");
    const TestPki::Files files = wrongName ? pki.issue("s", {"relay.example.org"}, {"10.9.9.9"})
                                           : other.issue("s", {"localhost"}, {"127.0.0.1"});
    TlsTestServer server(files.cert, files.key, TlsTestServer::Mode::Echo);
    Console c(server.port());
    c.win->show();

    LinkSettings settings;
    settings.relayAddress = QStringLiteral("127.0.0.1");
    settings.relayPort = QString::number(server.port());
    settings.room = QStringLiteral("RADIO1");
    settings.tls = true;
    settings.caFile = QString::fromStdString(pki.ca_file());
    QVERIFY(!c.win->controller().connectLink(settings).has_value());
    QTRY_COMPARE_WITH_TIMEOUT(c.dialogs.size(), std::size_t(1), 15000);
    QCOMPARE(c.dialogs[0].title, QStringLiteral("Errore"));
    // The program's own words first, the library's after them; never a plain link instead.
    QVERIFY2(c.dialogs[0].text.contains(t(says.toLatin1().constData())),
             qPrintable(c.dialogs[0].text));
    QVERIFY2(c.dialogs[0].text.contains(QStringLiteral("(")), qPrintable(c.dialogs[0].text));
    QTRY_VERIFY(!c.win->controller().isActive());
    QCOMPARE(c.win->statusPanel()->statusLabel()->text(), t("status_ready"));
    QVERIFY(!c.win->controller().engine().running.load());
}

void RelayAccessTest::refused_certificate_on_a_rejoin_is_the_reason_shown() {
    FakeRelay relay;
    Console c(relay.port());
    c.win->show();
    c.win->statusPanel()->mainButton()->click();
    QVERIFY(relay.answer_join(kToken, 5s));
    QTRY_COMPARE(c.win->controller().linkPhase(), LinkPhase::RelayReached);
    // The engine's reports of a loss and of a rejoin that met a certificate for another name.
    AudioEngine& engine = c.win->controller().engine();
    engine.on_state(LinkStatus{LinkState::Lost, LinkReason::RelayClosed, {}, 0});
    engine.on_state(
        LinkStatus{LinkState::Rejoining, LinkReason::CertWrongName, "hostname mismatch", 0});
    engine.on_state(LinkStatus{LinkState::Rejoining, LinkReason::None, {}, 1});
    QTRY_COMPARE(c.win->controller().linkPhase(), LinkPhase::Rejoining);
    // The whole line: the label elides what does not fit.
    const QString line = c.win->statusPanel()->statusText();
    QVERIFY2(line.contains(t("reason_cert_name") + QStringLiteral(" (hostname mismatch)")),
             qPrintable(line));
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::red)));
}

QTEST_MAIN(RelayAccessTest)
#include "relay_access_qttest.moc"
