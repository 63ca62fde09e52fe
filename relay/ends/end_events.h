// What an end's connection tells whoever owns it: all it knows of the relay. Called on the
// connection's own event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/core/drop.h"

namespace vn {

class EndConnection;

class EndEvents {
  public:
    // One whole frame, its length prefix included.
    virtual void on_packet(EndConnection& end, std::span<const std::uint8_t> frame) = 0;
    // The frames just read are handled: what they queued for other ends may go out.
    virtual void on_frames_handled(EndConnection& end) = 0;
    // `end` queued a frame and now holds `bytes`; `flush` asks for its flush() once the frames
    // being handled are done.
    virtual void on_queued(EndConnection& end, std::size_t bytes, bool flush) = 0;
    // `end` closes, or refused something, for this reason: for the metrics.
    virtual void on_dropped(EndConnection& end, Drop why) = 0;
    // Its outgoing queue dropped `dropped` AUDIO packets, `expired` of them for their age;
    // `first` when they are the first since it last drained.
    virtual void on_audio_dropped(EndConnection& end, std::uint64_t dropped,
                                  std::uint64_t expired, bool first) = 0;
    // Its outgoing queue has drained after it dropped `audio_dropped` AUDIO packets.
    virtual void on_drained(EndConnection& end, std::uint64_t audio_dropped) = 0;
    // `end` stopped reading to move to the loop it was asked to: `unread` is what it read and
    // has not handled, its JOIN first.
    virtual void on_move(EndConnection& end, std::vector<std::uint8_t> unread) = 0;
    // A guest's first message: the key of the room its link names.
    virtual void on_guest_key(EndConnection& end, const std::string& key) = 0;
    // Once, when `end` is closed (`left`: by the client's own doing).
    virtual void on_closed(EndConnection& end, const std::string& reason, bool left) = 0;
    // Whether the relay is stopping: then nothing waits for a closing handshake.
    virtual bool stopping(const EndConnection& end) const = 0;

  protected:
    ~EndEvents() = default;
};

}  // namespace vn
