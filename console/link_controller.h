// The link seen from the console: owns the audio engine and the local stream server, runs
// Connect, Disconnect, the monitor, the receive switch, the cue and the chat, and turns the
// engine's and the server's reports into signals on the GUI thread. It knows no widget, so a
// window-less program can drive it and panels can be rebuilt from its state at any time.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "console/link_history.h"
#include "link/audio_device.h"
#include "link/audio_engine.h"
#include "link/recorder.h"
#include "stream/stream_server.h"

namespace vn {

// Where the link stands, as the status line and the LED show it.
enum class LinkPhase { Idle, Connecting, RelayReached, PeerConnected, PeerSilent, Lost, Rejoining };

// What Connect reads from the fields, as typed.
struct LinkSettings {
    QString relayAddress;
    QString relayPort;
    QString room;
    int role = 1;
    int bitrate = 128;
    int jitterMs = 80;
    std::optional<int> inputDevice;
    std::optional<int> outputDevice;
    bool streamMode = false;  // Mode B: also serve the received audio on loopback
    QString streamPort;
    bool tls = false;  // TLS to the relay, its certificate checked
    QString caFile;    // PEM file of the authority to trust; empty: the system's trust store
    bool keepEveryFrame = false;  // a backlog is compressed away, never cut
};

// A failed user action, for a modal error dialog.
struct LinkError {
    QString title;
    QString text;
};

enum class ChatResult { Blank, Offline, NoNickname, Sent };

// What a send did, and the texts as they went out (trimmed and cut as the wire allows).
struct ChatOutcome {
    ChatResult result = ChatResult::Blank;
    QString nickname;
    QString message;
};

class LinkController : public QObject {
    Q_OBJECT
  public:
    // No backend means the PortAudio devices of this machine.
    explicit LinkController(std::shared_ptr<AudioBackend> backend = nullptr,
                            QObject* parent = nullptr);
    ~LinkController() override;

    // Operations. Those a user starts return the error to show, if any.
    std::optional<LinkError> connectLink(const LinkSettings& settings);
    void disconnectLink();
    std::optional<LinkError> toggleMonitor(std::optional<int> inputDevice,
                                           std::optional<int> outputDevice);
    void setReceiveEnabled(bool on);
    // Toggles the studio's cue; does nothing unless the peer is in the room.
    void toggleCue();
    // Checks the link before the nickname; sends the trimmed texts.
    ChatOutcome sendChat(const QString& nickname, const QString& message);
    // Stops whatever runs; for closing the window.
    void shutdown();
    // Status line text and LED: see the rules in setStatus.
    void setStatus(const QString& text, bool error = false, bool idle = false);
    // The same for a text that follows the language: `make` is asked again by retranslate.
    void setStatus(std::function<QString()> make, bool error = false, bool idle = false);
    // Rebuilds the status text in the current language; the LED keeps its colour.
    void retranslate();
    // Playout steered by the buffer's fill (on unless turned off; from the next link).
    void setDriftControl(bool on) { m_engine->set_drift_control(on); }
    // Keep every frame rather than cut a backlog (takes effect at once, also while linked).
    void setKeepEveryFrame(bool keep) { m_engine->set_keep_every_frame(keep); }
    // Where the link's events and counters are logged; empty: nowhere (next link).
    void setLogFile(const QString& path) { m_engine->set_log_file(path.toStdString()); }
    // The link's counters in one text, for the buffer readout's tooltip.
    QString countersText() const;

    // Records both sides into `dir` (made if missing) while a link or the monitor runs; stops
    // by itself when both have ended. The text to show when it cannot start.
    std::optional<QString> startRecording(const QString& dir);
    void stopRecording();
    bool isRecording() const { return m_recording; }
    // Seconds in each file so far, of the running or the last recording.
    double recordedSeconds() const;
    RecordingStatus recordingStatus() const;
    // The user's music folder, then a folder of the program.
    static QString defaultRecordingDir();
    // Test seam: the options of the next recording's writer.
    void setRecorderOptions(Recorder::Options options) { m_recorderOptions = options; }

    // The last five minutes of the link (one sample a second while linked), for the plot.
    const LinkHistory& history() const { return m_history; }
    // The clock of the history's samples.
    static double historyClock();

