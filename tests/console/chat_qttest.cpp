// The chat of the real main window: the order of the send checks, Send and Return, the
// history's placeholder, styles and 50-line cap, received messages and the bell, hostile
// text, and the nickname file with its failures.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "console/nick_file.h"
#include "console/strings.h"
#include "console/theme.h"
#include "window_fixture.h"

using namespace vn;
using namespace vn::test;

namespace {

// The style of the text at a position of the history: colour, point size, bold, italic.
struct Style {
    QString colour;
    int points;
    bool bold;
    bool italic;
    bool operator==(const Style&) const = default;
};

Style styleAt(QTextEdit* view, int block, int column) {
    QTextCursor c(view->document()->findBlockByNumber(block));
    c.setPosition(c.position() + column + 1);
    const QTextCharFormat f = c.charFormat();
    return {f.foreground().style() == Qt::NoBrush ? QString() : f.foreground().color().name(),
            f.font().pointSize(), f.font().bold(), f.font().italic()};
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

class ChatTest : public QObject {
    Q_OBJECT

  private slots:
    void cleanup() { LANG = QStringLiteral("it"); }
    void send_checks_link_before_nickname();
    void blank_message_does_nothing();
    void received_messages_and_styles();
    void history_keeps_fifty_lines();
    void hostile_text_is_shown_safely();
    void bell_only_in_background();
    void nickname_saved_on_every_change();
    void nickname_file_load_data();
    void nickname_file_load();
    void nickname_unwritable_home();
};

void ChatTest::send_checks_link_before_nickname() {
    Console c;
    c.win->show();
    ChatPanel* chat = c.win->chatPanel();
    chat->nicknameEdit()->clear();
    chat->messageEdit()->setText(QStringLiteral("ciao"));
    chat->sendButton()->click();
    QCOMPARE(c.win->statusPanel()->statusText(), t("chat_offline"));
    QVERIFY(shows_colour(c.win->statusPanel()->led(), QColor(C::red)));
    QCOMPARE(chat->messageEdit()->text(), QStringLiteral("ciao"));
    QVERIFY(!chat->hasMessages());

    // Return in the message field goes the same way; Return in the nickname field does not.
    c.win->statusPanel()->showStatus(QStringLiteral("-"), QLatin1String(C::muted));
    QTest::keyClick(chat->nicknameEdit(), Qt::Key_Return);
    QCOMPARE(c.win->statusPanel()->statusText(), QStringLiteral("-"));
    QTest::keyClick(chat->messageEdit(), Qt::Key_Return);
    QCOMPARE(c.win->statusPanel()->statusText(), t("chat_offline"));
}

void ChatTest::blank_message_does_nothing() {
    Console c;
    ChatPanel* chat = c.win->chatPanel();
    chat->messageEdit()->setText(QStringLiteral(" \t  "));
    chat->sendButton()->click();
    QCOMPARE(c.win->statusPanel()->statusText(), t("status_ready"));
    QCOMPARE(chat->messageEdit()->text(), QStringLiteral(" \t  "));
    QCOMPARE(chat->historyLines(), QStringList{t("chat_empty")});
}

void ChatTest::received_messages_and_styles() {
    Console c;
    ChatPanel* chat = c.win->chatPanel();
    QTextEdit* view = chat->history();
    QCOMPARE(styleAt(view, 0, 0), (Style{QColor(C::muted).name(), 8, false, true}));

    const QString stamp = QTime::currentTime().toString(QStringLiteral("[HH:mm] "));
    emit c.win->controller().chatReceived(QString(), QStringLiteral("ok"));
    emit c.win->controller().chatReceived(QStringLiteral("Luca"), QString());
    chat->append(QStringLiteral("Anna"), QStringLiteral("va bene"), true);
    const QStringList lines = chat->historyLines();
    QCOMPARE(lines.size(), 3);  // the placeholder went with the first message
    // A minute may turn between the stamp above and the messages; compare what follows it.
    QCOMPARE(lines[0].mid(stamp.size()), QStringLiteral("?: ok"));
    QCOMPARE(lines[1].mid(stamp.size()), QStringLiteral("Luca: "));
    QCOMPARE(lines[2].mid(stamp.size()), QStringLiteral("Anna: va bene"));
    QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d\\] ")).match(lines[0]).hasMatch());

    const int nick = stamp.size();
    QCOMPARE(styleAt(view, 0, 0), (Style{QColor(C::muted).name(), 8, false, false}));
    QCOMPARE(styleAt(view, 0, nick), (Style{QColor(C::green).name(), 9, true, false}));
    QCOMPARE(styleAt(view, 2, nick), (Style{QColor(C::accent).name(), 9, true, false}));
    // The message itself carries no colour of its own: the view's text colour shows.
    QCOMPARE(styleAt(view, 2, nick + 6).colour, QString());
    QVERIFY(!styleAt(view, 2, nick + 6).bold);
}

void ChatTest::history_keeps_fifty_lines() {
    Console c;
    ChatPanel* chat = c.win->chatPanel();
    for (int i = 1; i <= 51; ++i)
        chat->append(QStringLiteral("n"), QStringLiteral("m%1").arg(i), i % 2 == 0);
    QStringList lines = chat->historyLines();
    QCOMPARE(lines.size(), 50);
    QVERIFY(lines.first().endsWith(QStringLiteral("n: m2")));
    QVERIFY(lines.last().endsWith(QStringLiteral("n: m51")));

    // A message of three lines pushes out three; its first lines go first when it ages.
    chat->append(QStringLiteral("n"), QStringLiteral("a\nb\nc"), false);
    lines = chat->historyLines();
    QCOMPARE(lines.size(), 50);
    QVERIFY(lines.first().endsWith(QStringLiteral("n: m5")));
    QCOMPARE(lines.mid(47), (QStringList{lines[47], QStringLiteral("b"), QStringLiteral("c")}));
    for (int i = 0; i < 48; ++i)
        chat->append(QStringLiteral("n"), QStringLiteral("x"), true);
    lines = chat->historyLines();
    QCOMPARE(lines.first(), QStringLiteral("b"));

    // The view ends at the newest line.
    QScrollBar* bar = chat->history()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
}

void ChatTest::hostile_text_is_shown_safely() {
    Console c;
    ChatPanel* chat = c.win->chatPanel();
    // Markup stays text, control characters go, each kind of line break makes one line.
    emit c.win->controller().chatReceived(QStringLiteral("<b>x</b>\x07"),
                                          QStringLiteral("a\r\nb\rc\x1b[31md\x7f"));
    const QStringList lines = chat->historyLines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].endsWith(QStringLiteral("<b>x</b>: a")), qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("b"));
    QCOMPARE(lines[2], QStringLiteral("c[31md"));
}

