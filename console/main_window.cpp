// The main window: layout of the panels, the wiring between them and the link controller,
// the device lists, and a height that always follows the content.
#include "console/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "console/chat_panel.h"
#include "console/connection_panel.h"
#include "console/header_panel.h"
#include "console/help_window.h"
#include "console/link_controller.h"
#include "console/link_plot.h"
#include "console/nick_file.h"
#include "console/onair_panel.h"
#include "console/reception_panel.h"
#include "console/settings_panel.h"
#include "console/settings_store.h"
#include "console/status_panel.h"
#include "console/stream_panel.h"
#include "console/strings.h"
#include "console/theme.h"
#include "console/transmission_panel.h"
#include "console/ui_kit.h"
#include "console/vu_meter.h"

namespace vn {

// The order matters. The language must be set before the panels are built with their texts, the
// device boxes filled before remembered devices are picked by name, and fitHeight run before the
// stored width is compared with the minimum it sets.
VelmoraNuvessa::VelmoraNuvessa(std::shared_ptr<AudioBackend> backend, QString nickPath)
    : m_controller(std::make_unique<LinkController>(std::move(backend))),
      m_nickPath(nickPath.isEmpty() ? nickFilePath() : std::move(nickPath)) {
    setWindowTitle(QStringLiteral("Velmora Nuvessa"));
    // The log and the settings file both take their place from the nickname path, so a caller that
    // passes its own path redirects them too.
    m_controller->setLogFile(linkLogPath(m_nickPath));
    m_settingsPath = settingsPath(m_nickPath);
    const RememberedSettings remembered = loadSettings(m_settingsPath);
    if (remembered.language) LANG = *remembered.language;
    m_recordDir = remembered.recordDir.value_or(LinkController::defaultRecordingDir());
    wireController();
    buildContent();
    refreshDevices();
    applySettings(remembered);
    fitHeight();
    // A stored width below what the content needs now is ignored. Only the width is restored; the
    // height was just fixed by fitHeight.
    if (remembered.width && *remembered.width >= minimumWidth())
        resize(*remembered.width, height());
}

// ---- Remembered settings -------------------------------------------------------------

void VelmoraNuvessa::applySettings(const RememberedSettings& r) {
    // Each field keeps the default it was built with unless a fitting value was read.
    if (r.relayAddress) m_connection->setRelayAddress(*r.relayAddress);
    // Before the port: setTls leaves the port field as it is, so a remembered port wins.
    if (r.tls) m_connection->setTls(*r.tls);
    if (r.relayPort) m_connection->setRelayPort(*r.relayPort);
    if (r.room) m_connection->setRoom(*r.room);
    if (r.role) {
        m_connection->setRole(*r.role);
        m_onAir->setRole(m_connection->role());
    }
    if (r.bitrate) m_settings->setBitrate(*r.bitrate);
    if (r.jitter) m_settings->setJitter(*r.jitter);
    if (r.keepEveryFrame) m_settings->setKeepEveryFrame(*r.keepEveryFrame);
    if (r.streamMode) m_stream->setMode(*r.streamMode);
    if (r.streamPort) m_stream->setStreamPort(*r.streamPort);
    // A device that is gone leaves the box on the system's default.
    if (r.inputDevice) ui::selectDeviceByName(m_transmission->deviceBox(), *r.inputDevice);
    if (r.outputDevice) ui::selectDeviceByName(m_reception->deviceBox(), *r.outputDevice);
    updateRelayUrl();
}

void VelmoraNuvessa::rememberSettings() {
    RememberedSettings r;
    r.relayAddress = m_connection->relayAddress();
    r.relayPort = m_connection->relayPort();
    r.room = m_connection->room();
    r.role = m_connection->role();
    r.tls = m_connection->tls();
    r.bitrate = m_settings->bitrate();
    r.jitter = m_settings->jitter();
    r.keepEveryFrame = m_settings->keepEveryFrame();
    r.streamMode = m_stream->mode();
    r.streamPort = m_stream->streamPort();
    const QString in = ui::deviceName(m_transmission->deviceBox());
    const QString out = ui::deviceName(m_reception->deviceBox());
    if (!in.isEmpty()) r.inputDevice = in;
    if (!out.isEmpty()) r.outputDevice = out;
    r.recordDir = m_recordDir;
    r.language = LANG;
    r.width = width();
    saveSettings(m_settingsPath, r);
}

// ---------------------------------------------------------------------------------------

VelmoraNuvessa::~VelmoraNuvessa() {
    // Stop the link while the panels still exist; nothing it reports reaches them afterwards.
    m_controller->disconnect(this);
    // The panels are children that the base class deletes after this body, so resetting here makes
    // the controller go first.
    m_controller.reset();
}

// An empty handler brings the message box back, since showError tests it before each use.
void VelmoraNuvessa::setErrorDialogHandler(
    std::function<void(const QString&, const QString&)> handler) {
    m_errorDialog = std::move(handler);
}

// Without a handler this runs a modal loop and returns only when the operator closes the box;
// timers and queued signals go on being served meanwhile.
void VelmoraNuvessa::showError(const QString& title, const QString& text) {
    if (m_errorDialog) {
        m_errorDialog(title, text);
        return;
    }
    QMessageBox::critical(this, title, text);
}

void VelmoraNuvessa::buildContent() {
    apply_theme(this);
    const QMargins sectionPad(6, 5, 6, 5);
    LinkController& link = *m_controller;

    auto* content = new QWidget;
    setCentralWidget(content);  // deletes the previous content, if any
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    m_header = new HeaderPanel(content);
    grid->addWidget(m_header, 0, 0, 1, 2);

    // Two columns; all added width goes to the right one.
    auto* left = new QWidget(content);
    auto* lv = new QVBoxLayout(left);
    lv->setContentsMargins(10, 6, 5, 6);
    lv->setSpacing(0);
    auto* right = new QWidget(content);
    auto* rv = new QVBoxLayout(right);
    rv->setContentsMargins(5, 6, 10, 6);
    rv->setSpacing(0);
    grid->addWidget(left, 1, 0);
    grid->addWidget(right, 1, 1);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 320);
    grid->setColumnMinimumWidth(1, 520);

