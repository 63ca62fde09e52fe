// The settings section: codec bit rate, jitter-buffer depth and the codec note.
#pragma once

#include <QGroupBox>
#include <QString>

class QCheckBox;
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
    // Keep every frame: a backlog is won back by time compression alone, never cut.
    bool keepEveryFrame() const;
    void setKeepEveryFrame(bool keep);

    QComboBox* bitrateBox() const { return m_bitrate; }
    QComboBox* jitterBox() const { return m_jitter; }
    QLabel* codecNote() const { return m_codecNote; }
    QCheckBox* keepFramesBox() const { return m_keepFrames; }

  private:
    QComboBox* m_bitrate = nullptr;
    QComboBox* m_jitter = nullptr;
    QLabel* m_codecNote = nullptr;
    QCheckBox* m_keepFrames = nullptr;
};

}  // namespace vn
