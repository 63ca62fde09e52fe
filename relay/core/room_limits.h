// The room limits every event loop shares: rooms open in all, rooms opened from one address,
// and which room each listen token names. Touched when a room opens or closes and when a
// token is looked up, never per packet; one lock is all it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/core/room_seats.h"

namespace vn {

class RoomLimits {
  public:
    struct Settings {
        std::size_t max_rooms = 2048;
        std::size_t max_rooms_per_ip = 64;  // 0 = no limit per address
    };

    struct Opening {
        RoomOpening::Verdict verdict = RoomOpening::Verdict::Open;
        std::size_t opened_by_address = 0;  // rooms the address held open before this one
        std::uint64_t room_id = 0;          // the room's number in the log, when it opened
        std::string token;                  // its listen token, when it opened
    };

    explicit RoomLimits(Settings s) : s_(s) {}
    RoomLimits(const RoomLimits&) = delete;
    RoomLimits& operator=(const RoomLimits&) = delete;

    const Settings& settings() const { return s_; }

    // Whether the room `key` may open for `address`, decided and, if so, taken under one lock:
    // the room is counted, numbered and named by its listen token under `listen_key`.
    Opening open(std::uint64_t key, const std::string& address, bool listed,
                 std::string_view listen_key);
    // The room opened by `opener` under `token` has closed.
    void close(const std::string& token, const std::string& opener);
    // The room a listen token names (upper-case hex), 0 when none is open.
    std::uint64_t room_of(const std::string& token) const;
    std::size_t rooms() const;
    std::size_t rooms_of(const std::string& address) const;

  private:
    const Settings s_;
    mutable std::mutex mu_;
    std::size_t rooms_ = 0;
    std::uint64_t next_room_id_ = 1;
    std::unordered_map<std::string, std::size_t> rooms_by_address_;
    std::unordered_map<std::string, std::uint64_t> rooms_by_token_;
};

}  // namespace vn
