// Reading and writing the chat nickname file.
#include "console/nick_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "link/protocol.h"
#include "link/utf8.h"

namespace vn {
namespace {

// Far more than a nickname takes; anything larger is not a file this program wrote.
constexpr qint64 kMaxFileBytes = 64 * 1024;

// Runs on both load and save, so the limit holds whether the text was typed here or edited in the
// file. Trimming comes first: leading blanks would otherwise use up part of the allowance. The
// size is passed on explicitly, so the conversion back does not depend on a terminating null.
QString trimmedNick(const QString& text) {
    const std::string s = utf8_truncate_chars(trim_ws(text.toStdString()), CHAT_NICK_MAX_CHARS);
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QString nickFilePath() {
    QString dir;
#if defined(Q_OS_MACOS)
    dir = QDir::homePath() + QStringLiteral("/Library/Application Support/Velmora");
#elif defined(Q_OS_WIN)
    // An unset or empty APPDATA falls back to the home directory; without that the path would
    // start at the root as "/Velmora".
    const QString appData = qEnvironmentVariable("APPDATA");
    dir = (appData.isEmpty() ? QDir::homePath() : appData) + QStringLiteral("/Velmora");
#else
    dir = QDir::homePath() + QStringLiteral("/.config/Velmora");
#endif
    return dir + QStringLiteral("/.vq_nick");
}

QString loadNick(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxFileBytes) return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    // Asks for one byte over the limit, so a file that grew after the size check is still caught:
    // 65536 bytes pass, 65537 are refused.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes) return QString();
    // Stateless because the whole file comes in one call: a sequence cut off at the end is an
    // error, not a wait for more. Decoding happens on conversion to QString, so hasError() means
    // something only after that.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(bytes);
    if (decode.hasError()) return QString();
    return trimmedNick(text);
}

void saveNick(const QString& path, const QString& nick) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    // A failed write is remembered by QSaveFile and makes commit() give up, so the result needs no
    // test here.
    file.write(trimmedNick(nick).toUtf8());
    file.commit();
}

QString linkLogPath(const QString& nickPath) {
    const QFileInfo nick(nickPath);
    if (!QDir().mkpath(nick.absolutePath())) return QString();
    return nick.dir().filePath(QStringLiteral(".vq_link.log"));
}

}  // namespace vn
