// Building the packets the client writes to the relay and reading the ones it
// receives. Every multi-byte field is written byte by byte in network order.
#include "link/protocol.h"

#include <algorithm>

#include "link/byte_order.h"

namespace vn {

// Turns room codes, chat text, reports and audio sequence numbers into packet bytes, and one
// received packet back into a Received value. Control packets share one layout: a type byte, six
// room bytes, then the body at offset HDR_CTRL. build_ctrl lays this out for the simple packets,
// while chat, report and audio headers write it themselves, so a layout change must touch each of
// them and parse_packet. The builders leave out the length prefix, which length_prefix or
// frame_packet supplies and parse_length checks on the way in. No state is kept between calls.
RoomCode encode_room(std::string_view utf8_text) {
    // Every byte is checked, not only the first six: a code that differs from the
    // typed one after the cut must still fail rather than meet a stranger's room.
    for (char c : utf8_text) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative
        // and pass the test.
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw RoomCodeError("room code contains a non-ASCII character");
        }
    }
    RoomCode room;
    // Short codes keep these spaces: "ab1" becomes "AB1" and three spaces, and an empty text
    // becomes six spaces rather than an error. Longer ones lose their tail, so "studio1" and
    // "studio2" both give "STUDIO".
    room.fill(' ');
    for (std::size_t i = 0; i < ROOM_CODE_LEN && i < utf8_text.size(); ++i) {
        char c = utf8_text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        room[i] = static_cast<std::uint8_t>(c);
    }
    return room;
}

std::vector<std::uint8_t> build_ctrl(std::uint8_t type, const RoomCode& room,
                                     std::span<const std::uint8_t> extra) {
    std::vector<std::uint8_t> pkt;
    pkt.reserve(HDR_CTRL + extra.size());
    pkt.push_back(type);
    pkt.insert(pkt.end(), room.begin(), room.end());
    pkt.insert(pkt.end(), extra.begin(), extra.end());
    return pkt;
}

std::vector<std::uint8_t> build_join(const RoomCode& room, std::uint8_t role) {
    const std::uint8_t body[1] = {role};
    return build_ctrl(PKT_JOIN, room, body);
}

std::vector<std::uint8_t> build_keepalive(const RoomCode& room) {
    return build_ctrl(PKT_KEEPALIVE, room);
}

std::vector<std::uint8_t> build_bye(const RoomCode& room) {
    return build_ctrl(PKT_BYE, room);
}

std::vector<std::uint8_t> build_cue(const RoomCode& room, bool on_air) {
    const std::uint8_t body[1] = {static_cast<std::uint8_t>(on_air ? 1 : 0)};
    return build_ctrl(PKT_CUE, room, body);
}

std::optional<std::vector<std::uint8_t>> build_chat(const RoomCode& room, std::string_view nick,
                                                    std::string_view msg) {
    // Text from the window should be valid already; sanitizing first keeps the cuts
    // below on code point boundaries whatever arrives.
    const std::string message =
        utf8_truncate_chars(trim_ws(utf8_sanitize(msg)), CHAT_MSG_MAX_CHARS);
    // Tested after trimming, so a message of nothing but whitespace is not sent. An empty nick is
    // no obstacle: it goes out with length 0.
    if (message.empty()) return std::nullopt;
    // The byte limit guarantees that the size fits the single length byte written below; a wrapped
    // length would move the split between name and message.
    const std::string name =
        utf8_truncate_bytes(utf8_truncate_chars(trim_ws(utf8_sanitize(nick)), CHAT_NICK_MAX_CHARS),
                            CHAT_NICK_MAX_BYTES);

    std::vector<std::uint8_t> pkt;
    pkt.reserve(HDR_CTRL + 1 + name.size() + message.size());
    pkt.push_back(PKT_CHAT);
    pkt.insert(pkt.end(), room.begin(), room.end());
    pkt.push_back(static_cast<std::uint8_t>(name.size()));
    pkt.insert(pkt.end(), name.begin(), name.end());
    // The message carries no length of its own: it runs to the end of the packet, so nothing can
    // be appended after it.
    pkt.insert(pkt.end(), message.begin(), message.end());
    return pkt;
}

std::vector<std::uint8_t> build_report(const RoomCode& room, const Report& report) {
    // Sized in full at once, 7 + 12 = 19 bytes, because the fields are written by offset.
    // parse_packet reads the same offsets, so the two must change together.
    std::vector<std::uint8_t> pkt(HDR_CTRL + Report::kBodyLen);
    pkt[0] = PKT_REPORT;
    std::copy(room.begin(), room.end(), pkt.begin() + 1);
    std::uint8_t* b = pkt.data() + HDR_CTRL;
    b[0] = static_cast<std::uint8_t>(report.from);
    b[1] = report.flags;
    put_be16(b + 2, report.window_ms);
    put_be16(b + 4, report.arrival_kbps);
    put_be16(b + 6, report.queue_ms);
    put_be16(b + 8, report.packets);
    put_be16(b + 10, report.lost);
    return pkt;
}

