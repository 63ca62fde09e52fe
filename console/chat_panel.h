// The chat section: the nickname row, the history of this run's messages and the message row.
#pragma once

#include <QGroupBox>
#include <QString>

class QLineEdit;
class QPushButton;
class QTextEdit;

namespace vn {

class ChatPanel : public QGroupBox {
    Q_OBJECT
  public:
    // Lines the history keeps; older ones go first.
    static constexpr int MAX_LINES = 50;

    // The nickname field starts from the file at nickPath and saves every change back to it.
    explicit ChatPanel(const QString& nickPath, QWidget* parent = nullptr);

    QString nickname() const;
    QString message() const;
    void clearMessage();
    void focusNickname();
    // Appends one line: time stamp, nickname and message, own or received.
    void append(const QString& nick, const QString& message, bool mine);
    // A message from the peer; rings the bell when the program is in the background.
    void showReceived(const QString& nick, const QString& message);
    void showPlaceholder();

    bool hasMessages() const { return m_hasMessages; }
    // The history's lines as plain text.
    QStringList historyLines() const;
    QLineEdit* nicknameEdit() const { return m_nick; }
    QLineEdit* messageEdit() const { return m_message; }
    QPushButton* sendButton() const { return m_send; }
    QTextEdit* history() const { return m_history; }

  signals:
    // Send or Return in the message field.
    void sendRequested();
    // The peer's message arrived while no window of the program had the focus.
    void bellRung();

  private:
    QString m_nickPath;
    QLineEdit* m_nick = nullptr;
    QTextEdit* m_history = nullptr;
    QLineEdit* m_message = nullptr;
    QPushButton* m_send = nullptr;
    bool m_hasMessages = false;
};

}  // namespace vn
