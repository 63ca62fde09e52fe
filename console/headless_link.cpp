// The window-less end: log lines for every change the window would show.
#include "console/headless_link.h"

#include <QDateTime>

namespace vn {
namespace {

QString phaseName(LinkPhase phase) {
    switch (phase) {
        case LinkPhase::Idle:
            return QStringLiteral("idle");
        case LinkPhase::Connecting:
            return QStringLiteral("connecting");
        case LinkPhase::RelayReached:
            return QStringLiteral("relay reached");
        case LinkPhase::PeerConnected:
            return QStringLiteral("peer connected");
        case LinkPhase::PeerSilent:
            return QStringLiteral("peer silent");
        case LinkPhase::Lost:
            return QStringLiteral("lost");
        case LinkPhase::Rejoining:
            return QStringLiteral("rejoining");
    }
    return QStringLiteral("unknown");
}

}  // namespace

HeadlessLink::HeadlessLink(LinkController& controller, LogSink sink, QObject* parent)
    : QObject(parent), m_controller(controller), m_log(std::move(sink)) {
    m_reportTimer.setInterval(10000);
    connect(&m_reportTimer, &QTimer::timeout, this, &HeadlessLink::report);
    connect(&m_controller, &LinkController::linkPhaseChanged, this,
            [this](LinkPhase phase) { log(QStringLiteral("link: ") + phaseName(phase)); });
    connect(
        &m_controller, &LinkController::statusChanged, this,
        [this](const QString& text, const QString&) { log(QStringLiteral("status: ") + text); });
    connect(&m_controller, &LinkController::cueReceived, this, [this](bool onAir) {
        log(onAir ? QStringLiteral("cue: on air") : QStringLiteral("cue: off air"));
    });
    connect(&m_controller, &LinkController::chatReceived, this,
            [this](const QString& nick, const QString& message) {
                log(QStringLiteral("chat: <%1> %2").arg(nick, message));
            });
    connect(&m_controller, &LinkController::recordingFailed, this,
            [this](const QString& text) { log(QStringLiteral("recording: ") + text); });
    connect(&m_controller, &LinkController::streamClientsChanged, this, [this](int clients) {
        if (m_controller.streamServing())
            log(QStringLiteral("stream: %1 client(s) on http://127.0.0.1:%2/live")
                    .arg(clients)
                    .arg(m_controller.streamPort()));
    });
    connect(&m_controller, &LinkController::connectFailed, this,
            [this](const QString&, const QString& text) {
                QString line = text;
                line.replace(QLatin1Char('\n'), QLatin1Char(' '));
                log(QStringLiteral("error: ") + line.simplified());
                m_reportTimer.stop();
                emit ended(1);
            });
    connect(&m_controller, &LinkController::bufferChanged, this,
            [this](int frames, int ms, const QString& codec) {
                m_bufferFrames = frames;
                m_bufferMs = ms;
                m_codec = codec;
            });
}

void HeadlessLink::log(const QString& text) {
    m_log(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + text);
}

std::optional<QString> HeadlessLink::start(const CommandLine& o) {
    LinkSettings s;
    s.relayAddress = o.relayHost;
    s.relayPort = QString::number(o.relayPort);
    s.room = o.room;
    s.role = o.role;
    s.bitrate = o.bitrate;
    s.jitterMs = o.jitterMs;
    s.streamMode = o.streamPort.has_value();
    s.tls = o.tls;
    s.caFile = o.caFile;
    if (o.streamPort) s.streamPort = QString::number(*o.streamPort);
    if (!o.input.isEmpty() || !o.output.isEmpty()) {
        std::vector<DeviceInfo> devices;
        try {
            devices = m_controller.engine().backend()->devices();
        } catch (const std::exception& e) {
            return QStringLiteral("cannot list the audio devices: ") + QString::fromUtf8(e.what());
        }
        for (const auto& [name, input, target] : {std::tuple{o.input, true, &s.inputDevice},
                                                  std::tuple{o.output, false, &s.outputDevice}}) {
            if (name.isEmpty()) continue;
            const auto found = findDevice(devices, name, input);
            if (const QString* error = std::get_if<QString>(&found)) return *error;
            *target = std::get<int>(found);
        }
    }
    log(QStringLiteral("connecting to %1:%2 as %3%4")
            .arg(o.relayHost)
            .arg(o.relayPort)
            .arg(o.role == 0 ? QStringLiteral("STUDIO") : QStringLiteral("REMOTO"))
            .arg(o.tls ? QStringLiteral(" over TLS") : QString()));
    if (const std::optional<LinkError> error = m_controller.connectLink(s)) {
        QString text = error->text;
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return error->title + QStringLiteral(": ") + text.simplified();
    }
    if (!o.recordDir.isEmpty()) {
        if (const auto error = m_controller.startRecording(o.recordDir)) {
            m_controller.disconnectLink();
            return *error;
        }
        const RecordingStatus st = m_controller.recordingStatus();
        log(QStringLiteral("recording: %1 and %2")
                .arg(QString::fromStdString(st.sent_path), QString::fromStdString(st.received_path)));
    }
    m_reportTimer.start(o.reportSeconds * 1000);
    return std::nullopt;
}

void HeadlessLink::stop() {
    m_reportTimer.stop();
    if (m_controller.isRecording()) {
        m_controller.stopRecording();
        log(QStringLiteral("recording: stopped after %1 s").arg(m_controller.recordedSeconds(), 0, 'f', 1));
    }
    if (m_controller.isActive()) {
        m_controller.disconnectLink();
        log(QStringLiteral("stopped"));
    }
}

void HeadlessLink::report() {
    if (!m_controller.isActive()) return;
    const LinkCounters c = m_controller.engine().counters();
    log(QStringLiteral("audio: codec %1, buffer %2 frames (%3 ms), delay %4 ms, correction %5 "
                       "ppm, underruns %6, concealed %7, late %8, dropped %9, tx dropped %10, "
                       "rejoins %11")
            .arg(m_codec.isEmpty() ? QStringLiteral("-") : m_codec)
            .arg(m_bufferFrames)
            .arg(m_bufferMs)
            .arg(static_cast<int>(c.delay_ms + 0.5f))
            .arg(c.correction_ppm)
            .arg(c.underruns)
            .arg(c.concealed)
            .arg(c.late)
            .arg(c.dropped)
            .arg(c.tx_dropped)
            .arg(c.rejoins)
        + QStringLiteral(", target %1 ms, fill %2 frames, send %3 kbps")
              .arg(static_cast<int>(c.target_ms + 0.5f))
              .arg(c.fill)
              .arg(c.send_bitrate_kbps)
        + (m_controller.isRecording()
               ? QStringLiteral(", recording %1 s").arg(m_controller.recordedSeconds(), 0, 'f', 1)
               : QString()));
}

}  // namespace vn
