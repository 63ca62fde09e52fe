// A JACK client that plays a known test tone into each end's capture, and the reading of
// recorded files against it.
//
// Every end on the JACK server runs on the same frame clock, so the tones carry a mark of it:
// each is silent for the first kGapFrames of every second of JACK's frame time. The gaps of
// the peer's tone in the received file, set against this end's gaps in the sent file, give how
// long the peer's audio took from its capture to this end's playout.
#pragma once

#include <jack/jack.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

class JackTone {
  public:
    static constexpr int kRate = 48000;
    static constexpr int kGapFrames = 1920;  // 40 ms

    // One output per end, each its own frequency (whole Hz, so a tone repeats every second).
    explicit JackTone(std::vector<int> hz) : hz_(std::move(hz)) {
        client_ = jack_client_open("vn-test-tone", JackNoStartServer, nullptr);
        if (!client_) throw std::runtime_error("cannot open a JACK client");
        if (jack_get_sample_rate(client_) != kRate) throw std::runtime_error("JACK not at 48 kHz");
        for (std::size_t i = 0; i < hz_.size(); ++i) {
            const std::string name = "tone_" + std::to_string(i);
            jack_port_t* p = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsOutput, 0);
            if (!p) throw std::runtime_error("cannot register " + name);
            ports_.push_back(p);
        }
        jack_set_process_callback(client_, &JackTone::process, this);
        jack_set_xrun_callback(
            client_,
            [](void* arg) {
                static_cast<JackTone*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
                return 0;
            },
            this);
        if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the tone");
    }
    ~JackTone() {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    JackTone(const JackTone&) = delete;
    JackTone& operator=(const JackTone&) = delete;

    // The names of the capture ports ("<client>:in_N") that exist now.
    std::set<std::string> capturePorts() const {
        std::set<std::string> out;
        if (const char** names = jack_get_ports(client_, ":in_[0-9]+$", nullptr, JackPortIsInput)) {
            for (const char** n = names; *n; ++n)
                out.insert(*n);
            jack_free(names);
        }
        return out;
    }

    // Waits (bounded) for capture ports that were not in `before` (a program that just opened
    // its device) and feeds tone `index` into them. The driver's own capture (silence on the
    // dummy driver) stays connected: JACK sums what meets at a port.
    std::optional<std::string> feedNewEnd(const std::set<std::string>& before, std::size_t index,
                                          std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> fresh;
        while (fresh.size() < 2) {
            fresh.clear();
            for (const std::string& p : capturePorts())
                if (!before.count(p)) fresh.push_back(p);
            if (fresh.size() >= 2) break;
            if (std::chrono::steady_clock::now() > deadline)
                return "no new capture ports appeared on the JACK server";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const std::string& p : fresh)
            if (jack_connect(client_, jack_port_name(ports_[index]), p.c_str()) != 0)
                return "cannot connect the tone to " + p;
        return std::nullopt;
    }

    // Frames this client has played since it started: the audio clock, whatever the wall says.
    std::uint64_t framesPlayed() const { return played_.load(std::memory_order_relaxed); }
    // Cycles the server reported late (a loaded machine): JACK's clock skipped ahead there.
    int xruns() const { return xruns_.load(std::memory_order_relaxed); }

  private:
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<JackTone*>(arg);
        const jack_nframes_t t0 = jack_last_frame_time(self->client_);
        for (std::size_t i = 0; i < self->ports_.size(); ++i) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->ports_[i], n));
            for (jack_nframes_t k = 0; k < n; ++k) {
                const std::uint32_t inSecond = (t0 + k) % kRate;
                out[k] = inSecond < kGapFrames
                             ? 0.0f
                             : static_cast<float>(0.3 * std::sin(2 * std::numbers::pi *
                                                                 self->hz_[i] * inSecond / kRate));
            }
        }
        self->played_.fetch_add(n, std::memory_order_relaxed);
        return 0;
    }

    std::vector<int> hz_;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::atomic<std::uint64_t> played_{0};
    std::atomic<int> xruns_{0};
};

// The left channel of a recorded file, as libsndfile (what editors use) reads it.
struct Recorded {
    int rate = 0;
    int channels = 0;
    std::vector<float> left;
    double seconds() const { return rate ? static_cast<double>(left.size()) / rate : 0.0; }
};

inline Recorded readRecorded(const std::string& path) {
    Recorded r;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return r;
    r.rate = info.samplerate;
    r.channels = info.channels;
    std::vector<float> all(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    r.left.resize(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i)
        r.left[static_cast<std::size_t>(i)] = all[static_cast<std::size_t>(i * info.channels)];
    return r;
}

// Power of one frequency over [from, from + n) (Goertzel), per sample.
inline double tonePower(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
    const double w = 2 * std::numbers::pi * hz / JackTone::kRate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + n && i < x.size(); ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n * n);
}

// Where the tone's gaps start in a file, in samples. A gap is a 30..50 ms run of 1 ms
// windows far below the tone's level, with tone on both sides; leading silence (before the
// peer's audio arrived) is no gap. The middle of the run is the middle of the gap, however the
// codec smeared its edges.
inline std::vector<double> gapStarts(const std::vector<float>& x) {
    constexpr std::size_t kWin = 48;
    std::vector<double> env(x.size() / kWin);
    for (std::size_t w = 0; w < env.size(); ++w) {
        double sum = 0;
        for (std::size_t i = 0; i < kWin; ++i)
            sum += static_cast<double>(x[w * kWin + i]) * x[w * kWin + i];
        env[w] = std::sqrt(sum / kWin);
    }
    std::vector<double> starts;
    constexpr double kToneRms = 0.3 / std::numbers::sqrt2;
    std::size_t w = 0;
    while (w < env.size()) {
        if (env[w] >= kToneRms * 0.2) {
            ++w;
            continue;
        }
        std::size_t end = w;
        while (end < env.size() && env[end] < kToneRms * 0.2)
            ++end;
        const std::size_t len = end - w;
        const bool toneBefore = w >= 10 && env[w - 10] > kToneRms * 0.5;
        const bool toneAfter = end + 10 < env.size() && env[end + 10] > kToneRms * 0.5;
        if (len >= 30 && len <= 50 && toneBefore && toneAfter)
            starts.push_back((static_cast<double>(w) + static_cast<double>(end)) / 2 * kWin -
                             JackTone::kGapFrames / 2.0);
        w = end;
    }
    return starts;
}

// How far the peer's audio stands behind in the received file, in samples, for each of its
// gaps: against this end's own gap nearest to it in the sent file, both gaps having left
// their tone at the same instant of JACK's clock, a whole number of seconds apart. Pairing
// near neighbours keeps a JACK cycle skipped elsewhere in the run (an xrun) out of it.
inline std::vector<double> gapDelays(const std::vector<double>& sentStarts,
                                     const std::vector<double>& receivedStarts) {
    std::vector<double> out;
    if (sentStarts.empty()) return out;
    for (double r : receivedStarts) {
        const double s = *std::min_element(sentStarts.begin(), sentStarts.end(),
                                           [r](double a, double b) {
                                               return std::abs(a - r) < std::abs(b - r);
                                           });
        out.push_back(std::fmod(r - s + 10.0 * JackTone::kRate, JackTone::kRate));
    }
    return out;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace vn::test
