// The streaming output section: output mode, local stream URL and port, the stream server's
// state and the relay's listening URL for the room, each URL with a copy button.
#pragma once

#include <QGroupBox>
#include <QString>
#include <QTimer>
#include <optional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vn {

class StreamPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit StreamPanel(QWidget* parent = nullptr);

    // 0 = Mode A (audio device), 1 = Mode B (stream URL).
    int mode() const;
    // Selects the mode and shows its sub-panel.
    void setMode(int mode);
    QString streamPort() const;
    void setStreamPort(const QString& text);
    QString streamUrl() const;
    QString relayUrl() const;
    // The relay's listening URL for the room: its listen token names the room (https and the
    // relay's HTTPS port with TLS on). No token yet: a hint that the URL comes once connected;
    // an empty token (a relay that sends none, so listens by room code): the room code.
    void updateRelayUrl(const QString& relayAddress, const QString& room, bool tls = false,
                        const std::optional<QString>& token = std::nullopt);
    // The room's guest link (a browser takes the REMOTO place with it): shown only once the
    // relay told this end a token and a guest key, on the relay's HTTPS port with TLS on.
    void updateGuestLink(const QString& relayAddress, bool tls,
                         const std::optional<QString>& token, const std::optional<QString>& key);
    // The whole link, key included (empty while none is known); the label masks the key.
    QString guestLink() const;
    void copyGuestLink();
    // The hint stands where the URL will be: nothing to copy.
    bool relayUrlIsHint() const { return m_relayHint; }
    // The server's state: serving or not, and how many clients it has.
    void showServerState(bool serving, int clients);
    void copyStreamUrl();
    void copyRelayUrl();

    QButtonGroup* modeGroup() const { return m_mode; }
    QLineEdit* streamPortEdit() const { return m_port; }
    QLabel* streamUrlLabel() const { return m_streamUrl; }
    QLabel* relayUrlLabel() const { return m_relayUrl; }
    QLabel* statusLabel() const { return m_status; }
    QWidget* modeAPanel() const { return m_modeA; }
    QWidget* modeBPanel() const { return m_modeB; }
    QLabel* encoderLabel() const { return m_encoder; }
    QPushButton* copyStreamButton() const { return m_copyStream; }
    QPushButton* copyRelayButton() const { return m_copyRelay; }
    QWidget* guestPanel() const { return m_guest; }
    QLabel* guestLinkLabel() const { return m_guestLink; }
    QPushButton* copyGuestButton() const { return m_copyGuest; }
    QTimer& copiedTimer() { return m_copiedTimer; }

  signals:
    // The copy confirmation is over: the status wants the server's state again.
    void serverStateWanted();

  private:
    void showMode();
    void updateStreamUrl();

    QButtonGroup* m_mode = nullptr;
    QWidget* m_modeA = nullptr;
    QWidget* m_modeB = nullptr;
    QLabel* m_encoder = nullptr;
    QLabel* m_streamUrl = nullptr;
    QLineEdit* m_port = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_relayUrl = nullptr;
    bool m_relayHint = false;
    QPushButton* m_copyStream = nullptr;
    QPushButton* m_copyRelay = nullptr;
    QWidget* m_guest = nullptr;
    QLabel* m_guestLink = nullptr;
    QPushButton* m_copyGuest = nullptr;
    QString m_guestFull;  // what Copy gives; the label shows it with the key masked
    QTimer m_copiedTimer;
};

}  // namespace vn