    m_connection = new ConnectionPanel;
    ui::place(left, m_connection, sectionPad);
    m_settings = new SettingsPanel;
    ui::place(left, m_settings, sectionPad);
    m_stream = new StreamPanel;
    ui::place(left, m_stream, sectionPad);
    lv->addStretch(1);

    m_onAir = new OnAirPanel;
    ui::place(right, m_onAir, QMargins(6, 5, 6, 2));
    m_transmission = new TransmissionPanel;
    ui::place(right, m_transmission, sectionPad);
    m_reception = new ReceptionPanel;
    ui::place(right, m_reception, sectionPad);
    m_chat = new ChatPanel(m_nickPath);
    ui::place(right, m_chat, sectionPad);
    rv->addStretch(1);

    m_status = new StatusPanel(content);
    grid->addWidget(m_status, 2, 0, 1, 2);

    // A panel built while a link or the monitor runs shows it as it is.
    m_status->showStatus(link.statusText(), QLatin1String(link.ledColour()));
    m_status->setLinkActive(link.isActive());
    m_transmission->setLinkActive(link.isActive());
    if (link.isMonitoring()) m_transmission->setMonitoring(true);
    if (!link.receiveEnabled()) m_reception->showReceive(false);
    m_onAir->showStudioCue(link.cueActive());
    m_onAir->setRole(m_connection->role());
    showRecordingState();
    updateRelayUrl();
    refreshStreamStatus();

