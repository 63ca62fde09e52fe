// What the console remembers between runs: the fields of the panels, the chosen devices by
// name, the language and the window's width. Nothing that could start a link by itself.
#pragma once

#include <QString>
#include <optional>

namespace vn {

// The remembered values as read back; a value that is missing or no longer fits its choices
// is empty, so the field keeps the default it was built with.
struct RememberedSettings {
    std::optional<QString> relayAddress;
    std::optional<QString> relayPort;
    std::optional<QString> room;
    std::optional<int> role;
    std::optional<QString> bitrate;
    std::optional<QString> jitter;
    std::optional<bool> keepEveryFrame;
    std::optional<bool> tls;
    std::optional<int> streamMode;
    std::optional<QString> streamPort;
    std::optional<QString> inputDevice;  // device names, without the index of this run
    std::optional<QString> outputDevice;
    std::optional<QString> recordDir;
    std::optional<QString> language;
    std::optional<int> width;
};

// The settings file beside the nickname file.
QString settingsPath(const QString& nickPath);
// Reads and checks every value; a garbage file reads as all empty.
RememberedSettings loadSettings(const QString& path);
// Writes every value that is set; the file is replaced, never left half-written.
bool saveSettings(const QString& path, const RememberedSettings& s);

}  // namespace vn
