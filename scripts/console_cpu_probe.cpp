// Measures the CPU that one linked console window costs: a window on stepped devices in real
// time, linked through a local relay to a headless peer engine, both sending a tone, so that
// both meters and the buffer readout change 20 times a second. Prints the GUI thread's and the
// whole process's CPU over the measured span as a percentage of one core.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "console/main_window.h"
#include "console/vu_meter.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"
#include "support/relay_process.h"
#include "window_fixture.h"

namespace {

// CPU seconds (user + system) of the calling thread, or of the whole process.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop for a while. A local loop, because quitting the application's own loop
// would close the window.
void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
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
    c.win->connectionPanel()->roomEdit()->setText(QStringLiteral("CPU1"));
    c.win->show();
    c.backend->start_realtime(vn::test::sine_source(0.5, 330), nullptr);
    c.win->toggleLink();

    QElapsedTimer wait;
    wait.start();
    while (!c.win->controller().engine().connected.load() && wait.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 50);
    if (!c.win->controller().engine().connected.load() || !c.win->isVisible()) {
        std::fprintf(stderr, "the link did not come up\n");
        return 1;
    }
    // Let the jitter buffer fill and the meters settle before measuring.
    run_for(2000);

    PaintCounter meter_paints;
    c.win->transmissionPanel()->meter().canvas()->installEventFilter(&meter_paints);
    c.win->receptionPanel()->meter().canvas()->installEventFilter(&meter_paints);
    const double gui0 = cpu_seconds(RUSAGE_THREAD);  // this is the GUI thread
    const double all0 = cpu_seconds(RUSAGE_SELF);
    QElapsedTimer span;
    span.start();
    run_for(seconds * 1000);
    const double secs = span.elapsed() / 1000.0;
    const double gui = (cpu_seconds(RUSAGE_THREAD) - gui0) / secs * 100.0;
    const double all = (cpu_seconds(RUSAGE_SELF) - all0) / secs * 100.0;

    std::printf("meter paints: %.1f per second per meter\n", meter_paints.paints / secs / 2);
    std::printf(
        "linked window, %.1f s: GUI thread %.2f%% of one core; whole process %.2f%% "
        "(includes both engines, codecs, relay I/O threads and the stepped devices)\n",
        secs, gui, all);
    // The same again with the link plot shown: what it adds is the difference.
    c.win->togglePlot();
    run_for(1500);
    const double pgui0 = cpu_seconds(RUSAGE_THREAD);
    const double pall0 = cpu_seconds(RUSAGE_SELF);
    span.restart();
    run_for(seconds * 1000);
    const double psecs = span.elapsed() / 1000.0;
    const double pgui = (cpu_seconds(RUSAGE_THREAD) - pgui0) / psecs * 100.0;
    const double pall = (cpu_seconds(RUSAGE_SELF) - pall0) / psecs * 100.0;
    std::printf("with the link plot shown (%zu samples), %.1f s: GUI thread %.2f%% of one core "
                "(%+.2f%% against without); whole process %.2f%%\n",
                c.win->controller().history().samples().size(), psecs, pgui, pgui - gui, pall);

    std::printf("status: %s\nbuffer: %s\n", qPrintable(c.win->statusPanel()->statusLabel()->text()),
                qPrintable(c.win->receptionPanel()->bufferLabel()->text()));
    peer.stop();
    peer_backend->stop_realtime();
    return 0;
}
