// Checks of the console's string table and lookup: every key in both languages, exact texts
// with their pictographs and blanks, placeholders, fallbacks and the language toggle.
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <stdexcept>

#include "console/strings.h"

using namespace vn;

namespace {

// The key list the console is written against; a key missing here or in the table fails.
const char* const kExpectedKeys[] = {
    "status_silent",  "status_lost",      "status_rejoin",   "reason_closed",  "reason_read",
    "reason_length",  "reason_write",     "reason_stalled",  "reason_dead",    "reason_connect",
    "counters_tip",   "err_room_ascii",
    "reason_cert_untrusted", "reason_cert_name", "reason_ca_file", "reason_tls", "lbl_tls",
    "relay_url_hint", "relay_url_lbl", "guest_link_lbl", "guest_link_tip",
    "app_subtitle",   "btn_help",         "btn_lang",        "sec_conn",       "lbl_ip",
    "lbl_port",       "lbl_room",         "lbl_role",        "role_studio",    "role_remoto",
    "sec_settings",   "lbl_bitrate",      "lbl_jitter",      "codec_ok",       "codec_fail",
    "lbl_keep_frames", "tip_keep_frames",
    "sec_tx",         "lbl_input",        "lbl_vu_in",       "sec_rx",         "lbl_output",
    "lbl_vu_out",     "recv_chk",         "btn_connect",     "btn_disconnect", "btn_monitor",
    "btn_stop_mon",   "mon_hint",         "mon_active",      "recv_bidir",     "recv_simplex",
    "status_ready",   "status_disconn",   "status_conn",     "status_relay",   "status_peer",
    "status_monitor", "buf_label",        "buf_empty",       "err_port",       "err_room",
    "err_ip",         "err_conn",         "err_start",       "err_device",     "sec_rb",
    "mode_a",         "mode_b",           "lbl_stream_port", "mode_b_hint",    "btn_copy",
    "stream_off",     "stream_listen",    "stream_clients",  "copied",         "cue_go",
    "cue_end",        "cue_hint",         "cue_active_hint", "onair_wait",     "onair_live",
    "onair_end",      "onair_hint",       "onair_live_hint", "onair_end_hint", "sec_chat",
    "chat_nick_lbl",  "chat_btn_send",    "chat_empty",      "chat_offline",   "chat_no_nick",
    "help_title",     "help_s1_title",    "help_s1",         "help_s2_title",  "help_s2",
    "help_s3_title",  "help_s3",          "help_s4_title",   "help_s4",        "help_s5_title",
    "help_s5",        "help_smartscreen", "btn_close",
    // Recording, the link plot, device and system-error texts.
    "err_no_device", "mode_a_hint", "mode_a_hint_mac", "no_device", "plot_button",
    "plot_conc", "plot_delay", "plot_drop", "plot_fill", "plot_rate",
    "plot_rejoin", "plot_target", "plot_title", "rec_disk_full", "rec_failed",
    "rec_folder", "rec_folder_gone", "rec_idle", "rec_needs_audio", "rec_open",
    "rec_running", "rec_start", "rec_stop", "rec_title", "rec_write",
    "sys_aborted", "sys_dns_again", "sys_host_unreach", "sys_net_down", "sys_no_name",
    "sys_pipe", "sys_refused", "sys_reset", "sys_timeout", "sys_unreach",
    // The far end's view and the reasons of the bit rate's steps.
    "far_tail", "far_seen", "far_rising", "far_none", "why_chosen", "why_own_socket",
    "why_far_queue", "why_relay_dropped", "why_climbing", "plot_far_rate", "plot_far_queue",
    "plot_step", "plot_tip",
};

// Collects the distinct names between braces, so "{lvl} / {ms}" gives lvl and ms. Only lowercase
// letters match: a placeholder with a digit, capital or underscore would go unnoticed here and so
// escape the comparison of the two languages.
QSet<QString> placeholder_names(const QString& text) {
    QSet<QString> names;
    static const QRegularExpression re(QStringLiteral("\\{([a-z]+)\\}"));
    // Capture 1 leaves the braces out. Repeats and order are lost in the set, so a translation may
    // move a placeholder or use it twice.
    for (auto it = re.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured(1));
    return names;
}

// Spells a text as hexadecimal code points, so that blanks and invisible characters can be told
// apart in a failure message. Going through UCS-4 joins surrogate pairs: U+1F399 followed by
// U+FE0F and a blank prints as "1F399 FE0F 20", not as two surrogate halves.
QString code_points(const QString& s) {
    QStringList out;
    for (char32_t c : s.toUcs4())
        out << QString::number(c, 16).toUpper();
    return out.join(QLatin1Char(' '));
}

}  // namespace

