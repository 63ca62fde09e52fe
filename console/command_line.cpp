// Parsing of the command line and the choice of devices by name.
#include "console/command_line.h"

#include <algorithm>

#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

namespace vn {
namespace {

// Turns the program's arguments into checked settings and a typed device name into a device index,
// and builds the usage and device-list texts. Parsing runs in two stages: a loop checks each
// argument on its own, then the rules that span several options are applied once all of them are
// known. Parsing and device lookup both return a variant holding either the result or a message
// for the user, so a caller must test which one it got. The tables that decide which numbers are
// accepted also supply the lists shown in the error and usage texts.
std::optional<int> wholeNumber(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    // The digit check comes first because toInt alone would accept a sign: "+5" and "-5" are
    // refused here, while "007" passes and gives 7.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    // Digits alone can still overflow an int: "2147483648" gets past the loop, toInt clears ok,
    // and the caller sees the same empty result as for text that is no number.
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// N is deduced from the array, so a table can grow or shrink without a change here. Values appear
// in table order, joined by commas.
template <std::size_t N>
QString choices(const int (&values)[N]) {
    QStringList out;
    for (int v : values)
        out << QString::number(v);
    return out.join(QStringLiteral(", "));
}

}  // namespace

// The loop starts at index 0, so args must not include the program's own name, which would be
// refused as an unknown argument. The first error ends parsing and its text is returned in place
// of the settings. Options may come in any order, which is why checks involving more than one of
// them wait until after the loop.
std::variant<CommandLine, QString> parseCommandLine(const QStringList& args) {
    CommandLine cl;
    bool roleGiven = false;
    bool portGiven = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Options with a value take it as the next argument or after '='.
        QString name = a;
        std::optional<QString> inlineValue;
        if (a.startsWith(QLatin1String("--")) && a.contains(QLatin1Char('='))) {
            // Both cuts are made at the first '=', so the value may contain more of them:
            // "--record=a=b" gives the name "--record" and the value "a=b".
            name = a.left(a.indexOf(QLatin1Char('=')));
            inlineValue = a.mid(a.indexOf(QLatin1Char('=')) + 1);
        }
        // Taking the value from the next argument advances the loop's own index, so that argument
        // is not parsed again as an option. Call this at most once per option, or a second
        // argument is swallowed. An empty result means the arguments ran out; "--room=" instead
        // yields an empty string, which the option's own check has to handle.
        const auto value = [&]() -> std::optional<QString> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // Returns an error text, or nothing on success, the reverse of value(), where nothing
        // means failure. "--tls=1" is refused rather than read as true.
        const auto flag = [&](bool& field) -> std::optional<QString> {
            if (inlineValue) return QStringLiteral("%1 takes no value").arg(name);
            field = true;
            return std::nullopt;
        };
        std::optional<QString> error;
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            error = flag(cl.help);
        } else if (name == QLatin1String("--version")) {
            error = flag(cl.version);
        } else if (name == QLatin1String("--list-devices")) {
            error = flag(cl.listDevices);
        } else if (name == QLatin1String("--no-window")) {
            error = flag(cl.noWindow);
        } else if (name == QLatin1String("--fixed-delay")) {
            error = flag(cl.fixedDelay);
        } else if (name == QLatin1String("--tls")) {
            error = flag(cl.tls);
        } else if (name == QLatin1String("--keep-every-frame")) {
            // These names share the fetch of the value, and the inner chain then tells them apart.
            // Its last branch has no test of its own and handles --stream-port, so a name added to
            // this list also needs its own branch, or its value would be stored as the stream
            // port.
            error = flag(cl.keepEveryFrame);
        } else if (name == QLatin1String("--relay") || name == QLatin1String("--room") ||
                   name == QLatin1String("--role") || name == QLatin1String("--input") ||
                   name == QLatin1String("--output") || name == QLatin1String("--bitrate") ||
                   name == QLatin1String("--jitter") || name == QLatin1String("--stream-port") ||
                   name == QLatin1String("--report-every") || name == QLatin1String("--ca")) {
            const std::optional<QString> v = value();
            if (!v) return QStringLiteral("%1 needs a value").arg(name);
            if (name == QLatin1String("--relay")) {
                // HOST or HOST:PORT; an IPv6 address in brackets may carry a port too.
                QString host = *v;
                QString port;
                if (host.startsWith(QLatin1Char('['))) {
                    // For "[::1]:7400" the bracket closes at index 4, so the rest is ":7400", the
                    // host becomes "::1" and the port "7400" once its colon is dropped.
                    const qsizetype close = host.indexOf(QLatin1Char(']'));
                    if (close < 0) return QStringLiteral("--relay: no closing ] in %1").arg(*v);
                    port = host.mid(close + 1);
                    host = host.mid(1, close - 1);
                    if (!port.isEmpty() && !port.startsWith(QLatin1Char(':')))
                        return QStringLiteral("--relay: unexpected text after ] in %1").arg(*v);
                    port = port.mid(1);
                } else if (host.count(QLatin1Char(':')) == 1) {
                    port = host.mid(host.indexOf(QLatin1Char(':')) + 1);
                    host = host.left(host.indexOf(QLatin1Char(':')));
                }
                if (host.trimmed().isEmpty())
                    return QStringLiteral("--relay: no host in %1").arg(*v);
                cl.relayHost = host.trimmed();
                // The second test catches "host:", where a colon was typed but no number follows.
                // The empty port then fails wholeNumber and is reported instead of silently
                // becoming the default.
                if (!port.isEmpty() || v->endsWith(QLatin1Char(':'))) {
                    const std::optional<int> p = wholeNumber(port);
                    if (!p || *p < 1 || *p > 65535)
                        return QStringLiteral("--relay: invalid port in %1").arg(*v);
                    cl.relayPort = *p;
                    // Remembered apart from the number, because a port typed by the user must
                    // survive the TLS default applied after the loop, even if it equals the plain
                    // default.
                    portGiven = true;
                }
            } else if (name == QLatin1String("--room")) {
                // Checked before upper-casing, which would turn "ß" into "SS".
                cl.room = v->trimmed();
                try {
                    // Called only for the exception it throws on a code it cannot encode; the
                    // result is dropped.
                    encode_room(cl.room.toStdString());
                    cl.room = cl.room.toUpper();
                } catch (const RoomCodeError&) {
                    return QStringLiteral("--room: only ASCII letters, digits and signs");
                }
            } else if (name == QLatin1String("--role")) {
                const QString r = v->toLower();
                if (r == QLatin1String("studio"))
                    cl.role = ROLE_STUDIO;
                else if (r == QLatin1String("remoto") || r == QLatin1String("remote"))
                    cl.role = ROLE_REMOTO;
                else
                    return QStringLiteral("--role: studio or remoto, not %1").arg(*v);
                // Whether a role was typed can't be told from cl.role, so the flag records it for
                // the checks at the end.
                roleGiven = true;
            } else if (name == QLatin1String("--ca")) {
                if (v->isEmpty()) return QStringLiteral("--ca needs a file");
                cl.caFile = *v;
                // Naming an authority switches TLS on, so it also brings the TLS default port. The
                // file is not opened here.
                cl.tls = true;
            } else if (name == QLatin1String("--input")) {
                cl.input = *v;
            } else if (name == QLatin1String("--output")) {
                cl.output = *v;
            } else if (name == QLatin1String("--bitrate")) {
                const std::optional<int> b = wholeNumber(*v);
                // The number must be one of the table's entries; a value lying between two of them
                // is refused, not rounded.
                if (!b ||
                    std::find(std::begin(BITRATES), std::end(BITRATES), *b) == std::end(BITRATES))
                    return QStringLiteral("--bitrate: one of %1 (kbps)").arg(choices(BITRATES));
                cl.bitrate = *b;
            } else if (name == QLatin1String("--jitter")) {
                const std::optional<int> j = wholeNumber(*v);
                if (!j || std::find(std::begin(JITTER_DEPTHS), std::end(JITTER_DEPTHS), *j) ==
                              std::end(JITTER_DEPTHS))
                    return QStringLiteral("--jitter: one of %1 (ms)").arg(choices(JITTER_DEPTHS));
                cl.jitterMs = *j;
            } else if (name == QLatin1String("--report-every")) {
                const std::optional<int> r = wholeNumber(*v);
                if (!r || *r < 1 || *r > 3600)
                    return QStringLiteral("--report-every: seconds from 1 to 3600");
                cl.reportSeconds = *r;
            } else {
                const std::optional<int> p = wholeNumber(*v);
                if (!p || *p < 1 || *p > 65535)
                    return QStringLiteral("--stream-port: a port from 1 to 65535");
                cl.streamPort = *p;
            }
        } else if (name == QLatin1String("--record")) {
            // Blank text is refused, but an accepted folder is stored untrimmed, since spaces can
            // be part of a path.
            const std::optional<QString> v = value();
            if (!v || v->trimmed().isEmpty()) return QStringLiteral("--record needs a folder");
            cl.recordDir = *v;
        } else {
            return QStringLiteral("unknown argument %1").arg(a);
        }
        if (error) return *error;
    }
    // These three need no link settings, so they return before the completeness checks. A bad
    // argument beside them is still an error, because the loop has already returned by then.
    if (cl.help || cl.version || cl.listDevices) return cl;
    const bool linkOptions = !cl.relayHost.isEmpty() || !cl.room.isEmpty() || roleGiven ||
                             !cl.input.isEmpty() || !cl.output.isEmpty() || cl.streamPort ||
                             cl.tls || !cl.recordDir.isEmpty() || cl.keepEveryFrame;
    // Has to wait until the loop is over, as --tls may come before or after --relay. "--relay h
    // --tls" gets the TLS port, while "--relay h:9000 --tls" keeps 9000.
    if (cl.tls && !portGiven) cl.relayPort = RELAY_TLS_PORT;
    if (!cl.noWindow) {
        if (linkOptions) return QStringLiteral("link options need --no-window");
        return cl;
    }
    // From here on the run has no window where missing details could be entered, so relay, room
    // and role must all have been given. Only the first one missing is reported.
    if (cl.relayHost.isEmpty()) return QStringLiteral("--no-window needs --relay HOST[:PORT]");
    if (cl.room.isEmpty()) return QStringLiteral("--no-window needs --room CODE");
    if (!roleGiven) return QStringLiteral("--no-window needs --role studio|remoto");
    return cl;
}

