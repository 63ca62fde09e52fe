// Two engines in real time through the relay binary, one direction of one end's link
// impaired, phase by phase: clean, stalls, jitter, a squeeze, each followed by a calm spell.
// Each end sends a steady 440 Hz tone with a 10 ms click every 1.5 s, the click's pitch one
// of 16 in turn, so that a click is told from the 15 before it (delays up to 24 s, as a deep
// path buffer makes, are measured rather than folded into 1.5 s); each end's output is cut
// into 10 ms windows. Per phase and per direction it prints the windows that went silent
// (dropouts), the frames concealed, the capture-to-playout delay of the clicks
// (min/median/max, and the last), the receiver's playout target and the bit rate sent.
//
//   link_impairment_harness [--scale 1.0] [--phases 0,1,6,7] [--trace]
//       [--impair sender-up|sender-down|receiver-up|receiver-down] [--sender remote|studio]
//       [--buffer 150KB|2s] [--squeeze-kbps 64] [--squeeze-s 25]
//       [--netpath] [--loss PERCENT] [--rtt MS] [--relay-stall S] [--keep-every-frame]
//       [--log PREFIX]
//
// A is the sending end whose tone the first row of each phase follows, B the receiving one
// (their roles: --sender). --impair picks the direction impaired: A's uplink (the default,
// as before), the relay toward B, A's downlink or B's uplink. --buffer puts a path buffer
// in front of the squeeze's narrow link (bytes, "KB", or seconds at its rate, "s"); without
// it the squeeze queues 2 KB, as before.
//
// --netpath runs the relay and the two ends in network namespaces (tests/support/
// netns_path.h): the squeeze is then a router's tbf queue and the stall and jitter phases,
// which a tbf cannot make, are left out; --loss drops that share of packets each way on A's
// link, in a phase of its own (8) after the others, followed by a calm one (9); --rtt gives
// each end's link to the relay that round trip (half of it each way, in its router), for every
// phase. It says why, and exits 2, where the namespaces cannot be built.
//
// --relay-stall S adds a phase (10) after the others: 5 s, then the relay process is stopped
// (SIGSTOP) for S seconds and continued, then 60 s; it prints both ends' delay against the
// delay they hold every half second for 10 s after the relay continued, when each was back
// within 20 ms of it for good, and the cuts each made. --keep-every-frame turns the backlog
// cut off on both ends; --log writes each end's link log to PREFIX-a.log and PREFIX-b.log.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/audio_engine.h"
#include "support/click_tone.h"
#include "support/impairment_proxy.h"
#include "support/netns_path.h"
#include "support/stepped_audio_backend.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vn::Frame;
using vn::test::Impairment;
using vn::test::Listener;
using vn::test::Tone;
using Stats = vn::test::ToneStats;
using vn::test::NetnsPath;
using vn::test::PathEnd;
using vn::test::PathNode;
using vn::test::PathShape;
using vn::test::PathWay;

struct Phase {
    const char* name;
    Impairment im;
    double seconds;
    double settle_s;  // figures from here on also reported apart ("after")
    int loss = 0;     // namespace path: percent lost each way on A's link
    double relay_stall_s = 0;  // the relay process stopped this long, 5 s in
};

// Takes a copy, because sorting would otherwise disturb the caller's order. An empty list gives
// NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "150KB", "150000", "2s", "500ms": a path buffer in bytes or in time.
bool parse_buffer(const char* s, int& bytes, int& ms) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || v <= 0) return false;
    const std::string unit(end);
    if (unit == "s") ms = static_cast<int>(v * 1000);
    else if (unit == "ms") ms = static_cast<int>(v);
    else if (unit == "KB" || unit == "kB") bytes = static_cast<int>(v * 1024);
    else if (unit.empty() || unit == "B") bytes = static_cast<int>(v);
    else return false;
    return true;
}

std::string min_med_max(const std::vector<double>& v) {
    if (v.empty()) return "-";
    char s[64];
    std::snprintf(s, sizeof s, "%.0f/%.0f/%.0f", *std::min_element(v.begin(), v.end()), median(v),
                  *std::max_element(v.begin(), v.end()));
    return s;
}

