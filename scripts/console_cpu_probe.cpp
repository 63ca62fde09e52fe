// Measures the CPU that one linked console window costs: a window on stepped devices in real
// time, linked through a local relay to a headless peer engine, both sending a tone, so that
// both meters and the buffer readout change 20 times a second. Prints the GUI thread's and the
// whole process's CPU over the measured span as a percentage of one core.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "console/velmora_nuvessa.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"
#include "support/relay_process.h"
#include "window_fixture.h"

namespace {

// utime + stime in clock ticks from a /proc stat file.
double cpu_ticks(const char* path) {
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = f.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return rest.value(11).toDouble() + rest.value(12).toDouble();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = 10;
    QApplication app(argc, argv);
    vn::test::RelayProcess relay;

    auto peer_backend = std::make_shared<vn::SteppedAudioBackend>();
    vn::AudioEngine peer(peer_backend);
    peer.set_jbuf(std::make_shared<vn::JitterBuffer>(80));
    peer_backend->start_realtime(vn::test::sine_source(0.3, 440), nullptr);
    peer.start("127.0.0.1", relay.port(), "CPU1", vn::ROLE_STUDIO, 128, std::nullopt, std::nullopt);

    vn::test::Console c(relay.port());
    c.win->room_var->setText(QStringLiteral("CPU1"));
    c.win->show();
    c.backend->start_realtime(vn::test::sine_source(0.5, 330), nullptr);
    c.win->_toggle();

    QElapsedTimer wait;
    wait.start();
    while (!c.win->engine->connected.load() && wait.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 50);
    if (!c.win->engine->connected.load()) {
        std::fprintf(stderr, "the link did not come up\n");
        return 1;
    }
    // Let the jitter buffer fill and the meters settle before measuring.
    QTimer::singleShot(2000, &app, &QApplication::quit);
    app.exec();

    const std::string gui_path = "/proc/self/task/" + std::to_string(::gettid()) + "/stat";
    const double gui0 = cpu_ticks(gui_path.c_str());
    const double all0 = cpu_ticks("/proc/self/stat");
    QElapsedTimer span;
    span.start();
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double secs = span.elapsed() / 1000.0;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double gui = (cpu_ticks(gui_path.c_str()) - gui0) / hz / secs * 100.0;
    const double all = (cpu_ticks("/proc/self/stat") - all0) / hz / secs * 100.0;

    std::printf(
        "linked window, %.1f s: GUI thread %.2f%% of one core; whole process %.2f%% "
        "(includes both engines, codecs, relay I/O threads and the stepped devices)\n",
        secs, gui, all);
    std::printf("status: %s\nbuffer: %s\n", qPrintable(c.win->status_var->text()),
                qPrintable(c.win->buf_lbl->text()));
    peer.stop();
    peer_backend->stop_realtime();
    return 0;
}