void ChatTest::bell_only_in_background() {
    Console c;
    QSignalSpy bells(c.win->chatPanel(), &ChatPanel::bellRung);
    c.win->show();
    QApplication::setActiveWindow(c.win.get());
    QTRY_VERIFY(QApplication::activeWindow() == c.win.get());
    emit c.win->controller().chatReceived(QStringLiteral("a"), QStringLiteral("focused"));
    QCOMPARE(bells.size(), 0);

    QApplication::setActiveWindow(nullptr);
    QTRY_VERIFY(QApplication::activeWindow() == nullptr);
    emit c.win->controller().chatReceived(QStringLiteral("a"), QStringLiteral("background"));
    QCOMPARE(bells.size(), 1);
    QCOMPARE(c.win->chatPanel()->historyLines().size(), 2);
}

void ChatTest::nickname_saved_on_every_change() {
    Console c;
    QVERIFY(!QFile::exists(c.nick_path()));  // building writes nothing
    QLineEdit* nick = c.win->chatPanel()->nicknameEdit();
    QTest::keyClicks(nick, QStringLiteral("  Ann"));
    QCOMPARE(readAll(c.nick_path()), QByteArray("Ann"));
    QTest::keyClicks(nick, QStringLiteral("a "));
    QCOMPARE(readAll(c.nick_path()), QByteArray("Anna"));
    QCOMPARE(nick->text(), QStringLiteral("  Anna "));  // the field keeps what was typed

    const QString thirty = QStringLiteral("ÀbcdefghijklmnopqrstuvwxyzABC").leftJustified(30, 'Z');
    nick->setText(thirty);
    QCOMPARE(QString::fromUtf8(readAll(c.nick_path())), thirty.left(24));
    // A new window (the next start) shows the stored form.
    VelmoraNuvessa again(c.backend, c.nick_path());
    QCOMPARE(again.chatPanel()->nickname(), thirty.left(24));
}

void ChatTest::nickname_file_load_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("shown");
    QTest::newRow("line break after the name") << QByteArray("Luca\n") << "Luca";
    QTest::newRow("blanks and tabs around") << QByteArray(" \tLuca \r\n") << "Luca";
    QTest::newRow("longer than 24 code points")
        << QString::fromUtf8("éééééééééééééééééééééééééééééé").toUtf8()
        << QString::fromUtf8("éééééééééééééééééééééééé");
    QTest::newRow("not UTF-8") << QByteArray(
                                      "Lu\xff\xfe"
                                      "ca")
                               << "";
    QTest::newRow("one megabyte") << QByteArray(1 << 20, 'a') << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void ChatTest::nickname_file_load() {
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Velmora/.vq_nick"));
    writeFile(path, content);
    QCOMPARE(loadNick(path), shown);
    VelmoraNuvessa w(std::make_shared<SteppedAudioBackend>(), path);
    QCOMPARE(w.chatPanel()->nickname(), shown);
    QCOMPARE(readAll(path), content);  // loading never rewrites what is stored
}

void ChatTest::nickname_unwritable_home() {
    QTemporaryDir dir;
    // The nickname's directory cannot be made: a file stands where it should be.
    writeFile(dir.filePath(QStringLiteral("Velmora")), "not a directory");
    const QString blocked = dir.filePath(QStringLiteral("Velmora/.vq_nick"));
    saveNick(blocked, QStringLiteral("Anna"));
    QCOMPARE(loadNick(blocked), QString());
    // The file's place is a directory: nothing is written and the directory stays.
    const QString asDir = dir.filePath(QStringLiteral("other/.vq_nick"));
    QVERIFY(QDir().mkpath(asDir));
    QCOMPARE(loadNick(asDir), QString());
    saveNick(asDir, QStringLiteral("Anna"));
    QVERIFY(QFileInfo(asDir).isDir());

    // The window still works and keeps what is typed for this run.
    VelmoraNuvessa w(std::make_shared<SteppedAudioBackend>(), blocked);
    QTest::keyClicks(w.chatPanel()->nicknameEdit(), QStringLiteral("Anna"));
    QCOMPARE(w.chatPanel()->nickname(), QStringLiteral("Anna"));
}

QTEST_MAIN(ChatTest)
#include "chat_qttest.moc"
