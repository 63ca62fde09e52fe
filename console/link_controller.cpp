// The link controller: Connect and Disconnect, the audio monitor, the receive switch, the
// status line and its LED, the meter timer, the cue and the chat.
#include "console/link_controller.h"

#include <QFileInfo>
#include <QDir>
#include <QMetaObject>
#include <QStandardPaths>
#include <cerrno>
#include <climits>
#include <netdb.h>
#include <system_error>

#include "console/link_figures.h"
#include "console/strings.h"
#include "console/theme.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"
#include "link/utf8.h"

namespace vn {
namespace {

constexpr int kMeterIntervalMs = 50;
constexpr float kMeterDecay = 0.88f;
const QString kSep = QStringLiteral("  ·  ");

// A whole decimal number with optional sign and surrounding blanks; nothing otherwise,
// also when it does not fit an int.
std::optional<int> parseInt(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty()) return std::nullopt;
    int i = (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (int k = i; k < s.size(); ++k)
        if (s[k] < QLatin1Char('0') || s[k] > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qlonglong v = s.toLongLong(&ok);
    if (!ok || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

QString utf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The system's error texts are English whatever the window's language: the usual ones are
// said in our own words; an unusual one keeps the system's text, the best clue there is.
QString systemErrorText(const std::string& detail) {
    static constexpr std::pair<int, const char*> kErrnos[] = {
        {ECONNRESET, "sys_reset"},      {ECONNREFUSED, "sys_refused"},
        {ETIMEDOUT, "sys_timeout"},     {ENETUNREACH, "sys_unreach"},
        {EHOSTUNREACH, "sys_host_unreach"}, {EPIPE, "sys_pipe"},
        {ECONNABORTED, "sys_aborted"},  {ENETDOWN, "sys_net_down"},
    };
    for (const auto& [err, key] : kErrnos)
        if (detail == std::system_category().message(err)) return t(key);
    static constexpr std::pair<int, const char*> kLookups[] = {
        {EAI_NONAME, "sys_no_name"}, {EAI_FAIL, "sys_no_name"}, {EAI_AGAIN, "sys_dns_again"}};
    for (const auto& [code, key] : kLookups)
        if (detail == ::gai_strerror(code)) return t(key);
    return utf8(detail);
}

// Why a link went, in the current language, with the system's words where there are some.
QString linkReasonText(LinkReason reason, const std::string& detail) {
    const char* key = "reason_closed";
    switch (reason) {
        case LinkReason::None:
        case LinkReason::RelayClosed:
            key = "reason_closed";
            break;
        case LinkReason::ReadFailed:
            key = "reason_read";
            break;
        case LinkReason::BadLength:
            key = "reason_length";
            break;
        case LinkReason::WriteFailed:
            key = "reason_write";
            break;
        case LinkReason::WriteStalled:
            key = "reason_stalled";
            break;
        case LinkReason::DeadPath:
            key = "reason_dead";
            break;
        case LinkReason::ConnectFailed:
            key = "reason_connect";
            break;
        case LinkReason::CertUntrusted:
            key = "reason_cert_untrusted";
            break;
        case LinkReason::CertWrongName:
            key = "reason_cert_name";
            break;
        case LinkReason::CaFile:
            key = "reason_ca_file";
            break;
        case LinkReason::TlsFailed:
            key = "reason_tls";
            break;
    }
    QString text = t(key);
    if (!detail.empty()) text += QStringLiteral(" (") + systemErrorText(detail) + QLatin1Char(')');
    return text;
}

}  // namespace

LinkController::LinkController(std::shared_ptr<AudioBackend> backend, QObject* parent)
    : QObject(parent),
      m_engine(
          std::make_unique<AudioEngine>(backend ? std::move(backend) : make_portaudio_backend())),
      m_streamServer(std::make_shared<StreamServer>()),
      m_statusText(t("status_ready")),
      m_statusMaker([] { return t("status_ready"); }),
      m_ledColour(C::muted) {
    m_meterTimer.setInterval(kMeterIntervalMs);
    connect(&m_meterTimer, &QTimer::timeout, this, &LinkController::tickMeters);
}

LinkController::~LinkController() {
    // The hooks post to this object; after these calls no thread of the engine or the stream
    // server runs any more, so nothing reaches it while it is torn down.
    m_recorder.reset();
    m_engine->stop();
    m_engine->stop_monitor();
    m_streamServer->on_client_change = nullptr;
    m_streamServer->stop();
}

bool LinkController::isMonitoring() const {
    return m_engine->monitoring.load();
}

bool LinkController::isPeerConnected() const {
    return m_engine->connected.load();
}

bool LinkController::receiveEnabled() const {
    return m_engine->receive_enabled.load();
}

int LinkController::streamClients() const {
    return m_streamServer->client_count();
}

int LinkController::streamPort() const {
    return m_streamServer->port();
}

void LinkController::setPhase(LinkPhase phase) {
    if (m_phase == phase) return;
    m_phase = phase;
    emit linkPhaseChanged(phase);
}

std::optional<LinkError> LinkController::connectLink(const LinkSettings& s) {
    if (m_active) return std::nullopt;
    const QString ip = s.relayAddress.trimmed();
    const std::optional<int> port = parseInt(s.relayPort);
    if (!port) return LinkError{QStringLiteral("Errore"), t("err_port")};
    const QString room = s.room.trimmed().toUpper();
    if (room.isEmpty()) return LinkError{QStringLiteral("Errore"), t("err_room")};
    // Upper-casing turns "ß" into "SS": a code typed outside ASCII is refused as typed,
    // never sent as a different room.
    for (const QChar c : s.room.trimmed())
        if (c.unicode() > 0x7f) return LinkError{t("err_start"), t("err_room_ascii")};
    if (ip.isEmpty()) return LinkError{QStringLiteral("Errore"), t("err_ip")};

    // An unreadable CA file is the operator's to fix before anything starts.
    if (s.tls && !s.caFile.isEmpty() && !QFileInfo(s.caFile).isReadable())
        return LinkError{t("err_start"), t("reason_ca_file") + QStringLiteral(": ") + s.caFile};

    m_engine->set_jbuf(std::make_shared<JitterBuffer>(s.jitterMs));
    m_engine->set_keep_every_frame(s.keepEveryFrame);
    m_engine->set_tls(TlsSettings{s.tls, s.caFile.toStdString()});

    if (s.streamMode) {
        const std::optional<int> asked = parseInt(s.streamPort);
        // Called on the server's threads and from its stop: only post.
        m_streamServer->on_client_change = [this](int) {
            QMetaObject::invokeMethod(
                this, [this] { emit streamClientsChanged(streamClients()); }, Qt::QueuedConnection);
        };
        try {
            m_streamServer->start(asked.value_or(STREAM_PORT));
        } catch (const std::exception& e) {
            // Threads that cannot be made: nothing of the attempt runs.
            m_streamServer->stop();
            return LinkError{t("err_start"), QString::fromUtf8(e.what())};
        }
        if (asked != m_streamServer->port()) emit streamPortChosen(m_streamServer->port());
        m_engine->set_stream_server(m_streamServer);
    } else {
        m_engine->set_stream_server(nullptr);
    }

    installHooks();

    if (m_engine->monitoring.load()) stopMonitor();

    try {
        m_engine->start(ip.toStdString(), *port, room.toStdString(),
                        static_cast<std::uint8_t>(s.role), s.bitrate, s.inputDevice,
                        s.outputDevice);
    } catch (const std::exception& e) {
        if (s.streamMode) {
            m_streamServer->stop();
            m_engine->set_stream_server(nullptr);
        }
        ++m_linkGeneration;
        if (dynamic_cast<const NetworkError*>(&e) != nullptr)
            return LinkError{QStringLiteral("Errore"),
                             t("err_conn", {{"ip", ip}, {"port", *port}, {"err", e}})};
        return LinkError{t("err_start"), QString::fromUtf8(e.what())};
    }

    m_active = true;
    m_streamServing = s.streamMode;
    m_role = s.role;
    m_history.clear();
    m_room = room;
    m_relayIp = ip;
    m_relayPort = *port;
    m_lossReason = LinkReason::None;
    m_lossDetail.clear();
    setPhase(LinkPhase::Connecting);
    emit activeChanged(true);

    setStatus([role = s.role, room] {
        QString roleWord = QStringLiteral("STUDIO");
        if (role != ROLE_STUDIO)
            roleWord =
                LANG == QStringLiteral("en") ? QStringLiteral("REMOTE") : QStringLiteral("REMOTO");
        QString roomLabel = t("lbl_room");
        while (roomLabel.endsWith(QLatin1Char(':')))
            roomLabel.chop(1);
        return roleWord + kSep + roomLabel + QLatin1Char(' ') + room + kSep + t("status_conn");
    });

    if (s.streamMode) emit streamClientsChanged(streamClients());
    if (!m_meterTimer.isActive()) startMeters();
    return std::nullopt;
}

void LinkController::installHooks() {
    // Each hook only posts: the engine calls them on its own threads. The engine is stopped
    // before this object goes away, so `this` outlives every call. A report still queued
    // when its link has ended is dropped, or it would overwrite the idle status that
    // Disconnect has just set.
    const std::uint64_t link = ++m_linkGeneration;
    const auto post = [this, link](std::function<void()> op) {
        QMetaObject::invokeMethod(
            this,
            [this, link, op = std::move(op)] {
                if (m_active && m_linkGeneration == link) op();
            },
            Qt::QueuedConnection);
    };
    // The engine's state drives the phase, the status line and the LED; its reports come
    // in order, also across losses and rejoins.
    m_engine->on_relay_reached = nullptr;
    m_engine->on_peer_ready = nullptr;
    m_engine->on_state = [this, post](const LinkStatus& st) {
        post([this, st] { onLinkState(st); });
    };
    m_engine->on_listen_token = [this, post](const std::string& token) {
        post([this, token = utf8(token)] {
            m_listenToken = token;
            m_guestKey.clear();
            m_tokenRelay = m_relayIp;
            m_tokenRoom = m_room;
            emit listenTokenChanged();
        });
    };
    // Comes right after the token, from the same JOIN_ACK.
    m_engine->on_guest_key = [this, post](const std::string& key) {
        post([this, key = utf8(key)] {
            m_guestKey = key;
            emit listenTokenChanged();
        });
    };
    m_engine->on_connect_failed = [this, post](const std::string& err) {
        post([this, err] {
            // A refused certificate is said in the program's words, with the library's after
            // them; the engine's last state (posted before this) carries which it was.
            const QString why = m_lossReason == LinkReason::ConnectFailed ||
                                        m_lossReason == LinkReason::None
                                    ? systemErrorText(err)
                                    : linkReasonText(m_lossReason, err);
            const QString text =
                t("err_conn", {{"ip", m_relayIp}, {"port", m_relayPort}, {"err", why}});
            endLink();
            setStatus([] { return t("status_ready"); }, false, true);
            emit connectFailed(QStringLiteral("Errore"), text);
        });
    };
    m_engine->on_status = [this, post](const std::string& msg) {
        post([this, text = utf8(msg)] {
            if (m_phase == LinkPhase::Connecting) setStatus(text);
        });
    };
    m_engine->on_cue = [this, post](bool onAir) {
        post([this, onAir] { emit cueReceived(onAir); });
    };
    m_engine->on_chat = [this, post](const std::string& nick, const std::string& msg) {
        post([this, n = utf8(nick), m = utf8(msg)] { emit chatReceived(n, m); });
    };
}

void LinkController::onLinkState(const LinkStatus& st) {
    const QString room = m_room;
    switch (st.state) {
        case LinkState::Idle:
            // A first connection that failed: why, for the dialog that follows.
            if (st.reason != LinkReason::None) {
                m_lossReason = st.reason;
                m_lossDetail = st.detail;
            }
            return;
        case LinkState::Connecting:
            return;  // the start of a link reports itself; its end is Disconnect's
        case LinkState::RelayReached:
            setPhase(LinkPhase::RelayReached);
            setStatusColour([room] { return t("status_relay", {{"room", room}}); }, C::orange);
            return;
        case LinkState::PeerConnected:
            setPhase(LinkPhase::PeerConnected);
            setStatusColour([room] { return t("status_peer", {{"room", room}}); }, C::green);
            return;
        case LinkState::PeerSilent:
            setPhase(LinkPhase::PeerSilent);
            setStatusColour([room] { return t("status_silent", {{"room", room}}); }, C::orange);
            return;
        case LinkState::Lost:
            m_lossReason = st.reason;
            m_lossDetail = st.detail;
            setPhase(LinkPhase::Lost);
            setStatusColour(
                [room, reason = st.reason, detail = st.detail] {
                    return t("status_lost",
                             {{"room", room}, {"why", linkReasonText(reason, detail)}});
                },
                C::red);
            return;
        case LinkState::Rejoining:
            // Still lost until the relay answers: the LED stays red, the line says what it
            // is trying and why the link went. A certificate refused on the way back is the
            // reason from then on: it will not mend itself by retrying.
            if (st.reason == LinkReason::CertUntrusted || st.reason == LinkReason::CertWrongName ||
                st.reason == LinkReason::CaFile || st.reason == LinkReason::TlsFailed) {
                m_lossReason = st.reason;
                m_lossDetail = st.detail;
            }
            setPhase(LinkPhase::Rejoining);
            setStatusColour(
                [room, attempt = st.attempt, reason = m_lossReason, detail = m_lossDetail] {
                    return t(
                        "status_rejoin",
                        {{"room", room}, {"n", attempt}, {"why", linkReasonText(reason, detail)}});
                },
                C::red);
            return;
    }
}

void LinkController::setStatusColour(std::function<QString()> make, const char* colour) {
    m_statusMaker = std::move(make);
    m_statusText = m_statusMaker();
    m_ledColour = colour;
    emit statusChanged(m_statusText, QLatin1String(colour));
}

std::optional<QString> LinkController::listenToken(const QString& relayAddress,
                                                  const QString& room) const {
    if (!m_listenToken || relayAddress.trimmed() != m_tokenRelay ||
        room.trimmed().toUpper() != m_tokenRoom)
        return std::nullopt;
    return m_listenToken;
}

std::optional<QString> LinkController::guestKey(const QString& relayAddress,
                                               const QString& room) const {
    if (!listenToken(relayAddress, room) || m_guestKey.isEmpty()) return std::nullopt;
    return m_guestKey;
}

QString LinkController::countersText() const {
    return linkCountersText(m_engine->counters());
}

void LinkController::disconnectLink() {
    if (!m_active) return;
    endLink();
    setStatus([] { return t("status_disconn"); }, false, true);
}

void LinkController::stopEngineAndStream() {
    m_engine->stop();
    m_streamServer->stop();
    m_engine->set_stream_server(nullptr);
    m_active = false;
    m_streamServing = false;
    ++m_linkGeneration;  // what the engine's threads queued for this link is stale now
}

void LinkController::endLink() {
    // While the devices still run, so both files end on the same cycle.
    stopRecording();
    stopEngineAndStream();
    // The cue ends with the link on this side; no off cue goes to the peer.
    if (m_cueActive) {
        m_cueActive = false;
        emit cueActiveChanged(false);
    }
    setPhase(LinkPhase::Idle);
    emit activeChanged(false);
    stopRecordingWhenIdle();
    stopMeters();
    emit levelsChanged(0.0f, 0.0f);
    emit streamClientsChanged(0);
}

void LinkController::setStatus(const QString& text, bool error, bool idle) {
    setStatus([text] { return text; }, error, idle);
}

void LinkController::setStatus(std::function<QString()> make, bool error, bool idle) {
    const char* colour = C::muted;
    if (idle)
        colour = C::muted;
    else if (error)
        colour = C::red;
    else if (m_engine->connected.load())
        colour = C::green;
    else if (m_engine->relay_reached.load())
        colour = C::orange;
    else if (m_active)
        colour = C::yellow;
    m_statusMaker = std::move(make);
    m_statusText = m_statusMaker();
    m_ledColour = colour;
    emit statusChanged(m_statusText, QLatin1String(colour));
}

void LinkController::retranslate() {
    m_statusText = m_statusMaker();
    emit statusChanged(m_statusText, QLatin1String(m_ledColour));
}

void LinkController::startMeters() {
    m_meterTimer.start();
}

void LinkController::stopMeters() {
    m_meterTimer.stop();
}

void LinkController::tickMeters() {
    if (!m_active && !m_engine->monitoring.load()) {
        stopMeters();
        return;
    }
    const float in = m_engine->peak_in.load();
    const float out = m_engine->peak_out.load();
    emit levelsChanged(in, out);
    m_engine->peak_in.store(in * kMeterDecay);
    m_engine->peak_out.store(out * kMeterDecay);
    if (m_active) {
        const auto jb = m_engine->jbuf();
        const std::string codec = m_engine->codec_name();
        emit bufferChanged(jb ? static_cast<int>(jb->level()) : 0, jb ? jb->latency_ms() : 0,
                           codec.empty() ? QStringLiteral("—") : utf8(codec));
        // A tooltip needs no 20 Hz: twice a second.
        if (++m_counterTicks % 10 == 1) emit countersChanged(countersText());
        // The plot's history: once a second.
        if (m_counterTicks % 20 == 1) {
            m_history.add(historyClock(), m_engine->counters());
            emit historyChanged();
        }
    }
}

double LinkController::historyClock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void LinkController::stopMonitor() {
    stopRecording();
    m_engine->stop_monitor();
    stopMeters();
    emit monitoringChanged(false);
    stopRecordingWhenIdle();
    emit levelsChanged(0.0f, 0.0f);
    setStatus([] { return t("status_ready"); }, false, true);
}

std::optional<LinkError> LinkController::toggleMonitor(std::optional<int> inputDevice,
                                                       std::optional<int> outputDevice) {
    if (m_active) return std::nullopt;
    if (m_engine->monitoring.load()) {
        stopMonitor();
        return std::nullopt;
    }
    try {
        m_engine->start_monitor(inputDevice, outputDevice);
    } catch (const std::exception& e) {
        return LinkError{t("err_device"), QString::fromUtf8(e.what())};
    }
    emit monitoringChanged(true);
    startMeters();
    setStatus([] { return t("status_monitor"); });
    return std::nullopt;
}

void LinkController::setReceiveEnabled(bool on) {
    m_engine->receive_enabled.store(on);
    if (!on) m_engine->peak_out.store(0.0f);
    emit receiveChanged(on);
}

void LinkController::toggleCue() {
    if (!m_active || !m_engine->connected.load()) return;
    m_cueActive = !m_cueActive;
    m_engine->send_cue(m_cueActive);
    emit cueActiveChanged(m_cueActive);
}

ChatOutcome LinkController::sendChat(const QString& nickname, const QString& message) {
    ChatOutcome out;
    const std::string msg = trim_ws(message.toStdString());
    if (msg.empty()) return out;
    if (!m_engine->connected.load()) {
        out.result = ChatResult::Offline;
        setStatus([] { return t("chat_offline"); }, true);
        return out;
    }
    const std::string nick = trim_ws(nickname.toStdString());
    if (nick.empty()) {
        out.result = ChatResult::NoNickname;
        setStatus([] { return t("chat_no_nick"); }, true);
        return out;
    }
    m_engine->send_chat(nick, msg);
    // The history shows what the peer gets: the engine cuts both texts to these lengths.
    out.result = ChatResult::Sent;
    out.nickname = utf8(utf8_truncate_chars(nick, CHAT_NICK_MAX_CHARS));
    out.message = utf8(utf8_truncate_chars(msg, CHAT_MSG_MAX_CHARS));
    return out;
}

void LinkController::shutdown() {
    stopRecording();
    if (m_active) {
        stopEngineAndStream();
        setPhase(LinkPhase::Idle);
    } else if (m_engine->monitoring.load()) {
        m_engine->stop_monitor();
    }
    stopMeters();
}

// ---- Recording ----------------------------------------------------------------------------

QString LinkController::defaultRecordingDir() {
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty()) music = QDir::homePath() + QStringLiteral("/Music");
    return music + QStringLiteral("/Velmora Nuvessa");
}

std::optional<QString> LinkController::startRecording(const QString& dir) {
    if (m_recording) return std::nullopt;
    if (!m_active && !isMonitoring()) return t("rec_needs_audio");
    m_recorder.reset();
    m_recorder = std::make_unique<Recorder>(m_engine->record_tap, m_recorderOptions);
    m_recorder->on_failed = [this](const RecordingStatus& st) {
        // On the writer thread: only a post. The controller outlives the writer (see ~).
        QMetaObject::invokeMethod(
            this,
            [this, st] {
                QString why;
                switch (st.failure) {
                    case RecordFailure::DiskFull:
                        why = t("rec_disk_full");
                        break;
                    case RecordFailure::FolderGone:
                        why = t("rec_folder_gone");
                        break;
                    case RecordFailure::OpenFailed:
                    case RecordFailure::WriteFailed:
                    case RecordFailure::None:
                        why = t("rec_write", {{"err", systemErrorText(st.detail)}});
                        break;
                }
                if (!m_recording) return;
                m_recording = false;
                emit recordingChanged(false);
                emit recordingFailed(t("rec_failed", {{"why", why}}));
            },
            Qt::QueuedConnection);
    };
    const std::string room = m_active ? m_room.toStdString() : std::string("monitor");
    const std::string role = m_role == ROLE_STUDIO ? "studio" : "remote";
    if (auto error = m_recorder->start(QDir::toNativeSeparators(dir).toStdString(), room, role)) {
        m_recorder.reset();
        return t("rec_open", {{"err", systemErrorText(*error)}});
    }
    m_recording = true;
    emit recordingChanged(true);
    return std::nullopt;
}

void LinkController::stopRecording() {
    if (m_recorder) m_recorder->stop();
    if (!m_recording) return;
    m_recording = false;
    emit recordingChanged(false);
}

void LinkController::stopRecordingWhenIdle() {
    if (!m_active && !isMonitoring()) stopRecording();
}

double LinkController::recordedSeconds() const {
    return m_recorder ? static_cast<double>(m_recorder->status().frames_written) / SR : 0.0;
}

RecordingStatus LinkController::recordingStatus() const {
    return m_recorder ? m_recorder->status() : RecordingStatus{};
}

}  // namespace vn
