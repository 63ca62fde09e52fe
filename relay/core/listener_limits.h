// The limits on the HTTP side that every event loop shares: listeners in all, in a room and
// from one address (HTTP connections in all are the HTTP slots, sized by http_bound). Touched when a connection comes or goes or
// starts listening, never per packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vn {

class ListenerLimits {
  public:
    struct Settings {
        std::size_t max_listeners = 1000;
        std::size_t max_listeners_per_room = 500;
        std::size_t max_listeners_per_ip = 128;  // 0 = no limit
    };

    enum class Listen {
        Ok,            // counted as a listener
        AddressLimit,  // too many listeners from that address
        HeadOnly,      // within its address's limit; a HEAD is never counted
        RelayLimit,    // too many listeners on the relay
        RoomLimit,     // too many in the room
        Unstreamable,  // within every limit, but the end's audio cannot be streamed
    };

    explicit ListenerLimits(Settings s) : s_(s) {}
    ListenerLimits(const ListenerLimits&) = delete;
    ListenerLimits& operator=(const ListenerLimits&) = delete;

    const Settings& settings() const { return s_; }

    // HTTP connections in all (the HTTP slots): the listener cap plus room for as many
    // requests again, whose heads are still being read.
    static std::size_t http_bound(std::size_t max_listeners) { return 2 * max_listeners + 64; }

    // Whether `address` may listen in a room that has `in_room` listeners already, checked in
    // this order and counted when it may; `head_only` (a HEAD) only asks, `unstreamable` says the
    // end's audio cannot be streamed.
    Listen listen(const std::string& address, std::size_t in_room, bool head_only,
                  bool unstreamable);
    void stop_listening(const std::string& address);
    // Listeners on the relay; any thread, without the lock.
    std::size_t listeners() const { return listeners_seen_.load(std::memory_order_relaxed); }

  private:
    const Settings s_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::size_t> listeners_by_address_;
    std::size_t listeners_ = 0;
    std::atomic<std::size_t> listeners_seen_{0};
};

}  // namespace vn