// SIGINT and SIGTERM end the run early but in order, so that the namespaces are removed.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    double scale = 1.0;
    std::vector<int> only;
    bool trace = false, netpath = false;
    std::string impair = "sender-up";
    bool studio_sends = false;
    int buffer_bytes = 0, buffer_ms = 0, squeeze_kbps = 64, loss = 0, rtt_ms = 0;
    double squeeze_s = 25, relay_stall_s = 0;
    bool keep_every_frame = false;
    std::string log_prefix;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) trace = true;
        if (std::strcmp(argv[i], "--netpath") == 0) netpath = true;
        if (std::strcmp(argv[i], "--keep-every-frame") == 0) keep_every_frame = true;
        if (i + 1 >= argc) continue;
        const char* v = argv[i + 1];
        if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(v);
        if (std::strcmp(argv[i], "--impair") == 0) impair = v;
        if (std::strcmp(argv[i], "--sender") == 0) studio_sends = std::strcmp(v, "studio") == 0;
        if (std::strcmp(argv[i], "--squeeze-kbps") == 0) squeeze_kbps = std::atoi(v);
        if (std::strcmp(argv[i], "--squeeze-s") == 0) squeeze_s = std::atof(v);
        if (std::strcmp(argv[i], "--loss") == 0) loss = std::atoi(v);
        if (std::strcmp(argv[i], "--rtt") == 0) rtt_ms = std::atoi(v);
        if (std::strcmp(argv[i], "--relay-stall") == 0) relay_stall_s = std::atof(v);
        if (std::strcmp(argv[i], "--log") == 0) log_prefix = v;
        if (std::strcmp(argv[i], "--buffer") == 0 && !parse_buffer(v, buffer_bytes, buffer_ms)) {
            std::fprintf(stderr, "--buffer: bytes (150000, 150KB) or time (2s, 500ms), not %s\n", v);
            return 2;
        }
        if (std::strcmp(argv[i], "--phases") == 0) {
            for (const char* p = v; *p;) {
                char* end = nullptr;
                only.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p) break;
            }
        }
    }
    // Which end's link, and which way on it.
    const bool at_sender = impair.starts_with("sender-");
    const bool up = impair.ends_with("-up");
    if (!(at_sender || impair.starts_with("receiver-")) || !(up || impair.ends_with("-down"))) {
        std::fprintf(stderr, "--impair: sender-up, sender-down, receiver-up or receiver-down\n");
        return 2;
    }
    if (!netpath && (loss > 0 || rtt_ms > 0)) {
        std::fprintf(stderr, "--loss and --rtt need --netpath (the proxy neither loses nor delays packets)\n");
        return 2;
    }
    const std::uint8_t role_a = studio_sends ? vn::ROLE_STUDIO : vn::ROLE_REMOTO;
    const std::uint8_t role_b = studio_sends ? vn::ROLE_REMOTO : vn::ROLE_STUDIO;
    const PathEnd end_a = studio_sends ? PathEnd::Studio : PathEnd::Remote;
    const PathEnd end_b = studio_sends ? PathEnd::Remote : PathEnd::Studio;
    const PathEnd impaired_end = at_sender ? end_a : end_b;
    const PathWay impaired_way = up ? PathWay::Up : PathWay::Down;

    std::optional<NetnsPath> path;
    std::unique_ptr<vn::test::RelayProcess> relay;
    std::unique_ptr<vn::test::ImpairmentProxy> proxy;
    if (netpath) {
        if (!NetnsPath::unavailable().empty()) {
            std::fprintf(stderr, "--netpath: %s\n", NetnsPath::unavailable().c_str());
            return 2;
        }
        try {
            path.emplace();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "--netpath: %s\n", e.what());
            return 2;
        }
        if (rtt_ms > 0) {
            try {
                for (PathEnd e : {PathEnd::Studio, PathEnd::Remote}) path->delay(e, rtt_ms / 2);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "--rtt: %s\n", e.what());
                return 2;
            }
        }
        NetnsPath::Inside in(*path, PathNode::Relay);  // the relay's process starts there
        try {
            relay = std::make_unique<vn::test::RelayProcess>();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    } else {
        relay = std::make_unique<vn::test::RelayProcess>();
        // A proxy between the relay and one end: "toward the target" is that end's uplink.
        proxy = std::make_unique<vn::test::ImpairmentProxy>(relay->port(), up);
    }

    auto dev_a = std::make_shared<vn::SteppedAudioBackend>();
    auto dev_b = std::make_shared<vn::SteppedAudioBackend>();
    vn::AudioEngine a(dev_a), b(dev_b);
    for (vn::AudioEngine* e : {&a, &b}) {
        e->set_jbuf(std::make_shared<vn::JitterBuffer>(80));
        e->set_keep_every_frame(keep_every_frame);
    }
    if (!log_prefix.empty()) {
        a.set_log_file(log_prefix + "-a.log");
        b.set_log_file(log_prefix + "-b.log");
    }
    const auto start = [&](vn::AudioEngine& e, PathEnd end, std::uint8_t role, bool through_proxy) {
        if (path) {
            NetnsPath::Inside in(*path, end == PathEnd::Studio ? PathNode::Studio : PathNode::Remote);
            e.start(NetnsPath::relay_address(end), relay->port(), "imp1", role, 128, std::nullopt, std::nullopt);
        } else {
            e.start("127.0.0.1", through_proxy ? proxy->port() : relay->port(), "imp1", role, 128, std::nullopt,
                    std::nullopt);
        }
    };
    start(a, end_a, role_a, at_sender);
    start(b, end_b, role_b, !at_sender);
    const auto ready_by = Clock::now() + 10s;
    while (!(a.connected && b.connected) && Clock::now() < ready_by) std::this_thread::sleep_for(1ms);
    if (!(a.connected && b.connected)) {
        std::fprintf(stderr, "the peers never became ready\n");
        return 1;
    }

    Tone tone_a, tone_b;
    Listener hears_a, hears_b;  // B hearing A, A hearing B
    hears_a.from = &tone_a;
    hears_b.from = &tone_b;
    dev_a->start_realtime([&](std::uint64_t n, Frame& in) { tone_a.fill(n, in); },
                          [&](std::uint64_t, const Frame& out, bool) { hears_b.play(out); });
    std::this_thread::sleep_for(7ms);
    dev_b->start_realtime([&](std::uint64_t n, Frame& in) { tone_b.fill(n, in); },
                          [&](std::uint64_t, const Frame& out, bool) { hears_a.play(out); });

    Impairment stall;
    stall.kind = Impairment::Kind::Stall;
    Impairment jitter;
    jitter.kind = Impairment::Kind::Jitter;
    Impairment squeeze;
    squeeze.kind = Impairment::Kind::Squeeze;
    squeeze.squeeze_kbps = squeeze_kbps;
    squeeze.path_buffer_bytes = buffer_bytes;
    squeeze.path_buffer_ms = buffer_ms;
    char squeeze_name[64];
    std::snprintf(squeeze_name, sizeof squeeze_name, "squeeze %d kbit/s", squeeze_kbps);
    char loss_name[64];
    std::snprintf(loss_name, sizeof loss_name, "loss %d %% each way", loss);
    std::vector<Phase> phases = {
        {"warm-up", {}, 10, 0},
        {"clean", {}, 30, 10},
        {"stall 150 ms / 2 s", stall, 90, 30},
        {"calm after stalls", {}, 40, 30},
        {"jitter 0-100 ms", jitter, 60, 20},
        {"calm after jitter", {}, 20, 10},
        {squeeze_name, squeeze, squeeze_s, 0},
        {"calm after squeeze", {}, 15, 10},
    };
    if (netpath && loss > 0) {
        phases.push_back({loss_name, {}, 60, 10, loss});
        // Whether the drift control, once the losses stop, holds the target or a bias it learnt.
        phases.push_back({"calm after loss", {}, 30, 20});
    }
    char relay_stall_name[64];
    std::snprintf(relay_stall_name, sizeof relay_stall_name, "relay stopped %.0f s", relay_stall_s);
    if (relay_stall_s > 0) {
        while (phases.size() < 10) phases.push_back({"(none)", {}, 0, 0});
        phases.push_back({relay_stall_name, {}, 5 + relay_stall_s + 60, 5 + relay_stall_s, 0, relay_stall_s});
    }
    std::printf("impaired: %s (%s), squeeze %d kbit/s behind %zu bytes%s, round trip to the relay +%d ms\n",
                impair.c_str(), impaired_end == PathEnd::Studio ? "the studio's link" : "the remote's link",
                squeeze_kbps, squeeze.queue_bytes(), netpath ? ", namespace path" : ", proxy", rtt_ms);
    std::printf("%-20s %-4s %8s %9s %9s %9s  %-26s %-26s %6s %-13s %s\n", "phase", "dir", "windows", "dropouts",
                "(after)", "concealed", "delay min/med/max ms", "(after) min/med/max", "last", "target ms",
                "kbit/s sent  held/smoothed ms");
    int index = -1;
    for (const Phase& ph : phases) {
        ++index;
        if (g_stop) break;
        if (!only.empty() && std::find(only.begin(), only.end(), index) == only.end()) continue;
        if (ph.seconds <= 0) continue;
        if (netpath && (ph.im.kind == Impairment::Kind::Stall || ph.im.kind == Impairment::Kind::Jitter)) {
            std::printf("%-20s (not on the namespace path: a tbf queue cannot stall or jitter)\n", ph.name);
            continue;
        }
        if (path) {
            path->clear();
            if (ph.im.kind == Impairment::Kind::Squeeze)
                path->shape(impaired_end, impaired_way, PathShape{ph.im.squeeze_kbps, buffer_bytes, buffer_ms, 0});
            if (ph.loss > 0) {
                // On A's link: each way of the path between the ends crosses it once.
                path->shape(end_a, PathWay::Up, PathShape{0, 0, 0, ph.loss});
                path->shape(end_a, PathWay::Down, PathShape{0, 0, 0, ph.loss});
            }
        } else {
            proxy->set(ph.im);
        }
        Stats st_ab, st_ba;
        const std::uint64_t conc_b0 = b.counters().concealed, conc_a0 = a.counters().concealed;
        const std::uint64_t dry_b0 = b.counters().underruns, dry_a0 = a.counters().underruns;
        hears_a.begin(&st_ab);
        hears_b.begin(&st_ba);
        const auto t0 = Clock::now();
        int kmin = 1000, kmax = 0, kmin_b = 1000, kmax_b = 0;
        float tmin = 1e9f, tmax = 0, tmin_a = 1e9f, tmax_a = 0;
        int ticks = 0;
        // The relay stall: when it continued, and the last moment each end was off.
        bool relay_stopped = false, relay_continued = false;
        Clock::time_point continued_at;
        double last_off_a = -1, last_off_b = -1;
        const std::uint64_t cuts_a0 = a.counters().cuts, cuts_b0 = b.counters().cuts;
        const std::uint64_t cut_ms_a0 = a.counters().cut_ms, cut_ms_b0 = b.counters().cut_ms;
        int stall_ticks = 0;
        while (Clock::now() - t0 < std::chrono::duration<double>(ph.seconds * scale) && !g_stop) {
            std::this_thread::sleep_for(ph.relay_stall_s > 0 ? 50ms : 100ms);
            const auto c = a.counters();
            const auto cb = b.counters();
            if (ph.relay_stall_s > 0) {
                const double t = std::chrono::duration<double>(Clock::now() - t0).count();
                if (!relay_stopped && t >= 5) {
                    ::kill(relay->pid(), SIGSTOP);
                    relay_stopped = true;
                    std::printf("  %5.2f s  relay stopped\n", t);
                }
                if (relay_stopped && !relay_continued && t >= 5 + ph.relay_stall_s) {
                    ::kill(relay->pid(), SIGCONT);
                    relay_continued = true;
                    continued_at = Clock::now();
                    std::printf("  %5.2f s  relay continues\n", t);
                }
                if (relay_continued) {
                    const double since = std::chrono::duration<double>(Clock::now() - continued_at).count();
                    if (std::abs(c.delay_ms - c.held_delay_ms) > 20) last_off_a = since;
                    if (std::abs(cb.delay_ms - cb.held_delay_ms) > 20) last_off_b = since;
                    if (since <= 10 && ++stall_ticks % 10 == 0) {
                        std::printf("  +%4.1f s  A: delay %6.0f held %4.0f fill %3zu cuts %llu (%llu ms)"
                                    "   B: delay %6.0f held %4.0f fill %3zu cuts %llu (%llu ms)\n",
                                    since, static_cast<double>(c.delay_ms), static_cast<double>(c.held_delay_ms),
                                    c.fill, static_cast<unsigned long long>(c.cuts - cuts_a0),
                                    static_cast<unsigned long long>(c.cut_ms - cut_ms_a0),
                                    static_cast<double>(cb.delay_ms), static_cast<double>(cb.held_delay_ms),
                                    cb.fill, static_cast<unsigned long long>(cb.cuts - cuts_b0),
                                    static_cast<unsigned long long>(cb.cut_ms - cut_ms_b0));
                        std::fflush(stdout);
                    }
                }
            }
            kmin = std::min(kmin, c.send_bitrate_kbps);
            kmax = std::max(kmax, c.send_bitrate_kbps);
            kmin_b = std::min(kmin_b, cb.send_bitrate_kbps);
            kmax_b = std::max(kmax_b, cb.send_bitrate_kbps);
            tmin = std::min(tmin, cb.target_ms);
            tmax = std::max(tmax, cb.target_ms);
            tmin_a = std::min(tmin_a, c.target_ms);
            tmax_a = std::max(tmax_a, c.target_ms);
            if (trace && ++ticks % 10 == 0) {
                std::printf("  %5.1f s  A: %3d kbit/s, %llu dropped for age  B: target %.0f (worst late %.0f), "
                            "held %.0f, delay %.0f, fill %zu, %+d ppm, concealed %llu, silent windows %d"
                            "  (B->A: %3d kbit/s, A's target %.0f, %+d ppm, concealed %llu, silent %d)\n",
                            std::chrono::duration<double>(Clock::now() - t0).count(), c.send_bitrate_kbps,
                            static_cast<unsigned long long>(c.tx_dropped), static_cast<double>(cb.target_ms),
                            static_cast<double>(cb.worst_late_ms), static_cast<double>(cb.held_delay_ms),
                            static_cast<double>(cb.delay_ms), cb.fill, cb.correction_ppm,
                            static_cast<unsigned long long>(cb.concealed), hears_a.dropouts(), cb.send_bitrate_kbps,
                            static_cast<double>(c.target_ms), c.correction_ppm,
                            static_cast<unsigned long long>(c.concealed), hears_b.dropouts());
            }
            if (Clock::now() - t0 >= std::chrono::duration<double>(ph.settle_s * scale)) {
                hears_a.settle();
                hears_b.settle();
            }
        }
        const Stats ab = hears_a.end(), ba = hears_b.end();
        const auto cb_end = b.counters(), ca_end = a.counters();
        const auto row = [&](const char* dir, const Stats& s, std::uint64_t concealed, std::uint64_t dry, float t_lo,
                             float t_hi, int k_lo, int k_hi, const vn::LinkCounters& rx) {
            char last[16] = "-";
            if (!s.delays.empty()) std::snprintf(last, sizeof last, "%.0f", s.delays.back());
            std::printf("%-20s %-4s %8d %9d %9d %9llu  %-26s %-26s %6s %4.0f-%-8.0f %d-%-8d %.1f/%.1f", ph.name, dir,
                        s.windows, s.dropouts, s.dropouts_after, static_cast<unsigned long long>(concealed),
                        min_med_max(s.delays).c_str(), min_med_max(s.delays_after).c_str(), last,
                        static_cast<double>(t_lo), static_cast<double>(t_hi), k_lo, k_hi,
                        static_cast<double>(rx.held_delay_ms), static_cast<double>(rx.delay_ms));
            std::printf("  %zu clicks, %llu underruns, %+d ppm at the end", s.delays.size(),
                        static_cast<unsigned long long>(dry), rx.correction_ppm);
            if (s.unread > 0) std::printf(" (%d unread)", s.unread);
            std::printf("\n");
        };
        row("A>B", ab, cb_end.concealed - conc_b0, cb_end.underruns - dry_b0, tmin, tmax, kmin, kmax, cb_end);
        row("B>A", ba, ca_end.concealed - conc_a0, ca_end.underruns - dry_a0, tmin_a, tmax_a, kmin_b, kmax_b, ca_end);
        if (ph.relay_stall_s > 0) {
            if (relay_stopped && !relay_continued) ::kill(relay->pid(), SIGCONT);
            std::printf("  within 20 ms of the held delay from %.2f s (A) and %.2f s (B) after the relay "
                        "continued (0: never off); cuts A %llu (%llu ms), B %llu (%llu ms)\n",
                        std::max(0.0, last_off_a + 0.05), std::max(0.0, last_off_b + 0.05),
                        static_cast<unsigned long long>(ca_end.cuts - cuts_a0),
                        static_cast<unsigned long long>(ca_end.cut_ms - cut_ms_a0),
                        static_cast<unsigned long long>(cb_end.cuts - cuts_b0),
                        static_cast<unsigned long long>(cb_end.cut_ms - cut_ms_b0));
        }
        std::fflush(stdout);
    }
    dev_a->stop_realtime();
    dev_b->stop_realtime();
    a.stop();
    b.stop();
    return 0;
}
