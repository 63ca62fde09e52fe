// Program entry: the main window and the GUI event loop, or one end of a link without a
// window (which needs no display), the device list or the version.
#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <variant>

#include "app/stop_signals.h"
#include "console/command_line.h"
#include "console/headless_link.h"
#include "console/link_controller.h"
#include "console/main_window.h"
#include "console/nick_file.h"

namespace {

// Flushes after each text so that output sent to a pipe or a file appears as it comes, not when a
// buffer fills.
void printTo(std::FILE* f, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), f);
    std::fflush(f);
}

// Returns 1 if the link can't start, otherwise the code that came with ended, or 0 if none came
// before the loop quit.
int runWithoutWindow(int argc, char** argv, const vn::CommandLine& options) {
    QCoreApplication app(argc, argv);
    vn::LinkController controller;
    controller.setDriftControl(!options.fixedDelay);
    controller.setLogFile(vn::linkLogPath(vn::nickFilePath()));
    vn::HeadlessLink link(controller, [](const QString& line) { printTo(stdout, line + '\n'); });
    int exitCode = 0;
    // The lambdas hold exitCode, app and link by reference; that holds because the loop runs
    // inside this function.
    QObject::connect(&link, &vn::HeadlessLink::ended, &app, [&](int code) {
        exitCode = code;
        app.quit();
    });
    // Connected before start, so that a signal arriving while the link starts waits in the pipe
    // until the loop runs.
    watchStopSignals(&app, [&] {
        link.stop();
        app.quit();
    });
    if (const auto error = link.start(options)) {
        printTo(stderr, QStringLiteral("velmora-nuvessa: %1\n").arg(*error));
        return 1;
    }
    app.exec();
    link.stop();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto parsed = vn::parseCommandLine(args);
    // The variant holds either an error text or the options. Wrong usage gives exit code 2,
    // failures at run time give 1.
    if (const QString* error = std::get_if<QString>(&parsed)) {
        printTo(stderr, QStringLiteral("velmora-nuvessa: %1\n\n").arg(*error) +
                            vn::commandLineUsage(QStringLiteral("velmora-nuvessa")));
        return 2;
    }
    const vn::CommandLine& options = std::get<vn::CommandLine>(parsed);
    // The first option that matches in this order wins: help and version together print only the
    // help. These paths return before an application object exists.
    if (options.help) {
        printTo(stdout, vn::commandLineUsage(QStringLiteral("velmora-nuvessa")));
        return 0;
    }
    if (options.version) {
        printTo(stdout, QStringLiteral("velmora-nuvessa %1\n").arg(QStringLiteral(VN_VERSION)));
        return 0;
    }
    if (options.listDevices) {
        try {
            printTo(stdout, vn::deviceListing(vn::make_portaudio_backend()->devices()));
        } catch (const std::exception& e) {
            printTo(stderr,
                    QStringLiteral("velmora-nuvessa: %1\n").arg(QString::fromUtf8(e.what())));
            return 1;
        }
        return 0;
    }
    if (options.noWindow) return runWithoutWindow(argc, argv, options);

    // Created only on this path, because QApplication needs a display.
    QApplication app(argc, argv);
    // On the heap, because WA_DeleteOnClose makes Qt delete the window; a local object would be
    // destroyed twice.
    auto* window = new vn::VelmoraNuvessa();
    window->controller().setDriftControl(!options.fixedDelay);
    // Closing the window stops what runs, destroys it and so ends the loop.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    app.exec();
    return 0;
}