    connect(m_header, &HeaderPanel::helpRequested, this, &VelmoraNuvessa::showHelp);
    // Queued: the switch destroys the button that asks for it.
    connect(m_header, &HeaderPanel::languageRequested, this, &VelmoraNuvessa::changeLanguage,
            Qt::QueuedConnection);
    connect(m_status, &StatusPanel::toggleRequested, this, &VelmoraNuvessa::toggleLink);
    connect(m_transmission, &TransmissionPanel::monitorRequested, this,
            &VelmoraNuvessa::toggleMonitor);
    connect(m_transmission, &TransmissionPanel::refreshRequested, this,
            &VelmoraNuvessa::refreshDevices);
    connect(m_reception, &ReceptionPanel::receiveToggled, &link,
            &LinkController::setReceiveEnabled);
    connect(m_connection, &ConnectionPanel::roleChanged, m_onAir, &OnAirPanel::setRole);
    connect(m_connection, &ConnectionPanel::relayUrlInputsChanged, this,
            &VelmoraNuvessa::updateRelayUrl);
    connect(m_connection, &ConnectionPanel::tlsChanged, this, &VelmoraNuvessa::updateRelayUrl);
    // Keeping every frame or not applies at once, also to a link that runs.
    connect(m_settings->keepFramesBox(), &QCheckBox::toggled, &link, &LinkController::setKeepEveryFrame);
    connect(m_stream, &StreamPanel::serverStateWanted, this, &VelmoraNuvessa::refreshStreamStatus);
    connect(m_onAir, &OnAirPanel::cueClicked, &link, &LinkController::toggleCue);
    connect(m_chat, &ChatPanel::sendRequested, this, &VelmoraNuvessa::sendChat);
    connect(m_reception, &ReceptionPanel::recordRequested, this, &VelmoraNuvessa::toggleRecording);
    connect(m_reception, &ReceptionPanel::plotRequested, this, &VelmoraNuvessa::togglePlot);
    connect(m_reception, &ReceptionPanel::recordFolderRequested, this,
            &VelmoraNuvessa::chooseRecordingFolder);
}

// ---- Link plot ------------------------------------------------------------------------------

void VelmoraNuvessa::togglePlot() {
    // Created once and owned by the window, not by the content, so it survives a language switch
    // that deletes the panels.
    if (m_plotWindow == nullptr) {
        m_plotWindow = new QWidget(this, Qt::Tool);
        m_plotWindow->setObjectName(QStringLiteral("plotWindow"));
        m_plotWindow->setStyleSheet(QStringLiteral("background-color: %1;").arg(C::bg));
        auto* v = new QVBoxLayout(m_plotWindow);
        v->setContentsMargins(8, 8, 8, 8);
        m_plot = new LinkPlot(m_plotWindow);
        v->addWidget(m_plot);
        m_plotWindow->setFixedSize(m_plotWindow->sizeHint());
    }
    if (m_plotWindow->isVisible()) {
        m_plotWindow->hide();
        return;
    }
    // Set at each opening, not at creation.
    m_plotWindow->setWindowTitle(t("plot_title"));
    // Drawn before showing because updates are skipped while the window is hidden; without this
    // the operator would see the picture from the last time it was open.
    m_plot->draw(m_controller->history(), LinkController::historyClock());
    m_plotWindow->show();
}

// ---- Recording ----------------------------------------------------------------------------

void VelmoraNuvessa::showRecordingState() {
    const LinkController& link = *m_controller;
    // Recording needs a running link or monitor as its source. A recording already in progress
    // keeps the button usable as well, so it can still be stopped.
    m_reception->setRecordAvailable(link.isRecording() || link.isActive() || link.isMonitoring());
    m_reception->showRecording(link.isRecording());
    if (link.isRecording())
        m_reception->showRecordingTime(link.recordedSeconds());
    else if (!m_recordFailure.isEmpty())
        m_reception->showRecordingFailure(m_recordFailure);
    else
        m_reception->showRecordingIdle(m_recordDir);
}

