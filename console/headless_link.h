// One end of a link without a window: the same link controller as the window, driven from
// the command line, with each change of state written as a log line.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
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
    // One command line as typed (see commandHelp); the answer, or the refusal, is logged.
    void command(const QString& line);
    static QString commandHelp();
    // The periodic "audio: ..." line for these figures; recordedSeconds while recording.
    static QString audioLine(const QString& codec, int bufferFrames, int bufferMs,
                             const LinkCounters& c, std::optional<double> recordedSeconds);

  signals:
    // The link ended by itself (its first connection failed) or was told to quit; the
    // program should end.
    void ended(int exitCode);

  private:
    void log(const QString& text);
    void report();
    // Commands from `fd`, a line each, until its end; the link runs on after that.
    void readCommands(int fd);
    void readCommandInput();
    void stopCommands();

    LinkController& m_controller;
    LogSink m_log;
    QTimer m_reportTimer;
    int m_bufferFrames = 0;
    int m_bufferMs = 0;
    QString m_codec;
    int m_role = 1;
    QString m_nickname;
    int m_commandFd = -1;
    QSocketNotifier* m_commandNotifier = nullptr;
    QByteArray m_pendingInput;  // the start of a line whose end has not come yet
};

}  // namespace vn
