// The studio's sound card for the guest page's end-to-end test: a JACK client that plays a
// marked tone into the window-less program's capture and records its playback, driven by
// the test one command a line on standard input, each answered with one line of JSON.
//
//   vn_jack_probe HZ MARK_HZ DBFS
//   attach SECONDS       connect to the capture and playback ports that appear within SECONDS
//   analyse HZ MARK_HZ SECONDS
//                        the last SECONDS of the playback: the tone's frequency and level, the
//                        longest run of silent 10 ms windows, the markers heard
//   clock                the wall times of the last markers played; JACK's pace against the wall
//   quit
//
// Markers: for the first 20 ms of every second of JACK's frame time the tone is replaced by
// one at MARK_HZ of the same level. Their middles, set against the wall clock, time the audio
// from one end's capture to the other's playout.
#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kMarkFrames = 960;
constexpr std::size_t kRingFrames = static_cast<std::size_t>(kRate) * 180;
constexpr std::size_t kCycles = 1 << 16;

// One process cycle: where its frames start in the ring, its JACK frame time, and the wall
// clock when it ran. A loaded machine makes the dummy driver skip cycles, so frames are
// dated by the cycle that carried them, not by counting back from now.
struct Cycle {
    std::uint64_t ringPos;
    std::uint32_t frame;
    std::uint32_t frames;
    std::int64_t wallUs;
};

std::int64_t wallMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Probe {
    jack_client_t* client = nullptr;
    jack_port_t* tone = nullptr;
    jack_port_t* ear = nullptr;
    double hz = 1000, markHz = 2000, amp = 0.25;
    // Written by the process callback only; `written` publishes how far.
    std::vector<float> ring = std::vector<float>(kRingFrames);
    std::atomic<std::uint64_t> written{0};
    std::vector<Cycle> cycles = std::vector<Cycle>(kCycles);
    std::atomic<std::uint64_t> cyclesDone{0};
};

int process(jack_nframes_t n, void* arg) {
    auto* p = static_cast<Probe*>(arg);
    const jack_nframes_t t0 = jack_last_frame_time(p->client);
    auto* out = static_cast<float*>(jack_port_get_buffer(p->tone, n));
    const auto* in = static_cast<const float*>(jack_port_get_buffer(p->ear, n));
    for (jack_nframes_t k = 0; k < n; ++k) {
        const std::uint32_t inSecond = (t0 + k) % kRate;
        const double f = inSecond < kMarkFrames ? p->markHz : p->hz;
        out[k] = static_cast<float>(p->amp * std::sin(2 * std::numbers::pi * f * inSecond / kRate));
    }
    const std::uint64_t w = p->written.load(std::memory_order_relaxed);
    for (jack_nframes_t k = 0; k < n; ++k)
        p->ring[(w + k) % kRingFrames] = in[k];
    // clock_gettime is a vDSO read: no lock, no system call.
    const std::uint64_t c = p->cyclesDone.load(std::memory_order_relaxed);
    p->cycles[c % kCycles] = {w, t0, n, wallMicros()};
    p->cyclesDone.store(c + 1, std::memory_order_release);
    p->written.store(w + n, std::memory_order_release);
    return 0;
}

std::set<std::string> ports(jack_client_t* c, const char* pattern, unsigned long flags) {
    std::set<std::string> out;
    if (const char** names = jack_get_ports(c, pattern, nullptr, flags)) {
        for (const char** n = names; *n; ++n)
            out.insert(*n);
        jack_free(names);
    }
    return out;
}

// Power at one frequency over x[from, from + n), per sample squared (Goertzel).
double power(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(n) * n);
}

// The cycles recorded so far, oldest first (those the callback may be overwriting left out).
std::vector<Cycle> recentCycles(const Probe& p) {
    const std::uint64_t done = p.cyclesDone.load(std::memory_order_acquire);
    const std::uint64_t from = done > kCycles - 64 ? done - (kCycles - 64) : 0;
    std::vector<Cycle> out;
    for (std::uint64_t c = from; c < done; ++c)
        out.push_back(p.cycles[c % kCycles]);
    return out;
}

