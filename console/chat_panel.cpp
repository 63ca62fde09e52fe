// The chat section at the end of the right column.
#include "console/chat_panel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include "console/nick_file.h"
#include "console/strings.h"
#include "console/theme.h"
#include "console/ui_kit.h"

namespace vn {
namespace {

// Builds the chat section and keeps its history as a rich text document with a bounded number of
// blocks. The constructor lays out the nickname field, the history and the message row, loads the
// stored nickname and then connects the signals. Sending is only announced through sendRequested;
// the message field is read and emptied through message() and clearMessage(). Both own and
// received messages enter the history through append(), which cleans the text, styles it, trims
// old blocks and scrolls down. m_hasMessages tells whether the history holds messages or just the
// placeholder.
QTextCharFormat textStyle(const char* colour, int size, bool bold = false, bool italic = false) {
    QTextCharFormat f;
    f.setForeground(QColor(QLatin1String(colour)));
    f.setFont(ui_font(size, bold, italic));
    return f;
}

// Text as the history shows it: line breaks of any kind become one break each, other
// control characters go, so that a peer cannot garble or hide lines.
QString displayText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r')) {
            // The line feed that follows will add the break, so "a\r\nb" gives one break while a
            // lone carriage return gives its own.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) continue;
            out += QLatin1Char('\n');
        } else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            out += QLatin1Char('\n');
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\t')) {
            // This test has to come before the category test below, because line feed and tab are
            // control characters too and would be dropped there.
            out += c;
        } else if (c.category() == QChar::Other_Control || c == QChar(0x7f)) {
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

ChatPanel::ChatPanel(const QString& nickPath, QWidget* parent)
    : QGroupBox(t("sec_chat"), parent), m_nickPath(nickPath) {
    QVBoxLayout* v = ui::setUpSection(this);
    const QFont f9 = ui_font(9);
    const QString entryStyle =
        QStringLiteral("QLineEdit { background-color: %1; color: %2; border: none; }")
            .arg(C::panel, C::text);

    auto* nickRow = ui::row(this, 0, 4);
    auto* nh = ui::rowLayout(nickRow);
    auto* nickLabel = ui::label(nickRow, t("chat_nick_lbl"), C::text, f9);
    nickLabel->setMinimumWidth(ui::chars(f9, 9));
    nh->addWidget(nickLabel);
    m_nick = new QLineEdit(nickRow);
    m_nick->setObjectName(QStringLiteral("chatNickname"));
    m_nick->setFont(f9);
    m_nick->setStyleSheet(entryStyle);
    nh->addSpacing(4);
    nh->addWidget(m_nick, 1);
    nh->addSpacing(4);

    auto* histFrame = new QFrame(this);
    histFrame->setObjectName(QStringLiteral("chatHistoryFrame"));
    // The selector names this one object, so the rule does not spread to the child widgets.
    histFrame->setStyleSheet(
        QStringLiteral("#chatHistoryFrame { background-color: %1; }").arg(C::panel));
    auto* hf = new QVBoxLayout(histFrame);
    hf->setContentsMargins(0, 0, 0, 0);
    m_history = new QTextEdit(histFrame);
    m_history->setObjectName(QStringLiteral("chatHistory"));
    m_history->setReadOnly(true);
    m_history->setFont(f9);
    m_history->setWordWrapMode(QTextOption::WordWrap);
    m_history->setFrameShape(QFrame::NoFrame);
    m_history->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_history->setStyleSheet(
        QStringLiteral("QTextEdit { background-color: %1; color: %2; padding: 4px 6px; }"
                       " QScrollBar:vertical { background: %3; border: 0; width: 12px; }"
                       " QScrollBar::handle:vertical { background: %4; min-height: 16px; }"
                       " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
                       " { height: 0; }")
            .arg(C::panel, C::text, C::bg, C::border));
    // Room for eight lines of text. The extra 8 pixels are the 4 pixels of padding above and below
    // from the style sheet, so a line spacing of 15 gives 128 plus the frame on both sides.
    m_history->setFixedHeight(m_history->fontMetrics().lineSpacing() * 8 + 8 +
                              2 * m_history->frameWidth());
    hf->addWidget(m_history);
    auto* histHolder = new QWidget(this);
    auto* hh = new QVBoxLayout(histHolder);
    hh->setContentsMargins(0, 2, 0, 4);
    hh->addWidget(histFrame);
    v->addWidget(histHolder);

    auto* sendRow = ui::row(this, 0, 0);
    auto* sh = ui::rowLayout(sendRow);
    m_message = new QLineEdit(sendRow);
    m_message->setObjectName(QStringLiteral("chatMessage"));
    m_message->setFont(f9);
    m_message->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: %1; color: %2; border: none;"
                       " padding: 3px 0px; }")
            .arg(C::panel, C::text));
    sh->addWidget(m_message, 1);
    sh->addSpacing(4);
    m_send = new QPushButton(t("chat_btn_send"), sendRow);
    m_send->setObjectName(QStringLiteral("chatSend"));
    m_send->setFont(f9);
    ui::styleButton(m_send, C::btn_off, C::border, C::text, C::text, 12, 3);
    sh->addWidget(m_send);

    // Filled before the update is attached, so building writes nothing.
    m_nick->setText(loadNick(m_nickPath));
    // textChanged also fires when code sets the text, not just on typing, so each change of the
    // field is saved at once.
    connect(m_nick, &QLineEdit::textChanged, this,
            [this](const QString& text) { saveNick(m_nickPath, text); });
    // The button and the Enter key take the same path. Neither adds to the history nor empties the
    // field here.
    connect(m_send, &QPushButton::clicked, this, &ChatPanel::sendRequested);
    connect(m_message, &QLineEdit::returnPressed, this, &ChatPanel::sendRequested);
    showPlaceholder();
}