// The bit rates and buffer depths come from the tables, but the defaults and port numbers in the
// text are typed in by hand and must be changed along with the values they describe. One arg call
// fills all the places in a single pass, so a percent sign in the program's path is not taken for
// another placeholder.
QString commandLineUsage(const QString& program) {
    return QStringLiteral(
               "Usage: %1 [--fixed-delay]\n"
               "       %1 --no-window --relay HOST[:PORT] --room CODE --role studio|remoto\n"
               "          [--input NAME] [--output NAME] [--bitrate K] [--jitter MS]\n"
               "          [--tls] [--ca FILE] [--stream-port N] [--report-every S] [--record DIR]\n"
               "          [--keep-every-frame] [--fixed-delay]\n"
               "       %1 --list-devices | --version | --help\n"
               "\n"
               "Without --no-window the program opens its window.\n"
               "  --no-window        run one end of a link without a window, logging each change\n"
               "                     of state; SIGINT or SIGTERM end it with BYE\n"
               "  --relay HOST[:P]   relay address (port 7400, or 7443 with --tls, unless given)\n"
               "  --tls              connect over TLS; the relay's certificate must be trusted\n"
               "                     by the system and name HOST\n"
               "  --ca FILE          trust the authority in this PEM file instead (implies --tls)\n"
               "  --room CODE        room code (up to 6 ASCII characters)\n"
               "  --role R           studio or remoto\n"
               "  --input NAME       capture device: any part of its name (default: the system's)\n"
               "  --output NAME      playback device: any part of its name (default: the "
               "system's)\n"
               "  --bitrate K        Opus bit rate in kbps: %2 (default 128)\n"
               "  --jitter MS        receive buffer in ms: %3 (default 80)\n"
               "  --stream-port N    also serve the received audio at http://127.0.0.1:N/live\n"
               "  --report-every S   log the buffer and the link's counters every S seconds (10)\n"
               "  --record DIR       record what is sent and what is received, two WAV files in DIR\n"
               "  --keep-every-frame never skip: a backlog past 300 ms over the delay held (after\n"
               "                     a stall) is won back by playing faster, taking up to a\n"
               "                     minute, instead of one crossfaded skip within 1.5 s\n"
               "  --fixed-delay      play at the fixed rate: no steering of the delay by the\n"
               "                     buffer's fill (it then drifts with the sound cards' clocks)\n"
               "  --list-devices     print the audio devices and exit\n"
               "  --version          print the version and exit\n"
               "\n"
               "Without a window the program reads commands, one a line, from standard input;\n"
               "each is answered with a log line, and the end of the input leaves the link\n"
               "running:\n"
               "  cue on | cue off   the studio's on-air cue to the remote end (studio only)\n"
               "  chat TEXT          a chat message to the peer\n"
               "  nick NAME          the chat nickname (default: the window's, else the role)\n"
               "  receive on | off   play the peer's audio, or not\n"
               "  status             the status line and the link's counters now\n"
               "  quit               end the link with BYE and exit\n"
               "  help               list these commands\n")
        .arg(program, choices(BITRATES), choices(JITTER_DEPTHS));
}