void VelmoraNuvessa::toggleRecording() {
    LinkController& link = *m_controller;
    if (link.isRecording()) {
        // The row is not refreshed here; that comes through the recordingChanged and
        // recordingFailed connections.
        link.stopRecording();
        return;
    }
    // Cleared before the start, so an older failure can't be shown as the result of this attempt.
    m_recordFailure.clear();
    // The error goes to a dialog and is not stored in m_recordFailure, which holds failures
    // reported by signal. The refresh after it runs in both cases.
    if (auto error = link.startRecording(m_recordDir)) showError(t("rec_title"), *error);
    showRecordingState();
}

void VelmoraNuvessa::chooseRecordingFolder() {
    const QString dir = QFileDialog::getExistingDirectory(this, t("rec_folder"), m_recordDir);
    // The dialog returns an empty string when the operator cancels; the folder then stays as it
    // was.
    if (!dir.isEmpty()) setRecordingDir(dir);
}

void VelmoraNuvessa::setRecordingDir(const QString& dir) {
    m_recordDir = dir;
    // A failure text would otherwise hide the new folder, since showRecordingState prefers it over
    // the idle display.
    m_recordFailure.clear();
    showRecordingState();
}

// Entered values are not carried over here: fields start as the new panels are built.
// changeLanguage is the path that saves and restores them.
void VelmoraNuvessa::rebuildContent() {
    replaceContent();
    refreshDevices();
    showNewContent();
}

void VelmoraNuvessa::replaceContent() {
    // At once, not later: no timer of an old panel may fire into the new window.
    delete takeCentralWidget();
    // Between the delete and the end of this call the panel pointers are stale, so nothing that
    // reaches a panel may run in that gap.
    buildContent();
}

void VelmoraNuvessa::showNewContent() {
    // A layout shows new children only on a later event and resizes later still; the
    // operator must not see an empty or cut window in between.
    if (isVisible()) centralWidget()->show();
    // Called whether visible or not, because new texts may need another height and another minimum
    // width.
    fitHeight();
}

// Called once, before the first buildContent. The lambdas capture only the window and read the
// panel pointers when a signal arrives, so they need no rewiring after a rebuild; a second call
// would run each handler twice.
void VelmoraNuvessa::wireController() {
    // The panels are rebuilt now and then, so these go through the window and find the
    // panels of the moment.
    LinkController* link = m_controller.get();
    // The status text and the LED colour arrive together, so the bar can't show one without the
    // other.
    connect(link, &LinkController::statusChanged, this,
            [this](const QString& text, const QString& led) { m_status->showStatus(text, led); });
    // When the link ends, the on-air panel and the buffer readout are reset, since they describe a
    // remote end that is gone. The recording row follows in both directions because its button
    // depends on the link.
    connect(link, &LinkController::activeChanged, this, [this](bool active) {
        m_status->setLinkActive(active);
        m_transmission->setLinkActive(active);
        if (!active) {
            m_onAir->reset();
            m_reception->clearBuffer();
        }
        showRecordingState();
        refreshStreamStatus();
    });
    // The monitor alone is enough to record from, so switching it also changes whether the record
    // button is available.
    connect(link, &LinkController::monitoringChanged, this, [this](bool on) {
        m_transmission->setMonitoring(on);
        showRecordingState();
    });
    connect(link, &LinkController::levelsChanged, this, [this](float in, float out) {
        m_transmission->meter().draw(in);
        m_reception->meter().draw(out);
        // The elapsed time rides on the meter timer: one timer refreshes every readout.
        if (m_controller->isRecording())
            m_reception->showRecordingTime(m_controller->recordedSeconds());
    });
    // The flag is ignored: showRecordingState asks the controller itself, which gives the row one
    // source of truth.
    connect(link, &LinkController::recordingChanged, this, [this](bool) { showRecordingState(); });
    // Drawn only while shown: a hidden plot costs nothing.
    connect(link, &LinkController::historyChanged, this, [this] {
        if (m_plotWindow != nullptr && m_plotWindow->isVisible())
            m_plot->draw(m_controller->history(), LinkController::historyClock());
    });
    // The text is stored as well as shown, so it survives later refreshes and a rebuild. It goes
    // when a new recording is tried or another folder is set.
    connect(link, &LinkController::recordingFailed, this, [this](const QString& text) {
        m_recordFailure = text;
        showRecordingState();
    });
    connect(link, &LinkController::bufferChanged, this,
            [this](int frames, int ms, const QString& codec) {
                m_reception->showBuffer(frames, ms, codec);
            });
    connect(link, &LinkController::countersChanged, this,
            [this](const QString& text) { m_reception->showLinkCounters(text); });
    // Failures reported by signal use the same dialog path as the errors that connectLink returns
    // to toggleLink.
    connect(link, &LinkController::connectFailed, this, &VelmoraNuvessa::showError);
    // The listen address and the guest link contain the token, so they must be made again when it
    // changes.
    connect(link, &LinkController::listenTokenChanged, this, &VelmoraNuvessa::updateRelayUrl);
    connect(link, &LinkController::receiveChanged, this,
            [this](bool on) { m_reception->showReceive(on); });
    connect(link, &LinkController::streamClientsChanged, this,
            &VelmoraNuvessa::refreshStreamStatus);
    // Written back into the field, so the port shown is the one in use, and it is also what
    // rememberSettings stores.
    connect(link, &LinkController::streamPortChosen, this,
            [this](int port) { m_stream->setStreamPort(QString::number(port)); });
    connect(link, &LinkController::cueActiveChanged, this,
            [this](bool on) { m_onAir->showStudioCue(on); });
    connect(link, &LinkController::cueReceived, this,
            [this](bool on) { m_onAir->showReceivedCue(on); });
    connect(link, &LinkController::chatReceived, this,
            [this](const QString& nick, const QString& msg) { m_chat->showReceived(nick, msg); });
}

