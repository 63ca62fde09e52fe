// The on-air area: the studio's cue button and the remote end's on-air indicator, one of
// them shown at a time by role. Both faces keep their state whichever one is shown.
#pragma once

#include <QFrame>
#include <QTimer>

class QLabel;
class QPushButton;

namespace vn {

class OnAirPanel : public QFrame {
    Q_OBJECT
  public:
    enum class Remote { Waiting, OnAir, Ended };

    explicit OnAirPanel(QWidget* parent = nullptr);

    // Shows the studio face for the studio role and the remote face for any other.
    void setRole(int role);
    // The studio's cue flag as the link holds it.
    void showStudioCue(bool onAir);
    // A cue from the studio, whatever face is shown: on air lights and blinks the indicator,
    // off shows the end and brings the waiting hint back after a while.
    void showReceivedCue(bool onAir);
    // Both faces idle, pending changes cancelled.
    void reset();
    // Puts back the remote face's look from a panel this one replaces: steady on air (no new
    // blink, no new cue came), or ended with its hint returning after `hintReturnMs`
    // (negative: already back).
    void restoreRemote(Remote state, int hintReturnMs);
    // Milliseconds until the ended hint returns, or -1 when none is pending.
    int hintReturnRemaining() const;

    Remote remoteState() const { return m_remote; }
    QWidget* studioFace() const { return m_studio; }
    QWidget* remoteFace() const { return m_remoteFace; }
    QPushButton* cueButton() const { return m_cueButton; }
    QLabel* cueHint() const { return m_cueHint; }
    QLabel* indicator() const { return m_indicator; }
    QLabel* indicatorHint() const { return m_indicatorHint; }
    // The indicator's background now, "#rrggbb".
    QString indicatorBackground() const { return m_indicatorBg; }
    // The delayed changes, for tests that drive them.
    QTimer& blinkOffTimer() { return m_blinkOff; }
    QTimer& blinkNextTimer() { return m_blinkNext; }
    QTimer& hintReturnTimer() { return m_hintReturn; }

  signals:
    void cueClicked();

  private:
    void blink(int cycles);
    void styleIndicator(const char* bg, const char* fg, const char* ring);
    void cancelBlink();

    QWidget* m_studio = nullptr;
    QPushButton* m_cueButton = nullptr;
    QLabel* m_cueHint = nullptr;
    QWidget* m_remoteFace = nullptr;
    QLabel* m_indicator = nullptr;
    QLabel* m_indicatorHint = nullptr;
    Remote m_remote = Remote::Waiting;
    QString m_indicatorBg;
    QString m_indicatorStyle;  // foreground and ring of the current look
    QTimer m_blinkOff;
    QTimer m_blinkNext;
    QTimer m_hintReturn;
    int m_blinkCycles = 0;
};

}  // namespace vn
