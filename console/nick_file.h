// The chat nickname, the one thing the program keeps between runs: a small UTF-8 file in the
// per-user application data directory.
#pragma once

#include <QString>

namespace vn {

// Path of the nickname file for this system and user (home and, on Windows, APPDATA).
QString nickFilePath();
// The stored nickname, trimmed and cut to 24 code points; empty when there is none or the
// file cannot be read as UTF-8 text.
QString loadNick(const QString& path);
// Stores the nickname trimmed and cut to 24 code points; fails silently. The old file stays
// whole until the new one is written.
void saveNick(const QString& path, const QString& nick);
// The link's log, beside the nickname file (its directory is made if missing; empty when
// that fails).
QString linkLogPath(const QString& nickPath);

}  // namespace vn