void VelmoraNuvessa::toggleLink() {
    LinkController& link = *m_controller;
    if (link.isActive()) {
        link.disconnectLink();
        return;
    }
    if (m_noDevice) {
        showError(t("err_device"), t("err_no_device"));
        return;
    }
    LinkSettings s;
    s.relayAddress = m_connection->relayAddress();
    s.relayPort = m_connection->relayPort();
    s.tls = m_connection->tls();
    s.room = m_connection->room();
    s.role = m_connection->role();
    s.bitrate = m_settings->bitrate().toInt();
    s.jitterMs = m_settings->jitter().toInt();
    s.keepEveryFrame = m_settings->keepEveryFrame();
    s.inputDevice = m_transmission->inputDevice();
    s.outputDevice = m_reception->outputDevice();
    s.streamMode = m_stream->mode() == 1;
    s.streamPort = m_stream->streamPort();
    if (auto error = link.connectLink(s)) {
        showError(error->title, error->text);
        return;
    }
    rememberSettings();
}

void VelmoraNuvessa::toggleMonitor() {
    // The check blocks only a start. A monitor that already runs can be stopped even if a refresh
    // has since found no device.
    if (m_noDevice && !m_controller->isMonitoring()) {
        showError(t("err_device"), t("err_no_device"));
        return;
    }
    if (auto error =
            m_controller->toggleMonitor(m_transmission->inputDevice(), m_reception->outputDevice()))
        showError(error->title, error->text);
}

// The controller decides the outcome and this only shows it. The message field is cleared on Sent
// alone, so text typed while offline is still there to send later.
void VelmoraNuvessa::sendChat() {
    const ChatOutcome out = m_controller->sendChat(m_chat->nickname(), m_chat->message());
    switch (out.result) {
        case ChatResult::Sent:
            // Uses the nickname and message from the outcome, not the raw fields, so the chat
            // shows the text as the controller reported it.
            m_chat->append(out.nickname, out.message, true);
            m_chat->clearMessage();
            break;
        case ChatResult::NoNickname:
            // The message stays in place; the operator fills in the name and sends again.
            m_chat->focusNickname();
            break;
        case ChatResult::Blank:
        case ChatResult::Offline:
            break;
    }
}

