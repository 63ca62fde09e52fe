// Settings of the relay server: where it listens and the limits that keep a public
// service bounded whatever its clients do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vn {

struct RelayConfig {
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 7400;

    std::size_t max_connections = 4096;
    std::size_t max_rooms = 2048;

    // An end that sends nothing at all for this long is closed (clients send KEEPALIVE every 8 s).
    std::chrono::milliseconds idle_timeout{30000};
    // A connection that has not joined a room this long after connecting is closed.
    std::chrono::milliseconds join_timeout{10000};

    // Outgoing queue of one connection. About one second of audio: past it, AUDIO for that
    // receiver is dropped while CUE and CHAT still queue.
    std::size_t queue_audio_packets = 50;
    std::size_t queue_audio_bytes = 256 * 1024;
    // Control packets beyond this mean the receiver has stopped reading: it is closed.
    std::size_t queue_control_bytes = 128 * 1024;

    // Kernel send buffer of each accepted socket; small so that a slow receiver's backlog sits
    // in the queue above, where AUDIO can be dropped, rather than in the kernel. 0 = system
    // default.
    std::size_t send_buffer = 64 * 1024;
};

}  // namespace vn