QString ChatPanel::nickname() const {
    return m_nick->text();
}

QString ChatPanel::message() const {
    return m_message->text();
}

void ChatPanel::clearMessage() {
    m_message->clear();
}

void ChatPanel::focusNickname() {
    m_nick->setFocus(Qt::OtherFocusReason);
}

// Drops whatever the history holds. Resetting the flag makes the next append() remove the
// placeholder instead of adding below it.
void ChatPanel::showPlaceholder() {
    m_history->clear();
    QTextCursor c(m_history->document());
    c.insertText(t("chat_empty"), textStyle(C::muted, 8, false, true));
    m_hasMessages = false;
}

// Adds one message as "[HH:mm] nick: text"; mine only selects the colour of the nickname.
void ChatPanel::append(const QString& nick, const QString& message, bool mine) {
    QTextCursor c(m_history->document());
    if (!m_hasMessages) {
        m_history->clear();
        c = QTextCursor(m_history->document());
        m_hasMessages = true;
    } else {
        c.movePosition(QTextCursor::End);
        // The break goes before a new message rather than after it, so the history never ends in
        // an empty line that would count towards the limit.
        c.insertBlock();
    }
    c.movePosition(QTextCursor::End);
    c.insertText(QTime::currentTime().toString(QStringLiteral("[HH:mm] ")), textStyle(C::muted, 8));
    c.insertText(displayText(nick) + QStringLiteral(": "),
                 mine ? textStyle(C::accent, 9, true) : textStyle(C::green, 9, true));
    // The empty format drops the bold, coloured style of the nickname, which the text would
    // otherwise inherit, and falls back to the widget's own font and colour.
    c.insertText(displayText(message), QTextCharFormat());

    QTextDocument* doc = m_history->document();
    // Counts blocks, not messages: each line break within a message starts another block, so
    // trimming can remove just the first lines of a long message.
    const int excess = doc->blockCount() - MAX_LINES;
    if (excess > 0) {
        QTextCursor cut(doc);
        // The cursor starts at position 0, so the selection spans the oldest blocks. With an
        // excess of 2, blocks 0 and 1 go along with their breaks, and block 2 becomes the first.
        cut.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    // Runs on every append, so a reader who has scrolled up is brought back to the newest message.
    m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
}

void ChatPanel::showReceived(const QString& nick, const QString& message) {
    append(nick.isEmpty() ? QStringLiteral("?") : nick, message, false);
    // No active window means that the user is working in another application, so a sound calls
    // attention to the message. bellRung reports the same event to listeners.
    if (QApplication::activeWindow() == nullptr) {
        QApplication::beep();
        emit bellRung();
    }
}

// Returns one entry per block, time and nickname included. A message with line breaks takes
// several entries, and the placeholder is returned too while there are no messages.
QStringList ChatPanel::historyLines() const {
    QStringList lines;
    for (QTextBlock b = m_history->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

}  // namespace vn