void VelmoraNuvessa::showHelp() {
    HelpWindow::open(this);
}

void VelmoraNuvessa::changeLanguage() {
    // All of it runs inside this one call: no timer or posted report sees a half-built window,
    // and reports queued before it reach the new panels.
    LANG = LANG == QStringLiteral("it") ? QStringLiteral("en") : QStringLiteral("it");

    const QString ip = m_connection->relayAddress();
    const QString port = m_connection->relayPort();
    const bool tls = m_connection->tls();
    const QString room = m_connection->room();
    const int role = m_connection->role();
    const QString bitrate = m_settings->bitrate();
    const QString jitter = m_settings->jitter();
    const bool keepFrames = m_settings->keepEveryFrame();
    const int mode = m_stream->mode();
    const QString sport = m_stream->streamPort();
    const bool recv = m_reception->receiveChecked();
    const QString inDevice = ui::deviceName(m_transmission->deviceBox());
    const QString outDevice = ui::deviceName(m_reception->deviceBox());
    // The remote end's cue lives only in its panel; the studio's own is the controller's.
    const OnAirPanel::Remote remote = m_onAir->remoteState();
    const int hintReturnMs = m_onAir->hintReturnRemaining();
    // Pressed from the keyboard, the button keeps the focus, so the next press switches back.
    const bool languageFocused = m_header->languageButton()->hasFocus();

    // Everything is put back before the new content is first shown, so it is laid out once,
    // with its final texts.
    replaceContent();
    m_controller->retranslate();
    if (m_plotWindow != nullptr) {
        m_plotWindow->setWindowTitle(t("plot_title"));
        m_plot->draw(m_controller->history(), LinkController::historyClock());
    }

    m_connection->setRelayAddress(ip);
    m_connection->setRelayPort(port);
    m_connection->setTls(tls);
    m_connection->setRoom(room);
    m_connection->setRole(role);
    m_settings->setBitrate(bitrate);
    m_settings->setJitter(jitter);
    m_settings->setKeepEveryFrame(keepFrames);
    m_stream->setMode(mode);
    m_stream->setStreamPort(sport);
    m_reception->setReceiveChecked(recv);

    updateRelayUrl();
    refreshDevices();
    // The new boxes start on the defaults; the operator's choice comes back by name.
    if (!inDevice.isEmpty()) ui::selectDeviceByName(m_transmission->deviceBox(), inDevice);
    if (!outDevice.isEmpty()) ui::selectDeviceByName(m_reception->deviceBox(), outDevice);
    m_onAir->setRole(role);
    m_onAir->restoreRemote(remote, hintReturnMs);
    m_controller->setReceiveEnabled(recv);

    showNewContent();
    if (languageFocused) m_header->languageButton()->setFocus(Qt::OtherFocusReason);
}

void VelmoraNuvessa::refreshStreamStatus() {
    m_stream->showServerState(m_controller->streamServing(), m_controller->streamClients());
}

// The one place that makes the links, called when address, room, TLS or token changes. Token and
// key are looked up by address and room, so editing either field can change them.
void VelmoraNuvessa::updateRelayUrl() {
    const QString address = m_connection->relayAddress();
    const QString room = m_connection->room();
    m_stream->updateRelayUrl(address, room, m_connection->tls(),
                             m_controller->listenToken(address, room));
    m_stream->updateGuestLink(address, m_connection->tls(), m_controller->listenToken(address, room),
                              m_controller->guestKey(address, room));
}

