// Audio devices behind a small interface: PortAudio for the program, a
// deterministic stepped backend for tests. Streams are 48 kHz, stereo, int16,
// 960-frame blocks; every callback carries exactly one frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vn {

struct DeviceInfo {
    int index = -1;
    std::string name;
    int host_api = -1;
    int max_input_channels = 0;
    int max_output_channels = 0;
};

struct HostApiInfo {
    int index = -1;
    std::string name;
};

// A device that would not open or start; the text names the problem.
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called on the audio thread with one interleaved block.
using InputCallback = std::function<void(const std::int16_t* in, unsigned long frames)>;
using OutputCallback = std::function<void(std::int16_t* out, unsigned long frames)>;

class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual void start() = 0;  // throws DeviceError
    virtual void stop() = 0;   // never throws
    virtual void close() = 0;  // never throws; also stops
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // Throw DeviceError. No index means the system default device.
    virtual std::unique_ptr<AudioStream> open_input(std::optional<int> device,
                                                    InputCallback cb) = 0;
    virtual std::unique_ptr<AudioStream> open_output(std::optional<int> device,
                                                     OutputCallback cb) = 0;
    virtual std::vector<DeviceInfo> devices() = 0;
    virtual std::vector<HostApiInfo> host_apis() = 0;
    virtual std::optional<int> default_input() = 0;
    virtual std::optional<int> default_output() = 0;
};

// The PortAudio backend (initialises the library once per process).
std::shared_ptr<AudioBackend> make_portaudio_backend();

}  // namespace vn
