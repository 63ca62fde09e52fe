// One end of a link without a window: the same link controller as the window, driven from
// the command line, with each change of state written as a log line.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "console/command_line.h"
#include "console/link_controller.h"

namespace vn {

class HeadlessLink : public QObject {
    Q_OBJECT
  public:
    using LogSink = std::function<void(const QString& line)>;

    HeadlessLink(LinkController& controller, LogSink sink, QObject* parent = nullptr);

    // Chooses the devices and connects; the text to print when that fails.
    std::optional<QString> start(const CommandLine& options);
    // Ends the link (BYE to the relay) and stops what runs.
    void stop();

  signals:
    // The link ended by itself (its first connection failed); the program should end.
    void ended(int exitCode);

  private:
    void log(const QString& text);
    void report();

    LinkController& m_controller;
    LogSink m_log;
    QTimer m_reportTimer;
    int m_bufferFrames = 0;
    int m_bufferMs = 0;
    QString m_codec;
};

}  // namespace vn
