// The deterministic test backend: streams are entries in a shared table that step() walks
// under its lock, so closing a stream waits for a block in progress, as a real device does.
#include "support/stepped_audio_backend.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace vn {

namespace {

// A device's number is its position in `kDevices`, so the table's order must match MIC, LINE_IN,
// SPEAKERS and CABLE in the class.
struct FakeDevice {
    const char* name;
    int in_ch;
    int out_ch;
};

constexpr FakeDevice kDevices[] = {
    {"Stepped Microphone", 2, 0},
    {"Stepped Line In", 2, 0},
    {"Stepped Speakers", 0, 2},
    {"Stepped Cable", 0, 2},
};
constexpr int kDeviceCount = static_cast<int>(std::size(kDevices));

}  // namespace

// Held by shared pointer by the backend and each stream, so a stream can still be closed after the
// backend is gone. `mu` guards the table, the entries' `started` flags and the failure switches.
struct SteppedAudioBackend::State {
    struct Entry {
        int device = -1;
        bool input = false;
        bool started = false;
        InputCallback in_cb;
        OutputCallback out_cb;
    };

    std::mutex mu;
    std::vector<std::shared_ptr<Entry>> open;
    std::vector<bool> fail_open = std::vector<bool>(kDeviceCount, false);
    std::vector<bool> fail_start = std::vector<bool>(kDeviceCount, false);
};

namespace {

class SteppedStream : public AudioStream {
  public:
    SteppedStream(std::shared_ptr<SteppedAudioBackend::State> state,
                  std::shared_ptr<SteppedAudioBackend::State::Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    ~SteppedStream() override { close(); }

    void start() override {
        std::lock_guard lock(state_->mu);
        // `entry_` doubles as the open flag: close() resets it, after which start() throws while
        // stop() and a second close() do nothing.
        if (!entry_) throw DeviceError("stream is closed");
        // Looked up at each start, so a failure set after the stream was opened still takes
        // effect.
        if (state_->fail_start[static_cast<std::size_t>(entry_->device)]) {
            throw DeviceError("device " + std::to_string(entry_->device) + " failed to start");
        }
        entry_->started = true;
    }

    void stop() override {
        std::lock_guard lock(state_->mu);
        if (entry_) entry_->started = false;
    }

    void close() override {
        // step() holds this lock while callbacks run, so once close() returns the stream's
        // callback is not running and will not be called again. For the same reason a callback
        // must not open, start, stop or close a stream of this backend.
        std::lock_guard lock(state_->mu);
        if (!entry_) return;
        auto& v = state_->open;
        v.erase(std::remove(v.begin(), v.end(), entry_), v.end());
        entry_.reset();
    }

  private:
    std::shared_ptr<SteppedAudioBackend::State> state_;
    std::shared_ptr<SteppedAudioBackend::State::Entry> entry_;
};

// Turns an optional device into a checked index, using `fallback` when none is given. The range
// test comes before the table lookup, and a device with fewer than CH channels in the wanted
// direction is refused.
int pick(std::optional<int> device, int fallback, bool input) {
    const int d = device.value_or(fallback);
    if (d < 0 || d >= kDeviceCount) {
        throw DeviceError("invalid device index " + std::to_string(d));
    }
    const FakeDevice& f = kDevices[d];
    if ((input ? f.in_ch : f.out_ch) < CH) {
        throw DeviceError(std::string("device ") + std::to_string(d) + " (" + f.name + ") has no " +
                          (input ? "input" : "output") + " channels");
    }
    return d;
}

}  // namespace

SteppedAudioBackend::SteppedAudioBackend() : state_(std::make_shared<State>()) {}

SteppedAudioBackend::~SteppedAudioBackend() {
    // The real-time thread uses this object, so it must end before the members are destroyed.
    stop_realtime();
}

std::unique_ptr<AudioStream> SteppedAudioBackend::open_input(std::optional<int> device,
                                                             InputCallback cb) {
    const int d = pick(device, MIC, true);
    auto e = std::make_shared<State::Entry>();
    e->device = d;
    e->input = true;
    e->in_cb = std::move(cb);
    std::lock_guard lock(state_->mu);
    // Checked before the entry joins the table, so a failed open leaves nothing behind. A new
    // entry is not started, and step() passes over it until start().
    if (state_->fail_open[static_cast<std::size_t>(d)]) {
        throw DeviceError("device " + std::to_string(d) + " failed to open");
    }
    state_->open.push_back(e);
    return std::make_unique<SteppedStream>(state_, e);
}

std::unique_ptr<AudioStream> SteppedAudioBackend::open_output(std::optional<int> device,
                                                              OutputCallback cb) {
    const int d = pick(device, SPEAKERS, false);
    auto e = std::make_shared<State::Entry>();
    // `input` stays false, which is how step() recognises an output.
    e->device = d;
    e->out_cb = std::move(cb);
    std::lock_guard lock(state_->mu);
    if (state_->fail_open[static_cast<std::size_t>(d)]) {
        throw DeviceError("device " + std::to_string(d) + " failed to open");
    }
    state_->open.push_back(e);
    return std::make_unique<SteppedStream>(state_, e);
}

std::vector<DeviceInfo> SteppedAudioBackend::devices() {
    std::vector<DeviceInfo> out;
    for (int i = 0; i < kDeviceCount; ++i) {
        out.push_back({i, kDevices[i].name, 0, kDevices[i].in_ch, kDevices[i].out_ch});
    }
    return out;
}

std::vector<HostApiInfo> SteppedAudioBackend::host_apis() {
    return {{0, "Stepped"}};
}

void SteppedAudioBackend::set_fail_open(int device, bool fail) {
    std::lock_guard lock(state_->mu);
    // at() throws std::out_of_range for an unknown device; a negative number becomes a huge index
    // and is caught too.
    state_->fail_open.at(static_cast<std::size_t>(device)) = fail;
}

void SteppedAudioBackend::set_fail_start(int device, bool fail) {
    std::lock_guard lock(state_->mu);
    state_->fail_start.at(static_cast<std::size_t>(device)) = fail;
}

// Callbacks run on the calling thread with the table locked. Inputs go first, so what they hand on
// can be played in the same block.
SteppedAudioBackend::Step SteppedAudioBackend::step(const Frame& in, Frame& out) {
    Step r;
    out.fill(0);
    {
        std::lock_guard lock(state_->mu);
        for (auto& e : state_->open) {
            if (e->started && e->input) {
                e->in_cb(in.data(), FRAME_SAMP);
                r.input_ran = true;
            }
        }
        for (auto& e : state_->open) {
            if (e->started && !e->input) {
                e->out_cb(out.data(), FRAME_SAMP);
                r.output_ran = true;
                // Only the first started output, in order of opening, fills `out`; with two
                // started, the second is not called, so it cannot overwrite the first.
                break;
            }
        }
    }
    // Counts the block even when no stream ran.
    blocks_.fetch_add(1);
    return r;
}

int SteppedAudioBackend::open_streams() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->open.size());
}