void write_audio_header(std::span<std::uint8_t, HDR_AUDIO> out, const RoomCode& room,
                        std::uint32_t seq) {
    out[0] = PKT_AUDIO;
    for (std::size_t i = 0; i < ROOM_CODE_LEN; ++i)
        out[1 + i] = room[i];
    put_be32(out.data() + HDR_CTRL, seq);
}

std::array<std::uint8_t, HDR_LEN> length_prefix(std::uint32_t len) {
    std::array<std::uint8_t, HDR_LEN> prefix;
    put_be32(prefix.data(), len);
    return prefix;
}

std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame(HDR_LEN + packet.size());
    // The length does not count its own four bytes: a 300-byte packet is prefixed 00 00 01 2C.
    put_be32(frame.data(), static_cast<std::uint32_t>(packet.size()));
    std::copy(packet.begin(), packet.end(), frame.begin() + HDR_LEN);
    return frame;
}

std::optional<std::uint32_t> parse_length(std::span<const std::uint8_t, HDR_LEN> prefix) {
    const std::uint32_t len = get_be32(prefix.data());
    // The limit itself is accepted: 65536 passes, 65537 does not.
    if (len == 0 || len > MAX_PACKET) return std::nullopt;
    return len;
}

Received parse_packet(std::span<const std::uint8_t> packet) {
    // The kind starts as Ignored, so a case that breaks out before setting it drops the packet
    // quietly.
    Received r;
    if (packet.empty()) {
        r.kind = Received::Kind::Malformed;
        return r;
    }
    switch (packet[0]) {
        case PKT_JOIN_ACK: {
            r.kind = Received::Kind::JoinAck;
            // Only a well-formed token is taken: it goes into a URL the operator hands out.
            const auto digits = [&](std::size_t at) {
                std::string out;
                // The token at offset 1 needs 21 bytes and the key at offset 21 needs 41; a
                // shorter packet gives an empty string.
                if (packet.size() < at + LISTEN_TOKEN_DIGITS) return out;
                const auto from = packet.begin() + static_cast<std::ptrdiff_t>(at);
                const auto to = from + LISTEN_TOKEN_DIGITS;
                if (std::all_of(from, to, [](auto c) {
                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                    }))
                    out.assign(from, to);
                return out;
            };
            r.listen_token = digits(1);
            // The key is looked for only behind a well-formed token, since its position is counted
            // from the token's end.
            if (!r.listen_token.empty()) r.guest_key = digits(1 + LISTEN_TOKEN_DIGITS);
            break;
        }
        case PKT_PEER_READY:
            r.kind = Received::Kind::PeerReady;
            break;
        case PKT_CUE:
            r.kind = Received::Kind::Cue;
            // A CUE without its value byte counts as on air.
            r.on_air = packet.size() <= HDR_CTRL || packet[HDR_CTRL] != 0;
            break;
        case PKT_CHAT: {
            if (packet.size() <= HDR_CTRL) break;  // empty body: ignored
            const auto body = packet.subspan(HDR_CTRL);
            // The claimed nick length is held to what arrived: a 5-byte body claiming 200 gives a
            // 4-byte nick and an empty message. The size check above keeps the subtraction from
            // wrapping.
            const std::size_t n = std::min<std::size_t>(body[0], body.size() - 1);
            r.kind = Received::Kind::Chat;
            r.nick = utf8_sanitize(body.subspan(1, n));
            r.message = utf8_sanitize(body.subspan(1 + n));
            break;
        }
        case PKT_REPORT: {
            // Shorter than the fields we read: from some other program, ignored. Longer: a
            // later version's extra fields, ignored.
            if (packet.size() < HDR_CTRL + Report::kBodyLen) break;
            const std::uint8_t* b = packet.data() + HDR_CTRL;
            // Checked before the cast, so that From never holds a value outside its enumerators.
            if (b[0] > static_cast<std::uint8_t>(Report::From::Relay)) break;
            r.kind = Received::Kind::Report;
            r.report.from = static_cast<Report::From>(b[0]);
            r.report.flags = b[1];
            r.report.window_ms = get_be16(b + 2);
            r.report.arrival_kbps = get_be16(b + 4);
            r.report.queue_ms = get_be16(b + 6);
            r.report.packets = get_be16(b + 8);
            r.report.lost = get_be16(b + 10);
            break;
        }
        case PKT_AUDIO:
            // A header with no audio behind it, exactly 11 bytes, is accepted with an empty
            // payload.
            if (packet.size() < HDR_AUDIO) {
                r.kind = Received::Kind::Malformed;
                break;
            }
            r.kind = Received::Kind::Audio;
            r.seq = get_be32(packet.data() + HDR_CTRL);
            // Nothing is copied here: the caller must keep the packet's bytes alive and unchanged
            // while the payload is in use.
            r.payload = packet.subspan(HDR_AUDIO);
            break;
        default:
            break;
    }
    return r;
}

}  // namespace vn
