// What an end's connection is told when it is made: its time-outs, its socket's send buffer
// and the bounds of its outgoing queue.
#pragma once

#include <chrono>
#include <cstddef>

#include "relay/core/outbound_queue.h"

namespace vn {

struct EndSettings {
    // A connection that has not joined a room this long after connecting is closed.
    std::chrono::milliseconds join_timeout{10000};
    // An end that sends nothing at all for this long is closed.
    std::chrono::milliseconds idle_timeout{30000};
    // Kernel send buffer of the socket; 0 = the system's default.
    std::size_t send_buffer = 64 * 1024;
    // Bytes the kernel may hold unsent (TCP_NOTSENT_LOWAT); 0 = no such limit. 1 KiB is three
    // AUDIO frames at 128 kbit/s: little for a CUE to wait behind, and as the program's own.
    static constexpr std::size_t kNotsentLowat = 1024;
    std::size_t notsent_lowat = kNotsentLowat;
    OutboundQueue::Limits queue;
};

}  // namespace vn
