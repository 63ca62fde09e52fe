// The reception section: output device, the receive switch, output level meter and the
// jitter-buffer readout.
#pragma once

#include <QGroupBox>
#include <QStringList>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace vn {

class VUMeter;

class ReceptionPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit ReceptionPanel(QWidget* parent = nullptr);
    ~ReceptionPanel() override;

    void setDevices(const QStringList& labels, std::optional<int> defaultIndex);
    std::optional<int> outputDevice() const;
    bool receiveChecked() const;
    // Ticks or clears the box without running its command, as a restore does.
    void setReceiveChecked(bool on);
    // Shows what the receive setting means now; the meter drops to its floor.
    void showReceive(bool on);
    void showBuffer(int frames, int ms, const QString& codec);
    void clearBuffer();
    // The link's counters, shown on the buffer readout's tooltip.
    void showLinkCounters(const QString& text);

    // Recording both sides: offered while a link or the monitor runs.
    void setRecordAvailable(bool available);
    void showRecording(bool on);
    // Idle: where the next recording goes. Running: the elapsed time. Failed: why it stopped.
    void showRecordingIdle(const QString& dir);
    void showRecordingTime(double seconds);
    void showRecordingFailure(const QString& text);

    VUMeter& meter() const { return *m_meter; }
    QComboBox* deviceBox() const { return m_device; }
    QCheckBox* receiveBox() const { return m_receive; }
    QLabel* receiveHint() const { return m_receiveHint; }
    QLabel* bufferLabel() const { return m_buffer; }
    QPushButton* plotButton() const { return m_plotButton; }
    QPushButton* recordButton() const { return m_record; }
    QPushButton* recordFolderButton() const { return m_recordFolder; }
    QLabel* recordInfo() const { return m_recordInfo; }

  signals:
    // The user changed the receive box.
    void receiveToggled(bool on);
    void recordRequested();
    void plotRequested();
    void recordFolderRequested();

  private:
    QComboBox* m_device = nullptr;
    QCheckBox* m_receive = nullptr;
    QLabel* m_receiveHint = nullptr;
    std::unique_ptr<VUMeter> m_meter;
    QLabel* m_buffer = nullptr;
    QPushButton* m_plotButton = nullptr;
    QPushButton* m_record = nullptr;
    QPushButton* m_recordFolder = nullptr;
    QLabel* m_recordInfo = nullptr;
};

}  // namespace vn
