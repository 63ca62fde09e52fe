// The listeners of one event loop's rooms: each end's AUDIO paced to real time, muxed into Ogg
// pages once for all its listeners and handed to each, bounded per handler so that a backlog
// in one room leaves time for the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "relay/core/listen_pacer.h"
#include "relay/core/ogg_opus_muxer.h"
#include "relay/ends/end_connection.h"
#include "relay/http/http_connection.h"
#include "relay/net/asio.h"

namespace vn {

class ListenerFanout {
  public:
    struct Settings {
        std::size_t page_frames = 7;  // frames gathered into one page
        std::chrono::milliseconds burst{500};
        std::chrono::milliseconds backlog{1000};
        // Listeners of an end that has sent no audio this long are ended.
        std::chrono::milliseconds quiet_timeout{30000};
    };
    // What the fan-out tells its owner about the listeners it lets go or answers.
    class Owner {
      public:
        virtual void answered(const HttpConnection& conn, int status) = 0;
        // `conn` is no longer a listener: it is uncounted, whatever becomes of it.
        virtual void released(HttpConnection& conn) = 0;

      protected:
        ~Owner() = default;
    };

    // `serials` numbers the Ogg streams of every loop.
    ListenerFanout(net::io_context& io, const Settings& settings,
                   std::atomic<std::uint32_t>& serials, Owner& owner)
        : io_(io), s_(settings), serials_(serials), owner_(owner) {}
    ListenerFanout(const ListenerFanout&) = delete;
    ListenerFanout& operator=(const ListenerFanout&) = delete;

    // `conn` listens to `role` of the room `key` (numbered `room_id`), whose end sends `codec`:
    // it streams at once when that is known to be Opus, and waits for the first audio otherwise.
    void add(std::uint64_t key, std::uint64_t room_id, std::uint8_t role, HttpConnection& conn,
             EndConnection::Codec codec);
    // Takes `conn` out of its room's list (left alone while pages are being handed out: the
    // fan-out sweeps closed listeners afterwards).
    void remove(HttpConnection& conn);
    // Listeners of both ends of the room.
    std::size_t count(std::uint64_t key) const;

    // An AUDIO packet (type byte first) from `from`, which holds `role` in the room `key`.
    void feed(EndConnection& from, std::uint64_t key, std::uint8_t role,
              std::span<const std::uint8_t> packet);
    // The end of `role` left: what it sent goes out at once and the page being gathered closes.
    void end_left(std::uint64_t key, std::uint8_t role);
    // The room has closed: the streams end with an end-of-stream page, and its listeners go.
    void room_closed(std::uint64_t key);

  private:
    // The listeners of one end of a room, the muxer that makes their pages and the pacer that
    // feeds it.
    struct Listened {
        std::unique_ptr<OggOpusMuxer> mux;
        std::vector<std::shared_ptr<HttpConnection>> listeners;  // waiting or streaming
        std::unique_ptr<ListenPacer> pacer;
        std::unique_ptr<net::steady_timer> timer;
        bool timer_armed = false;
        std::chrono::steady_clock::time_point timer_at{};
        std::uint64_t end_id = 0;  // the end whose numbering the muxer follows
        std::chrono::steady_clock::time_point last_audio{};
    };
    // A room's two ends, from its first listener until the room closes.
    struct Room {
        std::uint64_t room_id = 0;  // a room of the same code later is another
        Listened listened[2];
    };

    void start(Listened& l, HttpConnection& conn);
    void reset(Listened& l);
    void end_all(Listened& l, bool pcm);
    void fan_out(Listened& l, const std::vector<OggOpusMuxer::Page>& pages);
    void pace(Room& room, std::uint64_t key, std::uint8_t role);
    void on_pace_timer(std::uint64_t key, std::uint64_t room_id, std::uint8_t role);
    void finish(Listened& l);

    net::io_context& io_;
    const Settings s_;
    std::atomic<std::uint32_t>& serials_;
    Owner& owner_;
    std::unordered_map<std::uint64_t, Room> rooms_;  // by room key
    bool fanning_out_ = false;  // pages are being handed to listeners: leave the lists alone
};

}  // namespace vn
