// The status bar: the LED, the status line and the Connect / Disconnect button.
#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace vn {

class StatusPanel : public QWidget {
    Q_OBJECT
  public:
    explicit StatusPanel(QWidget* parent = nullptr);
    void showStatus(const QString& text, const QString& ledColour);
    // The main button offers to disconnect while a link runs.
    void setLinkActive(bool active);

    // The whole status text; the label may show it cut to its width (whole in its tooltip).
    QString statusText() const;
    QLabel* led() const { return m_led; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* mainButton() const { return m_button; }

  signals:
    void toggleRequested();

  private:
    QLabel* m_led = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_button = nullptr;
};

}  // namespace vn