// An exact name wins at once, even over partial matches already collected; otherwise exactly one
// partial match is needed. With "USB" at index 3 and "USB Audio" at index 5, "usb" returns 3,
// "audio" returns 5, and "us" gives an error listing both. Case is ignored throughout.
std::variant<int, QString> findDevice(const std::vector<DeviceInfo>& devices, const QString& part,
                                      bool input) {
    // Holds pointers into the caller's vector, which stay valid because it isn't changed during
    // the call. Devices without channels in the wanted direction are left out, so an output-only
    // device can't be chosen or listed as an input.
    std::vector<const DeviceInfo*> usable;
    for (const DeviceInfo& d : devices)
        if ((input ? d.max_input_channels : d.max_output_channels) > 0) usable.push_back(&d);
    std::vector<const DeviceInfo*> matches;
    for (const DeviceInfo* d : usable) {
        const QString name = QString::fromStdString(d->name);
        if (name.compare(part, Qt::CaseInsensitive) == 0) return d->index;
        if (name.contains(part, Qt::CaseInsensitive)) matches.push_back(d);
    }
    if (matches.size() == 1) return matches.front()->index;
    QString text = matches.empty() ? QStringLiteral("no %1 device matches \"%2\"")
                                   : QStringLiteral("several %1 devices match \"%2\"");
    text = text.arg(input ? QStringLiteral("input") : QStringLiteral("output"), part);
    text += QStringLiteral("; %1 devices:\n")
                .arg(input ? QStringLiteral("input") : QStringLiteral("output"));
    // After no match the user sees every usable device to pick from; after several, just those
    // that clashed, so a longer part of the name can be chosen.
    for (const DeviceInfo* d : (matches.empty() ? usable : matches))
        text += QStringLiteral("  %1: %2\n").arg(d->index).arg(QString::fromStdString(d->name));
    if (usable.empty()) text += QStringLiteral("  (none)\n");
    return text;
}

// Lists devices of both directions with their channel counts; a count of 0 shows that findDevice
// will not offer the device for that direction.
QString deviceListing(const std::vector<DeviceInfo>& devices) {
    QString out;
    for (const DeviceInfo& d : devices)
        out += QStringLiteral("%1: %2  (in %3, out %4)\n")
                   .arg(d.index)
                   .arg(QString::fromStdString(d.name))
                   .arg(d.max_input_channels)
                   .arg(d.max_output_channels);
    if (devices.empty()) out = QStringLiteral("no audio devices\n");
    return out;
}

}  // namespace vn