    // State, for panels built now or later.
    bool isActive() const { return m_active; }
    bool isMonitoring() const;
    bool isPeerConnected() const;
    LinkPhase linkPhase() const { return m_phase; }
    QString statusText() const { return m_statusText; }
    const char* ledColour() const { return m_ledColour; }
    bool cueActive() const { return m_cueActive; }
    bool receiveEnabled() const;
    // Whether this link serves the local stream (started in Mode B), and to how many clients.
    bool streamServing() const { return m_active && m_streamServing; }
    int streamClients() const;
    int streamPort() const;
    // Room of the running link as joined (trimmed, upper case).
    QString room() const { return m_room; }
    // The listen token the relay gave for this relay address and room (as typed), empty
    // from a relay that gives none; nothing before the relay has answered a JOIN for them.
    std::optional<QString> listenToken(const QString& relayAddress, const QString& room) const;
    // The key of the room's guest link, which the relay tells a STUDIO end with the token;
    // none from a relay that sends none, or for another relay or room.
    std::optional<QString> guestKey(const QString& relayAddress, const QString& room) const;

    // The meter timer, 20 ticks a second while a link or the monitor runs.
    bool meterTimerActive() const { return m_meterTimer.isActive(); }
    void startMeters();
    void tickMeters();

    AudioEngine& engine() { return *m_engine; }
    StreamServer& streamServer() { return *m_streamServer; }

  signals:
    void activeChanged(bool active);
    void linkPhaseChanged(vn::LinkPhase phase);
    void monitoringChanged(bool monitoring);
    void statusChanged(const QString& text, const QString& ledColour);
    void levelsChanged(float input, float output);
    // Frames held, their length in ms and the codec's name ("—" before it is known).
    void bufferChanged(int frames, int ms, const QString& codec);
    void receiveChanged(bool on);
    void streamClientsChanged(int clients);
    void streamPortChosen(int port);
    void cueActiveChanged(bool onAir);
    void cueReceived(bool onAir);
    void chatReceived(const QString& nickname, const QString& message);
    // The relay could not be reached at Connect; the link has ended. For an error dialog.
    void connectFailed(const QString& title, const QString& text);
    // The link's counters changed (at most 20 times a second while linked).
    void countersChanged(const QString& text);
    // The relay answered a JOIN with the room's listen token (see listenToken).
    void listenTokenChanged();
    void recordingChanged(bool on);
    // A sample was added to the history.
    void historyChanged();
    // A recording stopped by itself; the reason in the current language. The link goes on.
    void recordingFailed(const QString& text);

  private:
    void installHooks();
    void stopMonitor();
    void setPhase(LinkPhase phase);
    void stopMeters();
    void onLinkState(const LinkStatus& status);
    void endLink();
    void stopEngineAndStream();
    void setStatusColour(std::function<QString()> make, const char* colour);

    void stopRecordingWhenIdle();

    std::unique_ptr<AudioEngine> m_engine;
    std::shared_ptr<StreamServer> m_streamServer;
    QTimer m_meterTimer;
    bool m_active = false;
    bool m_streamServing = false;
    bool m_cueActive = false;
    LinkPhase m_phase = LinkPhase::Idle;
    std::uint64_t m_linkGeneration = 0;  // late reports of an ended link are dropped
    QString m_room;
    QString m_relayIp;
    int m_relayPort = 0;
    std::optional<QString> m_listenToken;  // for m_tokenRelay and m_tokenRoom
    QString m_guestKey;                    // the same; empty unless the studio was told one
    QString m_tokenRelay;
    QString m_tokenRoom;
    LinkReason m_lossReason = LinkReason::None;
    std::string m_lossDetail;
    unsigned m_counterTicks = 0;
    QString m_statusText;
    std::function<QString()> m_statusMaker;
    const char* m_ledColour;
    int m_role = 1;
    LinkHistory m_history;
    Recorder::Options m_recorderOptions;
    // Declared last: destroyed first, so its writer never reports into a half-gone object.
    std::unique_ptr<Recorder> m_recorder;
    bool m_recording = false;
};

}  // namespace vn
