// Loopback HTTP pull stream of the received audio (Mode B): MP3 via LAME, or L16.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "link/audio_engine.h"
#include "link/audio_format.h"
#include "stream/chunk_encoder.h"

namespace vn {

// True when the MP3 encoder can be used in this build.
extern const bool HAS_LAME;

inline constexpr int STREAM_PORT = 7500;

// Makes the encoder of one run; may throw, and then that run serves L16.
using EncoderFactory = std::function<std::unique_ptr<ChunkEncoder>()>;

// One endless HTTP/1.0 response per client on 127.0.0.1, whatever the request asks.
// All frames are encoded once, on the server's encode thread, and the same bytes go
// to every client from the moment it joined.
class StreamServer : public FrameSink {
  public:
    static constexpr int PORT_TRIES = 20;             // ports tried from the requested one
    static constexpr std::size_t FRAME_QUEUE = 300;   // frames waiting for the encoder
    static constexpr std::size_t CLIENT_QUEUE = 200;  // chunks a client may lag behind
    // A request head must end within this many bytes, or the client is closed.
    static constexpr std::size_t MAX_HEAD = 8192;
    static constexpr int HEAD_TIMEOUT_MS = 5000;  // silence allowed while reading the head
    // Connections served or still sending their head; more are closed at once.
    static constexpr std::size_t MAX_CONNECTIONS = 256;
    // Consecutive encoder failures after which the encoder is made anew.
    static constexpr int ENCODER_RETRIES = 3;

    // use_mp3 = false serves L16 even where LAME is present.
    explicit StreamServer(bool use_mp3 = HAS_LAME);
    explicit StreamServer(EncoderFactory factory);
    ~StreamServer() override;  // stops and joins everything, without calling the hook
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Listens on the first port of port .. port+19 that binds (127.0.0.1 only) and
    // returns once the port accepts connections. A port outside 1..65535 stands for
    // STREAM_PORT. Does nothing while running. When no port binds, the server runs
    // serving nobody, port() is the requested one and listening() is false.
    void start(int port = STREAM_PORT);
    // Closes every client and joins the server's threads; then on_client_change(0).
    // Safe when stopped.
    void stop();
    // Never waits, never allocates: drops the frame when nobody listens or the
    // encoder is 300 frames behind.
    void push_pcm(const Frame& frame) override;

    int port() const;
    int client_count() const;
    bool listening() const;
    // Frames handed to the encoder and bytes it produced, over the object's life.
    std::uint64_t frames_encoded() const;
    std::uint64_t bytes_encoded() const;

    // Set before start: a run calls the hook it found at start, from its own thread,
    // with the new count. It must not call back into the server.
    std::function<void(int)> on_client_change;

  private:
    struct Impl;
    struct Run;
    static void halt(Impl& impl);  // stop without telling anyone
    std::shared_ptr<Impl> impl_;
};

}  // namespace vn
