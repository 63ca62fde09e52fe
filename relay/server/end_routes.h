// The ends' side of the relay: admits ends, hears what they report, asks each loop's room
// table what a JOIN, a leave or a packet means, and does what it says: sends, closes, logs and
// counts. Ends move to their room's loop here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/core/room_table.h"
#include "relay/ends/end_events.h"
#include "relay/ends/guest_end.h"
#include "relay/ends/stream_end.h"
#include "relay/http/http_connection.h"
#include "relay/net/client_identity.h"
#include "relay/server/relay_context.h"

namespace vn {

class EndRoutes final : public EndEvents {
  public:
    explicit EndRoutes(RelayContext& c) : c_(c) {}
    EndRoutes(const EndRoutes&) = delete;
    EndRoutes& operator=(const EndRoutes&) = delete;

    // An end's connection on loop 0, once its client is known: limits, then a StreamEnd (on
    // another loop for its TLS handshake, in turn).
    void admit(net::ip::tcp::socket socket, const ClientIdentity& client);
    // A guest's WebSocket end `id` (its slot taken) on `loop`, over what its HTTP connection
    // handed off; `token` is its link's listen token, `upgrade_head` the head that asked for the
    // upgrade. Its address was counted when the HTTP connection came.
    void admit_guest(HttpConnection::Transport transport, std::uint64_t id, std::size_t loop,
                     const ClientIdentity& client, const std::string& token,
                     const std::string& upgrade_head);

    // "#id address:port": how the log names an end.
    static std::string tag(const EndConnection& conn);

  private:
    // What the ends report, on their loop's thread.
    void on_packet(EndConnection& conn, std::span<const std::uint8_t> frame) override;
    void on_frames_handled(EndConnection& conn) override;
    void on_queued(EndConnection& conn, std::size_t bytes, bool flush) override;
    void on_dropped(EndConnection& conn, Drop why) override;
    void on_drained(EndConnection& conn, std::uint64_t audio_dropped) override;
    // Moves a connection whose JOIN names a room of another loop to that loop.
    void on_move(EndConnection& conn, std::vector<std::uint8_t> unread) override;
    void on_guest_key(EndConnection& conn, const std::string& key) override;
    void on_closed(EndConnection& conn, const std::string& reason, bool left) override;
    bool stopping(const EndConnection& conn) const override;

    void handle_join(EndConnection& conn, std::span<const std::uint8_t> packet);
    // A JOIN that would open a room here: whether the address may open one more that nobody
    // else has joined; when not, the connection is answered as a guess would be.
    bool room_opening_allowed(EventLoop& lp, EndConnection& conn,
                              std::span<const std::uint8_t> packet);
    // A connection is gone: its slot, its address's count and the open count.
    void forget(std::uint64_t id, const std::string& address);
    void leave_room(EventLoop& lp, EndConnection& conn, const std::string& reason, bool left);
    // Does what the room table decided, in its order; `conn` is the connection it was asked
    // about.
    void apply(EventLoop& lp, EndConnection& conn, const RoomTable::Outcome& out);
    // When a connection of `lp` was last heard, for the table's seat rules.
    static RoomTable::LastHeard last_heard_in(EventLoop& lp);
    // A failed JOIN: counted against the address's guessing budget, answered now or later.
    void refuse_join(EndConnection& conn, Drop why, const std::string& reason);
    // A guest's JOIN names the room its key opened, as REMOTO; refused otherwise.
    bool guest_join_allowed(EndConnection& conn, std::span<const std::uint8_t> packet);
    void send_join_ack(EndConnection& to, const std::string& token, const std::string& guest);
    void send_ctrl(EndConnection& to, std::uint8_t type, std::uint64_t room_key);
    void on_audio_dropped(EndConnection& receiver, std::uint64_t dropped, std::uint64_t expired,
                          bool first) override;
    // After AUDIO from `sender` was queued or dropped for `receiver`: the relay's REPORT to the
    // sender, when one is due.
    void report_drops(EndConnection& sender, EndConnection& receiver, std::uint64_t room_key);

    RelayContext& c_;
};

}  // namespace vn