// The tests share the global LANG, which t() and help_body() read on each call. Each test may
// change it freely, because cleanup() puts Italian back before the next one starts.
class StringsTest : public QObject {
    Q_OBJECT
  private slots:
    // Runs before the other tests, while LANG still has its initial value, so this pins Italian as
    // the default language.
    void initTestCase() { QCOMPARE(LANG, QStringLiteral("it")); }
    // QtTest calls this after each test function and each data row, also when a failed check
    // returned early. A failure in the middle of an English section therefore doesn't carry over
    // into the next test.
    void cleanup() { LANG = QStringLiteral("it"); }

    // Compares the table's keys with kExpectedKeys, then checks each key for both translations, a
    // real text and equal placeholders.
    void everyKeyInBothLanguages() {
        std::vector<std::string> keys = tr_keys();
        QSet<QString> have;
        for (const auto& k : keys)
            have.insert(QString::fromStdString(k));
        QSet<QString> want;
        for (const char* k : kExpectedKeys)
            want.insert(QString::fromLatin1(k));
        // The set holds a repeated key once, so a duplicate in kExpectedKeys lowers the count and
        // fails here. Adding or removing a key means changing this number too.
        QCOMPARE(want.size(), 154);
        // Equality of the sets works in both directions: a key the table lacks fails, and so does
        // a table key that isn't in the list.
        QCOMPARE(have, want);
        for (const auto& key : keys) {
            const QByteArray name = QByteArray::fromStdString(key);
            // tr_has() is asked for each language because t() can't show a gap: with the English
            // text missing it would quietly return the Italian one.
            QVERIFY2(tr_has(key, QStringLiteral("it")), name);
            QVERIFY2(tr_has(key, QStringLiteral("en")), name);
            // A language without an entry must be reported as absent, even though t() finds a
            // fallback text for it.
            QVERIFY2(!tr_has(key, QStringLiteral("fr")), name);
            // Skips "help_s1" but keeps "help_s1_title", which is plain text. "help_smartscreen"
            // shares the prefix and is plain text as well, so it needs its own exception. A new
            // text key starting with "help_s" would be skipped unless it contains "_title".
            if (key.rfind("help_s", 0) == 0 && key.find("_title") == std::string::npos &&
                key != "help_smartscreen")
                continue;  // list-valued, checked below
            for (const char* lang : {"it", "en"}) {
                LANG = QString::fromLatin1(lang);
                const QString text = t(key);
                // t() returns the key itself when it finds no text, so a result equal to the key
                // counts as a failed lookup. No entry may therefore have its own key as its text.
                QVERIFY2(!text.isEmpty() && text != QString::fromStdString(key), name);
            }
            // Both languages name the same placeholders.
            LANG = QStringLiteral("it");
            const QSet<QString> it = placeholder_names(t(key));
            LANG = QStringLiteral("en");
            QVERIFY2(placeholder_names(t(key)) == it, name);
        }
    }

