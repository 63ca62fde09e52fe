// The settings section: codec bit rate, jitter-buffer depth and the codec note.
#pragma once

#include <QGroupBox>
#include <QString>

class QComboBox;
class QLabel;

namespace vn {

class SettingsPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit SettingsPanel(QWidget* parent = nullptr);

    QString bitrate() const;
    QString jitter() const;
    void setBitrate(const QString& kbps);
    void setJitter(const QString& ms);

    QComboBox* bitrateBox() const { return m_bitrate; }
    QComboBox* jitterBox() const { return m_jitter; }
    QLabel* codecNote() const { return m_codecNote; }

  private:
    QComboBox* m_bitrate = nullptr;
    QComboBox* m_jitter = nullptr;
    QLabel* m_codecNote = nullptr;
};

}  // namespace vn