int SteppedAudioBackend::started_streams() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(std::count_if(state_->open.begin(), state_->open.end(),
                                          [](const auto& e) { return e->started; }));
}

// Replaces a running real-time thread: the old one is joined before the stop flag is cleared, so
// two never step at once. `source` and `sink` are called with no lock held and may open or close
// streams.
void SteppedAudioBackend::start_realtime(Source source, Sink sink) {
    stop_realtime();
    {
        std::lock_guard lock(rt_mu_);
        rt_stop_ = false;
    }
    rt_thread_ = std::thread([this, source = std::move(source), sink = std::move(sink)] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::milliseconds(FRAME_MS);
        // Block 0 runs one period after the start. With 20 ms periods, if block 1 ends at 65 ms,
        // block 2, due at 60, runs at once and block 3 is still due at 80.
        auto next = clock::now() + period;
        Frame in{};
        Frame out{};
        for (std::uint64_t n = 0;; ++n) {
            {
                std::unique_lock lock(rt_mu_);
                // An absolute schedule, so a late block does not shift every later one.
                if (rt_cv_.wait_until(lock, next, [this] { return rt_stop_; })) return;
            }
            next += period;
            // Cleared for each block, so without a source, or where it writes nothing, the input
            // is silence.
            in.fill(0);
            if (source) source(n, in);
            const Step s = step(in, out);
            if (sink) sink(n, out, s.output_ran);
        }
    });
}

// May be called again or with no thread running, but not from `source` or `sink`, since the thread
// would then join itself.
void SteppedAudioBackend::stop_realtime() {
    {
        std::lock_guard lock(rt_mu_);
        // Set under the lock, so the change cannot fall between the thread's check and its wait
        // and lose the wake-up.
        rt_stop_ = true;
    }
    rt_cv_.notify_all();
    if (rt_thread_.joinable()) rt_thread_.join();
}

}  // namespace vn
