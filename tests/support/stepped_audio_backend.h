// A deterministic audio backend for tests and the latency harness: a fixed list of fake
// devices whose streams run only when the test steps them, block by block, or when the
// real-time thread does so every 20 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/audio_device.h"
#include "link/audio_format.h"

namespace vn {

class SteppedAudioBackend : public AudioBackend {
  public:
    // Devices 0 and 1 are inputs, 2 and 3 outputs; 0 and 2 are the defaults.
    static constexpr int MIC = 0;
    static constexpr int LINE_IN = 1;
    static constexpr int SPEAKERS = 2;
    static constexpr int CABLE = 3;

    SteppedAudioBackend();
    ~SteppedAudioBackend() override;
    SteppedAudioBackend(const SteppedAudioBackend&) = delete;
    SteppedAudioBackend& operator=(const SteppedAudioBackend&) = delete;

    std::unique_ptr<AudioStream> open_input(std::optional<int> device, InputCallback cb) override;
    std::unique_ptr<AudioStream> open_output(std::optional<int> device, OutputCallback cb) override;
    std::vector<DeviceInfo> devices() override;
    std::vector<HostApiInfo> host_apis() override;
    std::optional<int> default_input() override { return MIC; }
    std::optional<int> default_output() override { return SPEAKERS; }

    // Makes opening (or starting) a stream on `device` fail with DeviceError.
    void set_fail_open(int device, bool fail);
    void set_fail_start(int device, bool fail);

    struct Step {
        bool input_ran = false;   // a started input stream took `in`
        bool output_ran = false;  // a started output stream filled `out`
    };
    // One 20 ms block: every started input stream gets `in`, then the started output
    // stream fills `out` (zeros when none runs). Safe against streams closing meanwhile.
    Step step(const Frame& in, Frame& out);

    int open_streams() const;     // opened and not yet closed
    int started_streams() const;  // of those, started
    std::uint64_t blocks() const { return blocks_.load(); }

    // Real time: a thread steps every 20 ms on an absolute schedule. `source` fills the
    // input of block n, `sink` sees what block n played; both run on that thread.
    using Source = std::function<void(std::uint64_t block, Frame& in)>;
    using Sink = std::function<void(std::uint64_t block, const Frame& out, bool played)>;
    void start_realtime(Source source, Sink sink);
    void stop_realtime();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::atomic<std::uint64_t> blocks_{0};

    std::thread rt_thread_;
    std::mutex rt_mu_;
    std::condition_variable rt_cv_;
    bool rt_stop_ = false;
};

}  // namespace vn