    void exactTexts_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("expected");
        // Names each row after key and language, as in "sec_tx/en", so one failing text can be
        // picked out or run alone.
        auto row = [](const char* key, const char* lang, const QString& text) {
            QTest::addRow("%s/%s", key, lang)
                << QString::fromLatin1(key) << QString::fromLatin1(lang) << text;
        };
        // U+FE0F asks for the emoji form of the sign before it and is invisible in most editors.
        // It and the two blanks after it are part of the expected text.
        row("sec_settings", "it", QString::fromUtf16(u"\u2699\uFE0F  IMPOSTAZIONI"));
        row("sec_tx", "en", QString::fromUtf16(u"\U0001F399\uFE0F  TRANSMISSION"));
        row("btn_monitor", "it", QString::fromUtf16(u"\U0001F39A\uFE0F  Monitora audio"));
        row("help_s2_title", "en", QString::fromUtf16(u"\U0001F39A\uFE0F  AUDIO LEVELS"));
        row("sec_conn", "it", QString::fromUtf16(u"\U0001F4E1  CONNESSIONE"));
        row("btn_help", "en", QString::fromUtf16(u"\u2753  Help"));
        row("role_studio", "it", QString::fromUtf16(u"\U0001F3E0  STUDIO  (studio principale)"));
        row("role_remoto", "en", QString::fromUtf16(u"\U0001F4CD  REMOTE  (external location)"));
        // The connect and disconnect texts have three blanks after the sign and no U+FE0F, unlike
        // the section titles.
        row("btn_connect", "en", QString::fromUtf16(u"\u25B6   CONNECT"));
        row("btn_disconnect", "it", QString::fromUtf16(u"\u25A0   DISCONNETTI"));
        row("codec_fail", "it",
            QString::fromUtf16(u"\u26A0  Opus non trovato \u2014 uso PCM+zlib"));
        // The version is part of the text, so a change of it in the table has to be made in this
        // row as well.
        row("app_subtitle", "it",
            QStringLiteral("Contribuzione audio professionale  |  v1.4.1 beta"));
        // Placeholders are expected in raw form, because exactTexts() calls t() without values.
        row("status_relay", "en",
            QString::fromUtf16(u"\U0001F4E1 Relay reached  \u00B7  room {room}  \u00B7  "
                               u"waiting for peer..."));
        row("buf_label", "it",
            QString::fromUtf16(u"Buffer: {lvl} frame / {ms} ms  \u00B7  {codec}"));
        row("err_conn", "it",
            QStringLiteral("Impossibile connettersi al relay TCP {ip}:{port}\n\n{err}"));
        row("mode_b_hint", "it",
            QString::fromUtf16(u"\U0001F4A1 Pi\u00F9 istanze sullo stesso PC \u2192 usa porte "
                               u"diverse (7500, 7501\u2026)"));
        row("stream_clients", "en", QString::fromUtf16(u"\u25CF {n} client(s) connected"));
        row("cue_hint", "it",
            QString::fromUtf16(u"Premi per segnalare al REMOTO\nche \u00E8 in diretta"));
        row("cue_active_hint", "en", QString::fromUtf16(u"\U0001F534 REMOTE ON AIR\nPress to end"));
        row("cue_go", "it", QString::fromUtf16(u"\U0001F534  VAI IN DIRETTA"));
        row("onair_end", "en", QString::fromUtf16(u"\u2B1B  END OF BROADCAST"));
        row("onair_live_hint", "en", QStringLiteral("You're on air!"));
        row("chat_empty", "it",
            QString::fromUtf16(u"\u2014 Nessun messaggio. Connettiti per chattare con il peer. "
                               u"\u2014"));
        row("chat_offline", "en",
            QString::fromUtf16(u"\u26A0 Connect to the relay to send messages"));
        row("sec_chat", "en", QString::fromUtf16(u"\U0001F4AC  CHAT"));
        row("help_title", "it", QString::fromUtf16(u"Istruzioni \u2014 Velmora Nuvessa"));
        row("err_ip", "it", QStringLiteral("Inserisci l'IP del relay"));
#ifndef Q_OS_MACOS
        // Left out on macOS, where the table has another text under this key.
        // platformNoteFollowsTheSystem() checks the macOS wording on every system.
        row("help_smartscreen", "it",
            QString::fromUtf16(u"\u26A0\uFE0F  SmartScreen: al primo avvio clicca \"Ulteriori "
                               u"informazioni\" \u2192 \"Esegui comunque\""));
#endif
    }

    void exactTexts() {
        QFETCH(QString, key);
        QFETCH(QString, lang);
        QFETCH(QString, expected);
        LANG = lang;
        const QString got = t(key.toStdString());
        // A plain comparison would print two strings that may look identical, for example when
        // only U+FE0F or a blank is missing. The code points show where they differ.
        QVERIFY2(
            got == expected,
            qPrintable(
                QStringLiteral("got [%1] want [%2]").arg(code_points(got), code_points(expected))));
    }

    // Checks that the help sections have the same layout in both languages, then samples single
    // lines for their exact text and role.
    void helpBodies() {
        const QSet<QString> roles{"text", "muted", "green", "yellow", "red", "orange", "accent"};
        // Number of lines per section, blank ones included, and the same for both languages.
        // Adding a help line means raising its number here.
        const std::pair<const char*, int> sizes[] = {
            {"help_s1", 7}, {"help_s2", 8}, {"help_s3", 10}, {"help_s4", 14}, {"help_s5", 11}};
        for (const auto& [key, n] : sizes) {
            // Read while LANG is Italian: cleanup() or initTestCase() guarantees that for the
            // first round, the reset two statements below for the later ones.
            const QList<HelpLine> it = help_body(key);
            LANG = QStringLiteral("en");
            const QList<HelpLine> en = help_body(key);
            LANG = QStringLiteral("it");
            // A failed QCOMPARE leaves the function, so the two size checks keep the indexing in
            // the loop below within both lists.
            QCOMPARE(it.size(), n);
            QCOMPARE(en.size(), n);
            for (int i = 0; i < n; ++i) {
                QVERIFY2(roles.contains(it[i].role), key);
                // Roles and blank lines have to match position by position, so a line inserted in
                // one language only is caught even if another was dropped to keep the count.
                QCOMPARE(it[i].role, en[i].role);
                QCOMPARE(it[i].text.isEmpty(), en[i].text.isEmpty());
            }
        }
        const QList<HelpLine> s1 = help_body("help_s1");
        // A blank spacer line still carries a role; an empty role would fail the check against the
        // known roles above.
        QCOMPARE(s1[3], (HelpLine{QString(), QStringLiteral("text")}));
        QCOMPARE(s1[4], (HelpLine{QString::fromUtf16(u"\U0001F7E1 Giallo  \u2192 nessuna "
                                                     u"risposta dal relay"),
                                  QStringLiteral("yellow")}));
        LANG = QStringLiteral("en");
        QCOMPARE(help_body("help_s1")[5],
                 (HelpLine{QString::fromUtf16(u"\U0001F7E0 Orange  \u2192 relay ok, waiting for "
                                              u"peer"),
                           QStringLiteral("orange")}));
        QCOMPARE(help_body("help_s2")[0],
                 (HelpLine{QStringLiteral("Click \"Monitor audio\" to open devices"),
                           QStringLiteral("text")}));
        QCOMPARE(help_body("help_s4")[9],
                 (HelpLine{QStringLiteral("Unstable 4G   96 kbps | Jitter 120-160 ms"),
                           QStringLiteral("muted")}));
        // The driver lines end with a blank and a web address in parentheses.
        static const QRegularExpression address(QStringLiteral(" \\(https?://[^ ()]+\\)$"));
        // LANG has been English since the "help_s1" check above, so these are the English lines.
        // Only the shape of the address is tested, which lets it change without touching the test.
        const QList<HelpLine> s3 = help_body("help_s3");
        // The two leading blanks and the padding after "macOS:" belong to the text: both labels
        // take nine characters, so the words after them line up.
        QVERIFY(s3[1].text.startsWith(QStringLiteral("  Windows: install VB-Cable")));
        QVERIFY(s3[2].text.startsWith(QStringLiteral("  macOS:   install BlackHole")));
        QVERIFY2(address.match(s3[1].text).hasMatch(), qPrintable(s3[1].text));
        QVERIFY2(address.match(s3[2].text).hasMatch(), qPrintable(s3[2].text));
        // Text keys are no help bodies.
        QVERIFY(help_body("sec_conn").isEmpty());
        // An unknown key gives an empty list, unlike t(), which hands the key back.
        QVERIFY(help_body("no_such_key").isEmpty());
    }

    // The calls to t() happen here, while the rows are built, so LANG has to be right at this
    // point and not when placeholders() runs.
    void placeholders_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("got");
        QTest::addColumn<QString>("expected");
        LANG = QStringLiteral("it");
        QTest::newRow("room") << LANG << t("status_peer", {{"room", "RADIO1"}})
                              << QString::fromUtf16(u"\u2714 PEER CONNESSO  \u00B7  stanza RADIO1");
        QTest::newRow("integers and text")
            << LANG << t("buf_label", {{"lvl", 4}, {"ms", 80}, {"codec", "Opus"}})
            << QString::fromUtf16(u"Buffer: 4 frame / 80 ms  \u00B7  Opus");
        // An exception can be passed as a value and is shown by its message. The port comes out as
        // plain digits, 7400, without a group separator.
        QTest::newRow("error by its message")
            << LANG
            << t("err_conn", {{"ip", "10.0.0.1"},
                              {"port", 7400},
                              {"err", std::runtime_error("Connection refused")}})
            << QStringLiteral(
                   "Impossibile connettersi al relay TCP 10.0.0.1:7400\n\n"
                   "Connection refused");
        QTest::newRow("no values: braces untouched")
            << LANG << t("buf_label")
            << QString::fromUtf16(u"Buffer: {lvl} frame / {ms} ms  \u00B7  {codec}");
        QTest::newRow("unknown names ignored")
            << LANG << t("stream_clients", {{"count", 3}, {"n", 2}, {"x", "y"}})
            << QString::fromUtf16(u"\u25CF 2 client connesso/i");
        // A placeholder without a matching value stays in the text, even though other values were
        // passed.
        QTest::newRow("only unknown names") << LANG << t("stream_clients", {{"count", 3}})
                                            << QString::fromUtf16(u"\u25CF {n} client connesso/i");
        // Inserted values must not be searched again. Replacing name after name in the order given
        // would first put "{lvl}" in place of {ms} and then turn it into 4, giving "4 frame / 4
        // ms".
        QTest::newRow("values are not expanded again")
            << LANG << t("buf_label", {{"ms", "{lvl}"}, {"lvl", 4}, {"codec", "{codec}"}})
            << QString::fromUtf16(u"Buffer: 4 frame / {lvl} ms  \u00B7  {codec}");
        QTest::newRow("text without placeholders")
            << LANG << t("status_ready", {{"room", "X"}}) << QStringLiteral("Pronto");
        LANG = QStringLiteral("en");
        QTest::newRow("english") << LANG << t("stream_clients", {{"n", 12}})
                                 << QString::fromUtf16(u"\u25CF 12 client(s) connected");
        // cleanup() runs after the rows, not after this function, so without the reset the first
        // row would start in English.
        LANG = QStringLiteral("it");
    }

    void placeholders() {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }

    void missingKeyAndLanguage() {
        QCOMPARE(t("no_such_key"), QStringLiteral("no_such_key"));
        QCOMPARE(t("no_such_key", {{"room", "X"}}), QStringLiteral("no_such_key"));
        // The key returned for a failed lookup is not treated as a template: {room} stays although
        // a value for it is given.
        QCOMPARE(t("{room}", {{"room", "X"}}), QStringLiteral("{room}"));
        // A language the table lacks falls back to Italian.
        LANG = QStringLiteral("fr");
        QCOMPARE(t("status_ready"), QStringLiteral("Pronto"));
        // help_body() follows the same fallback as t(). first() needs a non-empty list, so this
        // line relies on it.
        QCOMPARE(help_body("help_s5").first().text,
                 QStringLiteral("Scambia messaggi di testo con il peer"));

        // The fallback chain on a small table: lang -> "it" -> key.
        TrTable table;
        table["only_it"] = {{QStringLiteral("it"), QStringLiteral("solo {x}")}};
        // Has neither English nor Italian, so a request for "en" runs through the whole chain and
        // ends at the key.
        table["only_de"] = {{QStringLiteral("de"), QStringLiteral("nur")}};
        table["list"] = {{QStringLiteral("en"), QList<HelpLine>{{QStringLiteral("a"), {}}}}};
        QCOMPARE(tr_lookup(table, "only_it", QStringLiteral("en")), QStringLiteral("solo {x}"));
        // Values are filled in after the fallback too: the Italian "solo {x}" becomes "solo 1" for
        // an English request.
        QCOMPARE(tr_lookup(table, "only_it", QStringLiteral("en"), {{"x", 1}}),
                 QStringLiteral("solo 1"));
        QCOMPARE(tr_lookup(table, "only_de", QStringLiteral("en")), QStringLiteral("only_de"));
        QCOMPARE(tr_lookup(table, "only_de", QStringLiteral("de")), QStringLiteral("nur"));
        // The entry exists in the requested language but holds a list, which is no text, so the
        // lookup gives the key.
        QCOMPARE(tr_lookup(table, "list", QStringLiteral("en")), QStringLiteral("list"));
        QCOMPARE(tr_lookup(table, "absent", QStringLiteral("it"), {{"x", 1}}),
                 QStringLiteral("absent"));
    }

    void languageButtonNamesTheOtherLanguage() {
        // The label names the language a press would switch to, hence "EN" while Italian is
        // active.
        QCOMPARE(t("btn_lang"), QStringLiteral("EN"));
        LANG = QStringLiteral("en");
        QCOMPARE(t("btn_lang"), QStringLiteral("IT"));
    }

    void twoSwitchesReturnToTheStart() {
        // Sends each key through both lookups without sorting them by kind: a text key adds no
        // help lines, and a list key adds its own name from t(). Roles are appended so that a
        // changed role shows up as well.
        auto snapshot = [] {
            QStringList texts;
            for (const auto& key : tr_keys()) {
                texts << t(key);
                for (const HelpLine& line : help_body(key))
                    texts << line.text + line.role;
            }
            return texts;
        };
        // Anything other than "it" leads back to Italian, so two calls return to the start only
        // from "it".
        auto toggle = [] {
            LANG = LANG == QLatin1String("it") ? QStringLiteral("en") : QStringLiteral("it");
        };
        const QStringList before = snapshot();
        toggle();
        QCOMPARE(LANG, QStringLiteral("en"));
        const QStringList english = snapshot();
        QVERIFY(english != before);
        // The inequality above would hold after a single changed text; this one shows that the new
        // texts are the English ones.
        QCOMPARE(t("sec_rx"), QString::fromUtf16(u"\U0001F50A  RECEPTION"));
        toggle();
        QCOMPARE(LANG, QStringLiteral("it"));
        QCOMPARE(snapshot(), before);
    }

    // Builds both variants of the table, so the macOS and the other wording are tested on
    // whichever system runs this.
    void platformNoteFollowsTheSystem() {
        const TrTable mac = build_tr(true);
        const TrTable other = build_tr(false);
        const QString mac_it = QString::fromUtf16(
            u"\u26A0\uFE0F  macOS Gatekeeper: clic destro sull'app \u2192 Apri \u2192 Apri "
            u"(solo la prima volta)");
        const QString mac_en = QString::fromUtf16(
            u"\u26A0\uFE0F  macOS Gatekeeper: right-click the app \u2192 Open \u2192 Open "
            u"(first launch only)");
        const QString other_en = QString::fromUtf16(
            u"\u26A0\uFE0F  SmartScreen: at first launch click \"More info\" \u2192 \"Run "
            u"anyway\"");
        QCOMPARE(tr_lookup(mac, "help_smartscreen", QStringLiteral("it")), mac_it);
        QCOMPARE(tr_lookup(mac, "help_smartscreen", QStringLiteral("en")), mac_en);
        QCOMPARE(tr_lookup(other, "help_smartscreen", QStringLiteral("en")), other_en);
        // Everything else is the same on every system.
        QCOMPARE(mac.size(), other.size());
        // With equal sizes, finding each macOS key in the other table proves that the key sets are
        // the same; at() throws if one is absent. Only the platform note may differ.
        for (const auto& [key, entry] : mac) {
            if (key != "help_smartscreen") QVERIFY2(other.at(key) == entry, key.c_str());
        }
#ifdef Q_OS_MACOS
        // TR is the table the console uses, so this checks that it was built for the system at
        // hand.
        QCOMPARE(tr_lookup(TR, "help_smartscreen", QStringLiteral("en")), mac_en);
#else
        QCOMPARE(tr_lookup(TR, "help_smartscreen", QStringLiteral("en")), other_en);
#endif
    }
};

// The string table needs no windows, so the test runs on a QCoreApplication and works without a
// display.
QTEST_GUILESS_MAIN(StringsTest)
#include "strings_qttest.moc"
