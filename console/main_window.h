// The console's main window: composes the header, the panels of both columns and the status
// bar around one link controller, and wires them together. Panels never reach into each
// other or into the link; everything passes through here.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>

#include "link/audio_device.h"

namespace vn {

class ChatPanel;
class ConnectionPanel;
class HeaderPanel;
class LinkPlot;
class LinkController;
class OnAirPanel;
class ReceptionPanel;
class SettingsPanel;
class StatusPanel;
class StreamPanel;
struct RememberedSettings;
class TransmissionPanel;

class VelmoraNuvessa : public QMainWindow {
    Q_OBJECT
  public:
    // No backend means the PortAudio devices of this machine. The nickname file is the
    // per-user one unless a path is given.
    explicit VelmoraNuvessa(std::shared_ptr<AudioBackend> backend = nullptr,
                            QString nickPath = QString());
    ~VelmoraNuvessa() override;

    LinkController& controller() const { return *m_controller; }
    HeaderPanel* headerPanel() const { return m_header; }
    ConnectionPanel* connectionPanel() const { return m_connection; }
    SettingsPanel* settingsPanel() const { return m_settings; }
    StreamPanel* streamPanel() const { return m_stream; }
    TransmissionPanel* transmissionPanel() const { return m_transmission; }
    ReceptionPanel* receptionPanel() const { return m_reception; }
    OnAirPanel* onAirPanel() const { return m_onAir; }
    ChatPanel* chatPanel() const { return m_chat; }
    StatusPanel* statusPanel() const { return m_status; }
    // The link plot and its window (made at the first opening).
    LinkPlot* linkPlot() const { return m_plot; }
    QWidget* plotWindow() const { return m_plotWindow; }

    // Where modal error dialogs go; tests set it to see title and text without a modal loop.
    QString recordingDir() const { return m_recordDir; }
    void setRecordingDir(const QString& dir);
    void setErrorDialogHandler(std::function<void(const QString&, const QString&)> handler);

  public slots:
    // Throws the content away and builds it again (the language switch); a running link or
    // monitor goes on and the new panels show it.
    void rebuildContent();
    void toggleLink();
    void toggleMonitor();
    void refreshDevices();
    void sendChat();
    void toggleRecording();
    // Opens the link plot window, or closes it when open.
    void togglePlot();
    void chooseRecordingFolder();
    void showHelp();
    // Rebuilds the whole content in the other language; the link, the monitor and the stream
    // server run on untouched, and the panels show them as they are.
    void changeLanguage();

  protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // Builds the whole content afresh from the controller's state.
    void buildContent();
    // Removes the old content and builds the new one, not yet shown.
    void replaceContent();
    void showNewContent();
    void wireController();
    void showError(const QString& title, const QString& text);
    void refreshStreamStatus();
    void updateRelayUrl();
    void fitHeight();
    void showRecordingState();
    void applySettings(const RememberedSettings& r);
    // Writes what the panels show now; called at close and at a Connect that starts.
    void rememberSettings();

    std::unique_ptr<LinkController> m_controller;
    QString m_nickPath;
    QString m_settingsPath;
    QString m_recordDir;
    QString m_recordFailure;  // shown until the next recording starts
    std::function<void(const QString&, const QString&)> m_errorDialog;
    bool m_fitted = false;
    bool m_noDevice = false;  // the device list came back without an input or an output

    HeaderPanel* m_header = nullptr;
    ConnectionPanel* m_connection = nullptr;
    SettingsPanel* m_settings = nullptr;
    StreamPanel* m_stream = nullptr;
    TransmissionPanel* m_transmission = nullptr;
    ReceptionPanel* m_reception = nullptr;
    OnAirPanel* m_onAir = nullptr;
    ChatPanel* m_chat = nullptr;
    StatusPanel* m_status = nullptr;
    QWidget* m_plotWindow = nullptr;
    LinkPlot* m_plot = nullptr;
};

}  // namespace vn
