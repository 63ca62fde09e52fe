// Loopback HTTP pull stream of the received audio (Mode B): MP3 via LAME, or L16.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "link/audio_engine.h"
#include "link/audio_format.h"

namespace vn {

// True when the MP3 encoder can be used in this build.
extern const bool HAS_LAME;

inline constexpr int STREAM_PORT = 7500;

class StreamServer : public FrameSink {
public:
    // use_mp3 = false serves L16 even where LAME is present.
    explicit StreamServer(bool use_mp3 = HAS_LAME);
    ~StreamServer() override;
    void start(int port = STREAM_PORT);
    void stop();
    void push_pcm(const Frame& frame) override;
    int port() const;
    int client_count() const;
    std::function<void(int)> on_client_change;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vn
