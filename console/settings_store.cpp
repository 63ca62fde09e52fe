// Reading and checking the remembered settings.
#include "console/settings_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <iterator>

#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

namespace vn {
namespace {

// Longest host name a relay address can be; anything longer is not one we wrote.
constexpr int kMaxAddressChars = 253;
constexpr int kMaxNameChars = 256;
constexpr int kMaxWidth = 8192;

// Accepts only a single string: QSettings reads an unquoted comma list from an INI file as a
// string list, which the type check turns away. The length is measured after trimming, and a blank
// value counts as missing.
std::optional<QString> text(const QSettings& s, const char* key, int maxChars) {
    const QVariant v = s.value(QLatin1String(key));
    if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
    const QString t = v.toString().trimmed();
    if (t.isEmpty() || t.size() > maxChars) return std::nullopt;
    return t;
}

// Both bounds are inclusive. Twelve characters hold any int with its sign; text that is not a
// number or overflows fails in toInt and reads as empty.
std::optional<int> number(const QSettings& s, const char* key, int lo, int hi) {
    const auto t = text(s, key, 12);
    if (!t) return std::nullopt;
    bool ok = false;
    const int v = t->toInt(&ok);
    if (!ok || v < lo || v > hi) return std::nullopt;
    return v;
}

// The range is only a coarse bound; membership in the table decides. The number is written out
// afresh, so "064" comes back as "64" if 64 is a choice, matching the text of a box entry.
template <std::size_t N>
std::optional<QString> choice(const QSettings& s, const char* key, const int (&choices)[N]) {
    const auto v = number(s, key, 0, 1 << 20);
    if (!v || std::find(std::begin(choices), std::end(choices), *v) == std::end(choices))
        return std::nullopt;
    return QString::number(*v);
}

// Port 0 and anything above 65535 read as empty; "08000" becomes "8000".
std::optional<QString> port(const QSettings& s, const char* key) {
    const auto v = number(s, key, 1, 65535);
    if (!v) return std::nullopt;
    return QString::number(*v);
}

}  // namespace

QString settingsPath(const QString& nickPath) {
    return QFileInfo(nickPath).absolutePath() + QStringLiteral("/velmora.ini");
}

// Each value is checked on its own, so one bad entry leaves the others usable.
RememberedSettings loadSettings(const QString& path) {
    RememberedSettings r;
    if (!QFileInfo::exists(path)) return r;
    const QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) return r;
    r.relayAddress = text(s, "relay/address", kMaxAddressChars);
    r.relayPort = port(s, "relay/port");
    r.room = text(s, "relay/room", static_cast<int>(ROOM_CODE_LEN));
    // One character outside ASCII drops the whole code. What remains has as many UTF-8 bytes as
    // characters, so the length limit holds for both.
    if (r.room && std::any_of(r.room->begin(), r.room->end(),
                              [](QChar c) { return c.unicode() > 0x7f; }))
        r.room.reset();
    if (const auto v = number(s, "relay/role", 0, 255); v && (*v == ROLE_STUDIO || *v == ROLE_REMOTO))
        r.role = v;
    // A value such as 2 leaves the flag unset rather than false.
    if (const auto v = number(s, "relay/tls", 0, 1)) r.tls = *v == 1;
    r.bitrate = choice(s, "audio/bitrate", BITRATES);
    r.jitter = choice(s, "audio/jitter", JITTER_DEPTHS);
    if (const auto v = number(s, "audio/keep_every_frame", 0, 1)) r.keepEveryFrame = *v == 1;
    r.streamMode = number(s, "stream/mode", 0, 1);
    r.streamPort = port(s, "stream/port");
    r.inputDevice = text(s, "audio/input", kMaxNameChars);
    r.outputDevice = text(s, "audio/output", kMaxNameChars);
    r.recordDir = text(s, "recording/dir", 4096);
    if (const auto l = text(s, "window/language", 2); l && (*l == QLatin1String("it") ||
                                                            *l == QLatin1String("en")))
        r.language = l;
    r.width = number(s, "window/width", 1, kMaxWidth);
    return r;
}

bool saveSettings(const QString& path, const RememberedSettings& r) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings s(path, QSettings::IniFormat);
    // Without this, a value that is unset in r would keep its old entry in the file.
    s.clear();
    // Stores numbers as text too, the only type text() accepts when reading back.
    const auto put = [&](const char* key, const auto& v) {
        if (v) s.setValue(QLatin1String(key), QVariant::fromValue(*v).toString());
    };
    put("relay/address", r.relayAddress);
    put("relay/port", r.relayPort);
    put("relay/room", r.room);
    put("relay/role", r.role);
    // Flags bypass put, whose conversion would write "true" or "false", which number() cannot
    // read.
    if (r.tls) s.setValue(QStringLiteral("relay/tls"), *r.tls ? QStringLiteral("1") : QStringLiteral("0"));
    put("audio/bitrate", r.bitrate);
    put("audio/jitter", r.jitter);
    if (r.keepEveryFrame)
        s.setValue(QStringLiteral("audio/keep_every_frame"),
                   *r.keepEveryFrame ? QStringLiteral("1") : QStringLiteral("0"));
    put("audio/input", r.inputDevice);
    put("audio/output", r.outputDevice);
    put("stream/mode", r.streamMode);
    put("stream/port", r.streamPort);
    put("recording/dir", r.recordDir);
    put("window/language", r.language);
    put("window/width", r.width);
    // Forces the write now, so that the status returned covers it; left to the destructor, it
    // would come after the result.
    s.sync();
    return s.status() == QSettings::NoError;
}

}  // namespace vn
