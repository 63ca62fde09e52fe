// The program's command line: the window by default, or a window-less link for an unattended
// end, the device list and the version.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>
#include <vector>

#include "link/audio_device.h"

namespace vn {

struct CommandLine {
    bool help = false;
    bool version = false;
    bool listDevices = false;
    bool noWindow = false;
    // Playout at a fixed rate: no steering of the delay by the buffer's fill.
    bool fixedDelay = false;

    // Window-less link.
    QString relayHost;
    int relayPort = 7400;  // 7443 with TLS, unless given
    bool tls = false;      // TLS to the relay, its certificate checked
    QString caFile;        // authority to trust instead of the system's store (implies TLS)
    QString room;
    int role = 1;
    QString input;   // part of a device name; empty = system default
    QString output;  // likewise
    int bitrate = 128;
    int jitterMs = 80;
    std::optional<int> streamPort;  // given: also serve the received audio on loopback
    int reportSeconds = 10;         // how often the buffer and counters are logged
    QString recordDir;              // given: record both sides into this folder
    // A backlog is won back by time compression alone, never cut (every frame plays).
    bool keepEveryFrame = false;
    // Where the window-less end reads its commands (standard input); -1: none.
    int commandFd = 0;
};

// Arguments without the program name. The error text says what is wrong in one line.
std::variant<CommandLine, QString> parseCommandLine(const QStringList& args);
QString commandLineUsage(const QString& program);

// The device whose name contains `part` (case-insensitive), among those with input (or
// output) channels; an exact name wins over partial matches. The error lists the devices.
std::variant<int, QString> findDevice(const std::vector<DeviceInfo>& devices, const QString& part,
                                      bool input);
// One line per device: index, name, channels.
QString deviceListing(const std::vector<DeviceInfo>& devices);

}  // namespace vn