// Wall time (ms) of a ring position, or of a JACK frame time, by the cycle that held it.
double wallOfRingPos(const std::vector<Cycle>& cs, double pos) {
    for (auto it = cs.rbegin(); it != cs.rend(); ++it)
        if (static_cast<double>(it->ringPos) <= pos)
            return (static_cast<double>(it->wallUs) + (pos - static_cast<double>(it->ringPos)) * 1e6 / kRate) / 1000;
    return -1;
}
double wallOfFrame(const std::vector<Cycle>& cs, std::uint32_t frame) {
    for (auto it = cs.rbegin(); it != cs.rend(); ++it)
        if (static_cast<std::int32_t>(frame - it->frame) >= 0 && frame - it->frame < it->frames)
            return (static_cast<double>(it->wallUs) + (frame - it->frame) * 1e6 / kRate) / 1000;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HZ MARK_HZ DBFS\n", argv[0]);
        return 2;
    }
    Probe p;
    p.hz = std::stod(argv[1]);
    p.markHz = std::stod(argv[2]);
    p.amp = std::pow(10.0, std::stod(argv[3]) / 20);
    p.client = jack_client_open("vn-probe", JackNoStartServer, nullptr);
    if (!p.client) {
        std::printf("{\"error\":\"cannot open a JACK client\"}\n");
        return 1;
    }
    if (jack_get_sample_rate(p.client) != kRate) {
        std::printf("{\"error\":\"JACK is not at 48 kHz\"}\n");
        return 1;
    }
    p.tone = jack_port_register(p.client, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    p.ear = jack_port_register(p.client, "ear", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    const std::set<std::string> inBefore = ports(p.client, ":in_[0-9]+$", JackPortIsInput);
    const std::set<std::string> outBefore = ports(p.client, ":out_[0-9]+$", JackPortIsOutput);
    jack_set_process_callback(p.client, process, &p);
    if (!p.tone || !p.ear || jack_activate(p.client) != 0) {
        std::printf("{\"error\":\"cannot start the JACK client\"}\n");
        return 1;
    }
    const auto startedAt = std::chrono::steady_clock::now();
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "attach") {
            double seconds = 20;
            in >> seconds;
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(static_cast<int>(seconds * 1000));
            std::vector<std::string> ins, outs;
            for (;;) {
                ins.clear();
                outs.clear();
                for (const auto& n : ports(p.client, ":in_[0-9]+$", JackPortIsInput))
                    if (!inBefore.count(n)) ins.push_back(n);
                for (const auto& n : ports(p.client, ":out_[0-9]+$", JackPortIsOutput))
                    if (!outBefore.count(n)) outs.push_back(n);
                if (ins.size() >= 2 && !outs.empty()) break;
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (ins.size() < 2 || outs.empty()) {
                out << "{\"error\":\"the program's ports did not appear\"}";
            } else {
                bool ok = true;
                for (const auto& n : ins)
                    ok &= jack_connect(p.client, jack_port_name(p.tone), n.c_str()) == 0;
                // The left channel: what a studio desk would take from the first output.
                ok &= jack_connect(p.client, outs.front().c_str(), jack_port_name(p.ear)) == 0;
                out << (ok ? "{\"attached\":\"" + outs.front() + "\"}"
                           : std::string("{\"error\":\"cannot connect the ports\"}"));
            }
        } else if (cmd == "analyse") {
            double hz = 0, markHz = 0, seconds = 0;
            in >> hz >> markHz >> seconds;
            const std::uint64_t end = p.written.load(std::memory_order_acquire);
            const auto n = std::min<std::uint64_t>(
                {static_cast<std::uint64_t>(seconds * kRate), end, kRingFrames - kRate});
            std::vector<float> x(n);
            for (std::uint64_t i = 0; i < n; ++i)
                x[i] = p.ring[(end - n + i) % kRingFrames];
            const std::uint64_t pos0 = end - n;
            // Level: RMS of the whole span as a sine's peak in dBFS.
            double sum = 0;
            for (float v : x)
                sum += static_cast<double>(v) * v;
            const double dbfs = n ? 20 * std::log10(std::sqrt(2 * sum / n) + 1e-12) : -999;
            // Frequency: the strongest of 0.1 Hz steps within ±5 % over the first second.
            double bestHz = 0, bestPower = -1;
            const std::size_t span = std::min<std::size_t>(n, kRate);
            for (double f = hz * 0.95; f <= hz * 1.05; f += 0.1) {
                const double pw = span ? power(x, 0, span, f) : 0;
                if (pw > bestPower) {
                    bestPower = pw;
                    bestHz = f;
                }
            }
            // Gaps: 10 ms windows far below the tone's level.
            const double quiet = p.amp / std::numbers::sqrt2 * 0.1;
            int run = 0, longest = 0;
            std::vector<double> silentAt;  // seconds into the span, the first few
            for (std::size_t w = 0; w + 480 <= n; w += 480) {
                double s = 0;
                for (std::size_t i = w; i < w + 480; ++i)
                    s += static_cast<double>(x[i]) * x[i];
                run = std::sqrt(s / 480) < quiet ? run + 1 : 0;
                if (run == 1 && silentAt.size() < 20) silentAt.push_back(static_cast<double>(w) / kRate);
                longest = std::max(longest, run);
            }
            // Markers: the middle of each run of 2.5 ms windows where MARK_HZ stands out, as
            // ring positions.
            std::vector<double> marks;
            const std::size_t hop = 120;
            std::size_t startW = 0;
            bool inMark = false;
            for (std::size_t w = 0; w + hop <= n; w += hop) {
                const bool on = power(x, w, hop, markHz) > power(x, w, hop, hz) &&
                                power(x, w, hop, markHz) > quiet * quiet / 4;
                if (on && !inMark) startW = w;
                if (!on && inMark && startW > 0 && w - startW >= 480)
                    marks.push_back(static_cast<double>(pos0) + (startW + w) / 2.0);
                inMark = on;
            }
            const std::vector<Cycle> cs = recentCycles(p);
            out.setf(std::ios::fixed);
            out.precision(3);
            out << "{\"hz\":" << bestHz << ",\"dbfs\":" << dbfs
                << ",\"longestGapMs\":" << longest * 10 << ",\"seconds\":"
                << static_cast<double>(n) / kRate << ",\"silentAt\":[";
            for (std::size_t i = 0; i < silentAt.size(); ++i)
                out << (i ? "," : "") << silentAt[i];
            out << "],\"marksWallMs\":[";
            for (std::size_t i = 0; i < marks.size(); ++i)
                out << (i ? "," : "") << wallOfRingPos(cs, marks[i]);
            out << "]}";
        } else if (cmd == "clock") {
            // The wall times of the middles of the last markers played, and how fast JACK's
            // frames went against the wall since the probe started (a loaded machine slows
            // the dummy driver down).
            const std::vector<Cycle> cs = recentCycles(p);
            const std::uint32_t now = cs.empty() ? 0 : cs.back().frame;
            const std::uint32_t last = now - now % kRate + kMarkFrames / 2;
            out.setf(std::ios::fixed);
            out.precision(3);
            out << "{\"playedMarksWallMs\":[";
            bool first = true;
            for (int k = 0; k < 8; ++k) {
                const double t = wallOfFrame(cs, last - static_cast<std::uint32_t>(k) * kRate);
                if (t < 0) continue;  // a cycle the driver skipped, or not yet run
                out << (first ? "" : ",") << t;
                first = false;
            }
            const double wallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
            out << "],\"jackRate\":"
                << static_cast<double>(p.written.load(std::memory_order_acquire)) / kRate / wallSeconds
                << "}";
        } else if (cmd == "quit") {
            break;
        } else {
            out << "{\"error\":\"unknown command\"}";
        }
        std::printf("%s\n", out.str().c_str());
        std::fflush(stdout);
    }
    jack_deactivate(p.client);
    jack_client_close(p.client);
    return 0;
}
