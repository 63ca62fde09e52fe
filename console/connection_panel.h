// The connection section: relay address, relay port, TLS choice, room code and role.
#pragma once

#include <QGroupBox>
#include <QString>

class QButtonGroup;
class QCheckBox;
class QLineEdit;

namespace vn {

class ConnectionPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit ConnectionPanel(QWidget* parent = nullptr);

    QString relayAddress() const;
    QString relayPort() const;
    QString room() const;
    int role() const;
    // TLS to the relay, its certificate checked against the system's trust store.
    bool tls() const;
    void setRelayAddress(const QString& text);
    void setRelayPort(const QString& text);
    void setRoom(const QString& text);
    // Selects the role without running its command, as a restore does.
    void setRole(int role);
    // Sets the TLS choice as a restore does: the port field stays as it is.
    void setTls(bool on);

    QLineEdit* relayAddressEdit() const { return m_address; }
    QLineEdit* relayPortEdit() const { return m_port; }
    QLineEdit* roomEdit() const { return m_room; }
    QButtonGroup* roleGroup() const { return m_role; }
    QCheckBox* tlsCheck() const { return m_tls; }

  signals:
    // The user chose a role.
    void roleChanged(int role);
    // The relay address or the room code changed, by typing or by a setter.
    void relayUrlInputsChanged();
    // The TLS choice changed, by the user or by setTls.
    void tlsChanged(bool on);

  private:
    QLineEdit* m_address = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_room = nullptr;
    QButtonGroup* m_role = nullptr;  // button ids are the role codes
    QCheckBox* m_tls = nullptr;
};

}  // namespace vn
