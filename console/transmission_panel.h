// The transmission section: input device, input level meter and the audio monitor button.
#pragma once

#include <QGroupBox>
#include <QStringList>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace vn {

class VUMeter;

class TransmissionPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit TransmissionPanel(QWidget* parent = nullptr);
    ~TransmissionPanel() override;

    void setDevices(const QStringList& labels, std::optional<int> defaultIndex);
    std::optional<int> inputDevice() const;
    // The monitor started or stopped; a stopped one leaves the meter at its floor.
    void setMonitoring(bool monitoring);
    // The monitor is off limits while a link runs.
    void setLinkActive(bool active);

    VUMeter& meter() const { return *m_meter; }
    QComboBox* deviceBox() const { return m_device; }
    QPushButton* refreshButton() const { return m_refresh; }
    QPushButton* monitorButton() const { return m_monitor; }
    QLabel* monitorHint() const { return m_monitorHint; }

  signals:
    void refreshRequested();
    void monitorRequested();

  private:
    void showMonitorLook(bool monitoring);

    QComboBox* m_device = nullptr;
    QPushButton* m_refresh = nullptr;
    std::unique_ptr<VUMeter> m_meter;
    QPushButton* m_monitor = nullptr;
    QLabel* m_monitorHint = nullptr;
};

}  // namespace vn
