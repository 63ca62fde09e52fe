// The transport: audio devices <-> codec <-> relay connection, plus the monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/audio_device.h"
#include "link/audio_format.h"
#include "link/frame_codec.h"
#include "link/jitter_buffer.h"
#include "link/protocol.h"

namespace vn {

// Receives every played frame (the local stream server in Mode B). Must not wait.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void push_pcm(const Frame& frame) = 0;
};

// The relay connection could not be made; what() is the system's text.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Any other start failure (device, room code, port, codec); what() names the problem.
class StartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class AudioEngine {
  public:
    explicit AudioEngine(std::shared_ptr<AudioBackend> backend = make_portaudio_backend());
    ~AudioEngine();  // stops a running link or monitor
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void start_monitor(std::optional<int> in_dev, std::optional<int> out_dev);  // DeviceError
    void stop_monitor();
    // Throws NetworkError or StartError; leaves nothing open on failure.
    void start(const std::string& relay_ip, int relay_port, const std::string& room,
               std::uint8_t role, int bitrate, std::optional<int> in_dev,
               std::optional<int> out_dev);
    void stop();
    void send_cue(bool on_air);
    void send_chat(const std::string& nick, const std::string& msg);

    // Use the zlib fallback even where Opus is present (takes effect at the next start).
    void set_force_pcm(bool force);
    // Time between keepalives (8 s unless changed; takes effect at the next start).
    void set_keepalive_interval(std::chrono::milliseconds interval);

    std::atomic<bool> running{false};
    std::atomic<bool> monitoring{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> relay_reached{false};
    std::atomic<bool> receive_enabled{true};
    std::atomic<bool> on_air{false};
    std::atomic<float> peak_in{0.0f};
    std::atomic<float> peak_out{0.0f};

    // Replaced by the console before every start.
    void set_jbuf(std::shared_ptr<JitterBuffer> jb);
    std::shared_ptr<JitterBuffer> jbuf() const;
    void set_stream_server(std::shared_ptr<FrameSink> sink);  // null clears
    std::string codec_name() const;                           // empty before the first start

    std::shared_ptr<AudioBackend> backend() const;

    // AUDIO packets dropped so far because the transmit queue was full (all links).
    std::uint64_t tx_dropped() const;

    // Installed by the console before every start; a link keeps the ones it started with.
    // They run on the receive thread (on_status on the caller's), must return at once and
    // must not call back into the engine.
    std::function<void()> on_relay_reached;
    std::function<void()> on_peer_ready;
    std::function<void(const std::string&)> on_status;
    std::function<void(bool)> on_cue;
    std::function<void(const std::string&, const std::string&)> on_chat;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vn
