// The window-less end: log lines for every change the window would show.
#include "console/headless_link.h"

#include <QDateTime>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "console/link_figures.h"
#include "console/nick_file.h"
#include "link/protocol.h"
#include "link/utf8.h"

namespace vn {
namespace {

// A chat message of the longest kind fits many times over; a longer line is not a command.
constexpr qsizetype kMaxCommandBytes = 8192;

// The switch has no default, so a compiler that checks enum switches can point out a phase added
// later; a value outside the listed ones falls through to "unknown".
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

// Wires the controller's signals to log lines; nothing connects until start(). The controller is
// held by reference and not owned, so it has to outlive this object.
HeadlessLink::HeadlessLink(LinkController& controller, LogSink sink, QObject* parent)
    : QObject(parent), m_controller(controller), m_log(std::move(sink)) {
    // Only a starting value: start() passes its own interval from reportSeconds when it starts the
    // timer.
    m_reportTimer.setInterval(10000);
    connect(&m_reportTimer, &QTimer::timeout, this, &HeadlessLink::report);
    connect(&m_controller, &LinkController::linkPhaseChanged, this,
            [this](LinkPhase phase) { log(QStringLiteral("link: ") + phaseName(phase)); });
    connect(
        &m_controller, &LinkController::statusChanged, this,
        [this](const QString& text, const QString&) { log(QStringLiteral("status: ") + text); });
    connect(&m_controller, &LinkController::cueActiveChanged, this, [this](bool onAir) {
        log(onAir ? QStringLiteral("cue sent: on air") : QStringLiteral("cue sent: off air"));
    });
    connect(&m_controller, &LinkController::cueReceived, this, [this](bool onAir) {
        log(onAir ? QStringLiteral("cue: on air") : QStringLiteral("cue: off air"));
    });
    connect(&m_controller, &LinkController::chatReceived, this,
            [this](const QString& nick, const QString& message) {
                // Both values go into one arg call, which fills the places in a single pass. With
                // chained calls, a nick containing "%2" would be replaced by the message.
                log(QStringLiteral("chat: <%1> %2").arg(nick, message));
            });
    connect(&m_controller, &LinkController::recordingFailed, this,
            [this](const QString& text) { log(QStringLiteral("recording: ") + text); });
    connect(&m_controller, &LinkController::streamClientsChanged, this, [this](int clients) {
        // A change of the client count is logged only while the stream is being served, since the
        // line names the port in use.
        if (m_controller.streamServing())
            log(QStringLiteral("stream: %1 client(s) on http://127.0.0.1:%2/live")
                    .arg(clients)
                    .arg(m_controller.streamPort()));
    });
    // A failure reported by signal, as opposed to the error connectLink returns to start(). The
    // text is folded into one log line, so "no answer\nfrom relay" becomes "no answer from relay".
    // The reports stop, then ended(1) hands the program a failing exit code.
    connect(&m_controller, &LinkController::connectFailed, this,
            [this](const QString&, const QString& text) {
                QString line = text;
                line.replace(QLatin1Char('\n'), QLatin1Char(' '));
                log(QStringLiteral("error: ") + line.simplified());
                m_reportTimer.stop();
                emit ended(1);
            });
    // Only remembers the latest figures, without logging them; report() reads them at the timer's
    // pace or when "status" is typed.
    connect(&m_controller, &LinkController::bufferChanged, this,
            [this](int frames, int ms, const QString& codec) {
                m_bufferFrames = frames;
                m_bufferMs = ms;
                m_codec = codec;
            });
}

// Every line this class writes passes through here, so the sink receives it already stamped with
// the local time.
void HeadlessLink::log(const QString& text) {
    m_log(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + text);
}

// Works in an order that leaves little to undo: settings and devices first, then the connection,
// then the recording, and last the report timer and the commands. An error returned before
// connectLink has touched no link; nullopt means the start went through.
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
    s.keepEveryFrame = o.keepEveryFrame;
    if (o.streamPort) s.streamPort = QString::number(*o.streamPort);
    // Kept for command(), which lets only the studio role give the cue.
    m_role = o.role;
    m_nickname = loadNick(nickFilePath());
    // With no stored nick, the role supplies the name sent with chat messages, until a "nick"
    // command replaces it.
    if (m_nickname.isEmpty())
        m_nickname = o.role == ROLE_STUDIO ? QStringLiteral("STUDIO") : QStringLiteral("REMOTO");
    // The devices are listed only when a name was given. With both names empty, the settings keep
    // their default devices and a failing device list cannot stop the start.
    if (!o.input.isEmpty() || !o.output.isEmpty()) {
        std::vector<DeviceInfo> devices;
        try {
            devices = m_controller.engine().backend()->devices();
        } catch (const std::exception& e) {
            return QStringLiteral("cannot list the audio devices: ") + QString::fromUtf8(e.what());
        }
        // One loop serves both directions: the flag tells findDevice which channels to look for,
        // and the pointer says which setting takes the index. An empty name leaves its setting
        // untouched.
        for (const auto& [name, input, target] : {std::tuple{o.input, true, &s.inputDevice},
                                                  std::tuple{o.output, false, &s.outputDevice}}) {
            if (name.isEmpty()) continue;
            const auto found = findDevice(devices, name, input);
            // Either name failing to match ends the start here, with the link not yet opened.
            if (const QString* error = std::get_if<QString>(&found)) return *error;
            *target = std::get<int>(found);
        }
    }
    log(QStringLiteral("connecting to %1:%2 as %3%4%5")
            .arg(o.relayHost)
            .arg(o.relayPort)
            .arg(o.role == 0 ? QStringLiteral("STUDIO") : QStringLiteral("REMOTO"))
            .arg(o.tls ? QStringLiteral(" over TLS") : QString())
            .arg(o.keepEveryFrame ? QStringLiteral(", keeping every frame") : QString()));
    if (const std::optional<LinkError> error = m_controller.connectLink(s)) {
        QString text = error->text;
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return error->title + QStringLiteral(": ") + text.simplified();
    }
    // Recording starts once connectLink has succeeded. If it fails, the link is taken down again,
    // so that a start reported as failed does not leave a link running.
    if (!o.recordDir.isEmpty()) {
        if (const auto error = m_controller.startRecording(o.recordDir)) {
            m_controller.disconnectLink();
            return *error;
        }
        const RecordingStatus st = m_controller.recordingStatus();
        log(QStringLiteral("recording: %1 and %2")
                .arg(QString::fromStdString(st.sent_path), QString::fromStdString(st.received_path)));
    }
    // QTimer counts in milliseconds: the default of 10 seconds gives 10000.
    m_reportTimer.start(o.reportSeconds * 1000);
    // Commands are read last, when the link and the recording they act on exist. A negative
    // descriptor means that no commands are read.
    if (o.commandFd >= 0) readCommands(o.commandFd);
    return std::nullopt;
}

// Commands stop first, so no further one arrives during the shutdown, and the recording is ended
// before the link. Each part is guarded by its own state: when nothing is recording or active, a
// repeated call logs nothing.
void HeadlessLink::stop() {
    stopCommands();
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

QString HeadlessLink::commandHelp() {
    return QStringLiteral(
        "commands: cue on | cue off (studio) · chat TEXT · nick NAME · receive on | receive off "
        "· status · quit · help");
}

// Splits at the first space into a verb, lowered, and the rest, whose case is kept for chat and
// nick. "Cue ON" gives verb "cue" and rest "ON", which onOff accepts in either case. A blank line
// is ignored without an answer.
void HeadlessLink::command(const QString& typed) {
    const QString line = typed.trimmed();
    if (line.isEmpty()) return;
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString verb = (space < 0 ? line : line.left(space)).toLower();
    const QString rest = space < 0 ? QString() : line.mid(space + 1).trimmed();
    const auto refuse = [this](const QString& why) {
        log(QStringLiteral("command refused: ") + why);
    };
    // Returns false after logging the refusal itself, so callers simply return. The flag is
    // written only when the word was "on" or "off".
    const auto onOff = [&](bool& on) {
        if (rest.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0) {
            on = true;
            return true;
        }
        if (rest.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
            on = false;
            return true;
        }
        refuse(QStringLiteral("%1 takes on or off").arg(verb));
        return false;
    };

    // The verbs without an argument match only when nothing follows them; "quit now" therefore
    // ends up as an unknown command and does not stop the link.
    if (verb == QLatin1String("help") && rest.isEmpty()) {
        log(commandHelp());
    } else if (verb == QLatin1String("cue")) {
        bool on = false;
        if (!onOff(on)) return;
        if (m_role != ROLE_STUDIO) return refuse(QStringLiteral("only the studio gives the cue"));
        if (!m_controller.isActive() || !m_controller.isPeerConnected())
            return refuse(QStringLiteral("the cue needs the peer in the room"));
        // The controller offers a toggle, not a set. Without this check, "cue on" while already on
        // air would take the cue off.
        if (m_controller.cueActive() == on)
            return log(on ? QStringLiteral("cue: already on air")
                          : QStringLiteral("cue: already off air"));
        m_controller.toggleCue();
    } else if (verb == QLatin1String("chat")) {
        if (rest.isEmpty()) return refuse(QStringLiteral("chat needs a message"));
        if (!m_controller.isActive() || !m_controller.isPeerConnected())
            return refuse(QStringLiteral("the chat needs the peer in the room"));
        const ChatOutcome sent = m_controller.sendChat(m_nickname, rest);
        // Logs the nickname and message that sendChat returned, not the text as typed.
        if (sent.result == ChatResult::Sent)
            log(QStringLiteral("chat sent: <%1> %2").arg(sent.nickname, sent.message));
        else
            refuse(QStringLiteral("the chat could not be sent"));
    } else if (verb == QLatin1String("nick")) {
        if (rest.isEmpty()) return refuse(QStringLiteral("nick needs a name"));
        // Cut as the peer will see it, so the log shows the name that goes out.
        m_nickname = QString::fromStdString(
            utf8_truncate_chars(rest.toStdString(), CHAT_NICK_MAX_CHARS));
        log(QStringLiteral("nick: ") + m_nickname);
    } else if (verb == QLatin1String("receive")) {
        bool on = false;
        if (!onOff(on)) return;
        m_controller.setReceiveEnabled(on);
        // Reads the state back from the controller, so the line shows what is in force and not
        // merely what was asked.
        log(m_controller.receiveEnabled() ? QStringLiteral("receive: on")
                                          : QStringLiteral("receive: off"));
    } else if (verb == QLatin1String("status") && rest.isEmpty()) {
        log(QStringLiteral("status: ") + m_controller.statusText());
        report();
    } else if (verb == QLatin1String("quit") && rest.isEmpty()) {
        // The link is stopped before ended(0) is emitted, so whoever receives the signal finds the
        // shutdown already done.
        stop();
        emit ended(0);
    } else {
        QString shown = line;
        // A mistyped long line is cut to 40 characters and an ellipsis to keep the log readable.
        if (shown.size() > 40) shown = shown.left(40) + QStringLiteral("…");
        refuse(QStringLiteral("unknown command \"%1\"; %2").arg(shown, commandHelp()));
    }
}

void HeadlessLink::readCommands(int fd) {
    // Drops an earlier notifier and its half-read line, so at most one descriptor is being read.
    stopCommands();
    // Read from a terminal this process does not own (run in the background), the terminal
    // would stop the whole end; ignoring the stop signal turns that read into an error.
    if (::isatty(fd)) std::signal(SIGTTIN, SIG_IGN);
    m_commandFd = fd;
    m_commandNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_commandNotifier, &QSocketNotifier::activated, this,
            &HeadlessLink::readCommandInput);
}

void HeadlessLink::stopCommands() {
    // Later: this may run inside the notifier's own signal ("quit", the end of the input).
    if (m_commandNotifier) {
        // Deletion waits for the event loop, so the notifier is disabled now to keep it from
        // firing in between.
        m_commandNotifier->setEnabled(false);
        m_commandNotifier->deleteLater();
    }
    m_commandNotifier = nullptr;
    // The -1 also ends the loop in readCommandInput() when a command such as "quit" stops the
    // reading midway; lines after it in the same block are dropped.
    m_commandFd = -1;
    m_pendingInput.clear();
}

void HeadlessLink::readCommandInput() {
    // One read per wake-up: the notifier said it will not block, and the descriptor stays
    // as the parent left it (blocking), which a shared terminal expects.
    char buf[4096];
    const ssize_t n = ::read(m_commandFd, buf, sizeof buf);
    if (n < 0) {
        // An interrupted or empty read is no failure: the notifier stays enabled and fires again
        // when there is input.
        if (errno == EINTR || errno == EAGAIN) return;
        log(QStringLiteral("commands: cannot read them (%1); the link runs on")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        stopCommands();
        return;
    }
    // The limit counts bytes before decoding and without the newline: 8192 bytes still run, 8193
    // are refused.
    const auto run = [this](const QByteArray& line) {
        if (line.size() > kMaxCommandBytes)
            log(QStringLiteral("command refused: a line of more than %1 bytes").arg(kMaxCommandBytes));
        else
            command(QString::fromUtf8(line));
    };
    if (n == 0) {
        // Copied first because stopCommands() clears the buffer. A last line without a newline
        // still runs, so input ending in a bare "quit" quits.
        const QByteArray last = m_pendingInput;
        stopCommands();
        if (!last.isEmpty()) run(last);
        return;
    }
    m_pendingInput.append(buf, n);
    qsizetype end;
    // One read may bring several lines or part of one; whole lines run in order and the remainder
    // waits for the next read. Each line is taken out of the buffer before it runs, since the
    // command may clear that buffer.
    while (m_commandFd >= 0 && (end = m_pendingInput.indexOf('\n')) >= 0) {
        const QByteArray line = m_pendingInput.left(end);
        m_pendingInput.remove(0, end + 1);
        run(line);
    }
    if (m_pendingInput.size() > kMaxCommandBytes && !m_pendingInput.contains('\n')) {
        // Swallow the rest of that line as it comes; keep a mark so its end is refused once.
        m_pendingInput = m_pendingInput.left(kMaxCommandBytes + 1);
    }
}

void HeadlessLink::report() {
    // The timer may tick while no link is active; such ticks write nothing.
    if (!m_controller.isActive()) return;
    log(audioLine(m_codec, m_bufferFrames, m_bufferMs, m_controller.engine().counters(),
                  m_controller.isRecording() ? std::optional(m_controller.recordedSeconds())
                                             : std::nullopt));
}

// Works from its arguments alone, without the object's state. An empty codec shows as "-", and the
// two delays are rounded to whole milliseconds by adding 0.5 before the cast: 79.6 becomes 80,
// 79.4 becomes 79. The recording field appears only when a duration is passed.
QString HeadlessLink::audioLine(const QString& codec, int bufferFrames, int bufferMs,
                                const LinkCounters& c, std::optional<double> recordedSeconds) {
    return QStringLiteral("audio: codec %1, buffer %2 frames (%3 ms), delay %4 ms, correction %5 "
                          "ppm, underruns %6, concealed %7, late %8, dropped %9, tx dropped %10, "
                          "rejoins %11")
               .arg(codec.isEmpty() ? QStringLiteral("-") : codec)
               .arg(bufferFrames)
               .arg(bufferMs)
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
           + (recordedSeconds ? QStringLiteral(", recording %1 s").arg(*recordedSeconds, 0, 'f', 1)
                              : QString())
           // After every older field, so that scripts reading those keep working.
           + farReportFields(c);
}

}  // namespace vn
