// The program's audio backend on PortAudio: device and host-API lists, default devices, and
// callback streams of one 20 ms frame per block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/audio_device.h"

namespace vn {

class PortAudioBackend : public AudioBackend {
  public:
    // Initialises the library (shared by every backend of the process). When that fails,
    // the lists are empty and every open throws DeviceError with the library's text.
    PortAudioBackend();
    ~PortAudioBackend() override;
    PortAudioBackend(const PortAudioBackend&) = delete;
    PortAudioBackend& operator=(const PortAudioBackend&) = delete;

    std::unique_ptr<AudioStream> open_input(std::optional<int> device, InputCallback cb) override;
    std::unique_ptr<AudioStream> open_output(std::optional<int> device, OutputCallback cb) override;
    std::vector<DeviceInfo> devices() override;
    std::vector<HostApiInfo> host_apis() override;
    std::optional<int> default_input() override;
    std::optional<int> default_output() override;

    // Empty when the library came up; otherwise why it did not.
    std::string init_error() const;

    // Streams of this backend opened and not yet closed, and callbacks run so far.
    int open_streams() const;
    std::uint64_t input_callbacks() const;
    std::uint64_t output_callbacks() const;

    struct Library;
    struct Counters;

  private:
    std::shared_ptr<Library> lib_;
    std::shared_ptr<Counters> counters_;
};

}  // namespace vn
