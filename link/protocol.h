// Wire format of the relay link: constants, room code, packet building and the
// parsing of one received packet. Pure functions of bytes, no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/utf8.h"

namespace vn {

// The relay's usual ports: ends on plain TCP and on TLS, listeners on HTTP and HTTPS.
inline constexpr int RELAY_PORT = 7400;
inline constexpr int RELAY_TLS_PORT = 7443;
inline constexpr int RELAY_HTTP_PORT = 7401;
inline constexpr int RELAY_HTTPS_PORT = 7444;

inline constexpr std::size_t ROOM_CODE_LEN = 6;
inline constexpr std::size_t HDR_LEN = 4;
inline constexpr std::size_t HDR_CTRL = 7;
inline constexpr std::size_t HDR_AUDIO = 11;
inline constexpr int KEEPALIVE_INTERVAL = 8;        // seconds
inline constexpr std::uint32_t MAX_PACKET = 65536;  // largest accepted packet, bytes

inline constexpr std::uint8_t PKT_JOIN = 1;
inline constexpr std::uint8_t PKT_KEEPALIVE = 2;
inline constexpr std::uint8_t PKT_AUDIO = 3;
inline constexpr std::uint8_t PKT_PEER_READY = 4;
inline constexpr std::uint8_t PKT_BYE = 5;
inline constexpr std::uint8_t PKT_JOIN_ACK = 6;
inline constexpr std::uint8_t PKT_COMMAND = 16;
inline constexpr std::uint8_t PKT_CUE = 17;
inline constexpr std::uint8_t PKT_LEVEL = 18;
inline constexpr std::uint8_t PKT_STATUS = 19;
inline constexpr std::uint8_t PKT_CHAT = 20;
inline constexpr std::uint8_t PKT_REPORT = 21;

inline constexpr std::uint8_t ROLE_STUDIO = 0;
inline constexpr std::uint8_t ROLE_REMOTO = 1;

inline constexpr std::size_t CHAT_NICK_MAX_CHARS = 24;
inline constexpr std::size_t CHAT_NICK_MAX_BYTES = 255;
inline constexpr std::size_t CHAT_MSG_MAX_CHARS = 500;
// A room's listen token in a JOIN_ACK: upper-case hex digits after the type byte.
inline constexpr std::size_t LISTEN_TOKEN_DIGITS = 20;

using RoomCode = std::array<std::uint8_t, ROOM_CODE_LEN>;

// What a receiver (or the relay, on its behalf) saw of a sender's AUDIO over the last
// window. A sender learns of a narrow path from its own socket only once the path's buffer
// is full, seconds late on a deep one; the far end sees the queue as it builds.
struct Report {
    enum class From : std::uint8_t { FarEnd = 0, Relay = 1 };
    static constexpr std::uint8_t kQueue = 0x01;     // the delay is rising: the path queues
    static constexpr std::uint8_t kDraining = 0x02;  // the delay is coming back down
    static constexpr std::size_t kBodyLen = 12;      // after the control header

    From from = From::FarEnd;
    std::uint8_t flags = 0;
    std::uint16_t window_ms = 0;     // the time the figures below cover
    std::uint16_t arrival_kbps = 0;  // AUDIO carried (whole frames), far end: arrived, relay: written
    std::uint16_t queue_ms = 0;      // far end: lateness over the path's earliest; relay: age of the oldest AUDIO waiting
    std::uint16_t packets = 0;       // AUDIO packets arrived (relay: forwarded) in the window
    std::uint16_t lost = 0;          // far end: frames missing or concealed; relay: AUDIO dropped

    bool queue() const { return (flags & kQueue) != 0; }
    bool draining() const { return (flags & kDraining) != 0; }
    bool operator==(const Report&) const = default;
};

// A room code holding a character outside ASCII.
class RoomCodeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Upper case, ASCII, first 6 bytes, padded with spaces. Throws RoomCodeError.
RoomCode encode_room(std::string_view utf8_text);

// Packets without their length prefix.
std::vector<std::uint8_t> build_ctrl(std::uint8_t type, const RoomCode& room,
                                     std::span<const std::uint8_t> extra = {});
std::vector<std::uint8_t> build_join(const RoomCode& room, std::uint8_t role);
std::vector<std::uint8_t> build_keepalive(const RoomCode& room);
std::vector<std::uint8_t> build_bye(const RoomCode& room);
std::vector<std::uint8_t> build_cue(const RoomCode& room, bool on_air);
// Trims and limits nick and message; nothing when the message ends up empty.
std::optional<std::vector<std::uint8_t>> build_chat(const RoomCode& room, std::string_view nick,
                                                    std::string_view msg);
std::vector<std::uint8_t> build_report(const RoomCode& room, const Report& report);
// Writes the 11-byte AUDIO header into out[0..10].
void write_audio_header(std::span<std::uint8_t, HDR_AUDIO> out, const RoomCode& room,
                        std::uint32_t seq);

// Length prefix (big-endian) and prefix + packet.
std::array<std::uint8_t, HDR_LEN> length_prefix(std::uint32_t len);
std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> packet);
// The announced length, or nothing when it is 0 or above MAX_PACKET (reception ends).
std::optional<std::uint32_t> parse_length(std::span<const std::uint8_t, HDR_LEN> prefix);

// What the receive loop acts on, parsed from one packet.
struct Received {
    enum class Kind { Ignored, JoinAck, PeerReady, Cue, Chat, Audio, Report, Malformed };
    Kind kind = Kind::Ignored;
    bool on_air = false;                    // Cue
    std::string nick, message;              // Chat, valid UTF-8 (U+FFFD for bad input)
    std::uint32_t seq = 0;                  // Audio
    std::span<const std::uint8_t> payload;  // Audio: view into the input bytes
    // JoinAck: the room's listen token; empty from a relay that sends none (older relays
    // send the type byte alone) or sends something that is not one.
    std::string listen_token;
    // JoinAck to a STUDIO end: the key of the room's guest link, after the token; empty when
    // there is none or it is not well formed.
    std::string guest_key;
    Report report;  // Report
};
Received parse_packet(std::span<const std::uint8_t> packet);

// The UTF-8 helpers shared by chat and the console (utf8_sanitize, trim_ws,
// utf8_truncate_chars) live in link/utf8.h, included above.

}  // namespace vn
