// One event loop of the relay: a thread, its io_context and the rooms whose codes hash to it,
// with every connection in them. Nothing in here is touched from another loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/core/room_table.h"
#include "relay/ends/end_connection.h"
#include "relay/http/http_connection.h"
#include "relay/net/asio.h"
#include "relay/server/listener_fanout.h"
#include "relay/server/metrics.h"

namespace vn {

struct EventLoop {
    EventLoop(std::size_t i, RoomTable::Settings rooms, RoomLimits& limits,
              const ListenerFanout::Settings& fanout, std::atomic<std::uint32_t>& serials,
              ListenerFanout::Owner& owner)
        : index(i), table(std::move(rooms), limits), listeners(io, fanout, serials, owner) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    const std::size_t index;
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    bool stopping = false;
    std::unordered_map<std::uint64_t, std::shared_ptr<EndConnection>> connections;
    RoomTable table;
    ListenerFanout listeners;
    // Ends that queued something while the frames just read were handled: flushed after them.
    std::vector<std::shared_ptr<EndConnection>> flush_list;
    std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> http_connections;
    // Answers to guesses, held back.
    std::vector<std::shared_ptr<net::steady_timer>> held_answers;
    LoopCounters counters;
};

}  // namespace vn