// Fills both device boxes from the backend. Each query is guarded separately, so losing the host
// names or a default still leaves a usable list.
void VelmoraNuvessa::refreshDevices() {
    const auto backend = m_controller->engine().backend();
    std::vector<DeviceInfo> devices;
    // Tells an empty list from a failed query. Only a list that really came back may set
    // m_noDevice; after an exception a start is still allowed.
    bool listed = false;
    try {
        devices = backend->devices();
        listed = true;
    } catch (...) {
        // The library cannot list its devices: both boxes stay empty, so a start uses the
        // system defaults and reports there if they fail.
    }
    std::vector<HostApiInfo> apis;
    try {
        apis = backend->host_apis();
    } catch (...) {
        // The host names only serve the ASIO tag, so without them the devices are listed untagged.
        apis.clear();
    }

    QStringList inputs, outputs;
    for (const DeviceInfo& d : devices) {
        QString label =
            QString::number(d.index) + QStringLiteral(": ") + QString::fromStdString(d.name);
        // Checks the host index at both ends before using it; with an empty list the test fails at
        // once. Device 3, "Mic", on an ASIO host becomes "3: Mic [ASIO]".
        if (d.host_api >= 0 && static_cast<std::size_t>(d.host_api) < apis.size() &&
            QString::fromStdString(apis[static_cast<std::size_t>(d.host_api)].name)
                .contains(QStringLiteral("asio"), Qt::CaseInsensitive))
            label += QStringLiteral(" [ASIO]");
        // Two separate tests, so a device with both directions appears in both boxes.
        if (d.max_input_channels > 0) inputs << label;
        if (d.max_output_channels > 0) outputs << label;
    }
    // Turns an exception from a default query into "no default", so a machine without a default
    // input still gets its output list.
    const auto defaultOf = [](auto query) -> std::optional<int> {
        try {
            return query();
        } catch (...) {
            return std::nullopt;
        }
    };
    // A machine that lists no device at all cannot link; that is said before anything opens.
    m_noDevice = listed && (inputs.isEmpty() || outputs.isEmpty());
    // A refresh keeps the operator's choice where the device is still there.
    const QString inChoice = ui::deviceName(m_transmission->deviceBox());
    // Both choices must be read before setDevices replaces the entries they come from.
    const QString outChoice = ui::deviceName(m_reception->deviceBox());
    m_transmission->setDevices(inputs, defaultOf([&] { return backend->default_input(); }));
    m_reception->setDevices(outputs, defaultOf([&] { return backend->default_output(); }));
    // Runs after setDevices, so a choice found again overrides the default. An empty name means
    // nothing was chosen and the default stands.
    if (!inChoice.isEmpty()) ui::selectDeviceByName(m_transmission->deviceBox(), inChoice);
    if (!outChoice.isEmpty()) ui::selectDeviceByName(m_reception->deviceBox(), outChoice);
}

// Needs the content in place. The layout is activated first because the size hint could otherwise
// still describe the content before the change.
void VelmoraNuvessa::fitHeight() {
    // Width follows the user; height always follows the content.
    if (layout() != nullptr) layout()->activate();
    const int h = sizeHint().height();
    // Skipped when the height is already fixed at this value. event() calls here on layout
    // requests, and setting it again for nothing could cause further layout work.
    if (minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
    // The minimum comes from the content too, so longer words in another language raise it and the
    // window can't be dragged narrower than its texts.
    setMinimumWidth(minimumSizeHint().width());
    // From now on event() may refit. Until the first fit, layout requests from the construction
    // are left alone.
    m_fitted = true;
}

// The base class handles the event first, so the fit works on a layout that has already taken the
// request in. The base's result is returned unchanged.
bool VelmoraNuvessa::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // Content that shows or hides a part (the mode sub-panels) changes the natural height.
    if (event->type() == QEvent::LayoutRequest && m_fitted) fitHeight();
    return handled;
}

void VelmoraNuvessa::closeEvent(QCloseEvent* event) {
    // Before the shutdown, while the panels still show what the operator left; signals sent during
    // the shutdown may change them.
    rememberSettings();
    m_controller->shutdown();
    event->accept();
}

}  // namespace vn
