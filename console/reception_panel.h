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

    VUMeter& meter() const { return *m_meter; }
    QComboBox* deviceBox() const { return m_device; }
    QCheckBox* receiveBox() const { return m_receive; }
    QLabel* receiveHint() const { return m_receiveHint; }
    QLabel* bufferLabel() const { return m_buffer; }

  signals:
    // The user changed the receive box.
    void receiveToggled(bool on);

  private:
    QComboBox* m_device = nullptr;
    QCheckBox* m_receive = nullptr;
    QLabel* m_receiveHint = nullptr;
    std::unique_ptr<VUMeter> m_meter;
    QLabel* m_buffer = nullptr;
};

}  // namespace vn
