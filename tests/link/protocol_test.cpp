// Tests of the relay wire format: exact bytes of what the client writes, the
// room code, the length prefix, and how every kind of received packet is read.
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Received::Kind;

// Each char is converted to an unsigned byte, so \xFF arrives as 255 even where char is signed.
// The view carries its length, so a zero byte inside the text is kept, which the chat bodies with
// a zero nick count rely on.
Bytes from_string(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// This name hides std::to_string inside the namespace, so numbers must be turned to text with the
// qualified std:: call, as the random test below does.
std::string to_string(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
}

// n counts units, not bytes: 24 copies of a four-byte emoji give 96 bytes. Zero or less gives an
// empty string.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// Spelled out byte by byte rather than made with encode_room, so the tests that use it don't
// depend on the room encoding being right.
const RoomCode kRadio1 = {'R', 'A', 'D', 'I', 'O', '1'};

// Each expected row is the four-byte length, the type byte, the six room bytes and then the body.
// For the chat row the length is 1 type + 6 room + 1 nick count + 1 nick + 2 message = 11, or
// 0x0B; the prefix itself isn't counted.
TEST(ProtocolFraming, ControlPacketsAreExactBytes) {
    // A short code goes out padded with spaces, hence the four 0x20 after 0x41 0x42 in the rows
    // below.
    const RoomCode ab = encode_room("ab");
    const struct {
        const char* name;
        Bytes framed;
        Bytes expected;
    } cases[] = {
        {"keepalive RADIO1",
         frame_packet(build_keepalive(kRadio1)),
         {0x00, 0x00, 0x00, 0x07, 0x02, 0x52, 0x41, 0x44, 0x49, 0x4F, 0x31}},
        {"join ab remoto",
         frame_packet(build_join(ab, ROLE_REMOTO)),
         {0x00, 0x00, 0x00, 0x08, 0x01, 0x41, 0x42, 0x20, 0x20, 0x20, 0x20, 0x01}},
        {"join ab studio",
         frame_packet(build_join(ab, ROLE_STUDIO)),
         {0x00, 0x00, 0x00, 0x08, 0x01, 0x41, 0x42, 0x20, 0x20, 0x20, 0x20, 0x00}},
        {"bye RADIO1",
         frame_packet(build_bye(kRadio1)),
         {0x00, 0x00, 0x00, 0x07, 0x05, 0x52, 0x41, 0x44, 0x49, 0x4F, 0x31}},
        {"cue on",
         frame_packet(build_cue(ab, true)),
         {0x00, 0x00, 0x00, 0x08, 0x11, 0x41, 0x42, 0x20, 0x20, 0x20, 0x20, 0x01}},
        {"cue off",
         frame_packet(build_cue(ab, false)),
         {0x00, 0x00, 0x00, 0x08, 0x11, 0x41, 0x42, 0x20, 0x20, 0x20, 0x20, 0x00}},
        {"chat A/hi",
         frame_packet(*build_chat(ab, "A", "hi")),
         {0x00, 0x00, 0x00, 0x0B, 0x14, 0x41, 0x42, 0x20, 0x20, 0x20, 0x20, 0x01, 0x41, 0x68,
          0x69}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.framed, c.expected) << c.name;
}

TEST(ProtocolFraming, LengthPrefixIsBigEndianAndCountsThePacketOnly) {
    EXPECT_EQ(length_prefix(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // 70000 is 0x00011170, so three of the four prefix bytes differ from zero and a swapped or
    // dropped byte shows. It is also above the 65536 that parse_length accepts: framing writes the
    // length as it is, and the limit is applied on reading.
    const Bytes big(70000, 0xAB);
    const Bytes framed = frame_packet(big);
    ASSERT_EQ(framed.size(), 70004u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x00, 0x01, 0x11, 0x70}));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), framed.begin() + 4));
}

// The limit is inclusive: {0, 1, 0, 0} is 65536 and passes, {0, 1, 0, 1} is 65537 and doesn't. {0,
// 0, 1, 0} also pins the byte order, since read the other way round it would be 65536 instead of
// 256.
TEST(ProtocolFraming, ParseLengthRefusesZeroAndAbove65536) {
    const struct {
        std::array<std::uint8_t, 4> prefix;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {{0, 0, 0, 0}, std::nullopt}, {{0, 0, 0, 1}, 1u},
        {{0, 0, 0, 7}, 7u},           {{0, 0, 1, 0}, 256u},
        {{0, 1, 0, 0}, 65536u},       {{0, 1, 0, 1}, std::nullopt},
        {{1, 0, 0, 0}, std::nullopt}, {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The casts to int make a failure print numbers; a uint8_t would be streamed as a raw
        // character.
        EXPECT_EQ(parse_length(c.prefix), c.expected)
            << int(c.prefix[0]) << ' ' << int(c.prefix[1]) << ' ' << int(c.prefix[2]) << ' '
            << int(c.prefix[3]);
    }
}

// A code is always six bytes here: "studio7b" loses its last two characters, and an empty entry
// becomes six spaces rather than an error. Inner spaces, digits, '-' and '_' pass through
// unchanged.
TEST(ProtocolRoom, UpperCasedCutAndPadded) {
    const struct {
        std::string_view typed;
        const char* bytes;
    } cases[] = {
        {"radio1", "RADIO1"}, {"ab", "AB    "},     {"studio7b", "STUDIO"},
        {"", "      "},       {"Ab-9_z", "AB-9_Z"}, {"a b", "A B   "},
    };
    for (const auto& c : cases) {
        const RoomCode room = encode_room(c.typed);
        // Built from the iterators because the room code is a fixed block of six bytes with no
        // terminator.
        EXPECT_EQ(std::string(room.begin(), room.end()), c.bytes) << c.typed;
    }
}

TEST(ProtocolRoom, NonAsciiThrows) {
    // Includes characters whose upper case is ASCII and one past the sixth byte:
    // neither may quietly land in a room the user did not type.
    const std::string_view cases[] = {"città",
                                      "\xC3\xA9",
                                      "stra\xC3\x9F"
                                      "e",
                                      "\xC4\xB1",
                                      "abcdefg\xC3\xA8",
                                      "\x80",
                                      "\xFF"};
    // The check has to cover the whole entry before it is cut to six: in "abcdefg" plus è the
    // offending bytes come after the part that would be kept. Lone bytes such as 0x80 and 0xFF,
    // which aren't valid UTF-8, are refused as well.
    for (std::string_view typed : cases) {
        EXPECT_THROW(encode_room(typed), RoomCodeError) << typed;
    }
}

TEST(ProtocolAudio, HeaderCarriesRoomAndBigEndianSequence) {
    const struct {
        std::uint32_t seq;
        std::array<std::uint8_t, 4> bytes;
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {0x01020304, {1, 2, 3, 4}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        // The 0xEE filling makes any header byte left unwritten show up in the comparisons below.
        Bytes pkt(HDR_AUDIO + 3, 0xEE);
        // A marker in the first payload byte, checked after the header is written to catch a write
        // that runs one byte too far.
        pkt[HDR_AUDIO] = 7;
        // The span has a fixed extent, so the length passed to it must be exactly HDR_AUDIO.
        write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(pkt.data(), HDR_AUDIO), kRadio1,
                           c.seq);
        EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 7),
                  (Bytes{0x03, 0x52, 0x41, 0x44, 0x49, 0x4F, 0x31}));
        EXPECT_EQ(Bytes(pkt.begin() + 7, pkt.begin() + 11), Bytes(c.bytes.begin(), c.bytes.end()))
            << c.seq;
        EXPECT_EQ(pkt[HDR_AUDIO], 7) << "header must not write past offset 10";

        // The payload points into pkt, so the result may be used only while pkt is alive and not
        // resized.
        const Received r = parse_packet(pkt);
        EXPECT_EQ(r.kind, Kind::Audio);
        EXPECT_EQ(r.seq, c.seq);
        ASSERT_EQ(r.payload.size(), 3u);
        EXPECT_EQ(r.payload.data(), pkt.data() + HDR_AUDIO) << "payload is a view, not a copy";
    }
    // Unsigned wrap of the sender's counter goes back to 0 on the wire.
    std::uint32_t seq = 4294967295u;
    ++seq;
    std::array<std::uint8_t, HDR_AUDIO> hdr{};
    // The buffer holds the header and nothing else, 11 bytes, which is the shortest packet still
    // read as audio.
    write_audio_header(hdr, kRadio1, seq);
    EXPECT_EQ(parse_packet(hdr).seq, 0u);
}

// The rows sit on both sides of each length limit. Audio needs its whole 11-byte header, so 10
// bytes are malformed, while a chat with no body is merely ignored. A cue is on air unless its
// state byte is present and zero: a missing byte or a 5 both mean on, and bytes after it don't
// count. Types the client itself sends, such as join, keepalive and bye, are ignored when
// received.
TEST(ProtocolParse, KindsByTypeByte) {
    const struct {
        const char* name;
        Bytes pkt;
        Kind kind;
        bool on_air;
    } cases[] = {
        {"empty", {}, Kind::Malformed, false},
        {"join ack, type only", {6}, Kind::JoinAck, false},
        {"join ack with room and junk",
         {6, 'R', 'A', 'D', 'I', 'O', '1', 9, 9},
         Kind::JoinAck,
         false},
        {"peer ready, type only", {4}, Kind::PeerReady, false},
        {"peer ready with room", {4, 'A', 'B', ' ', ' ', ' ', ' '}, Kind::PeerReady, false},
        {"cue 7 bytes", {17, 'A', 'B', ' ', ' ', ' ', ' '}, Kind::Cue, true},
        {"cue shorter than header", {17}, Kind::Cue, true},
        {"cue 0", {17, 'A', 'B', ' ', ' ', ' ', ' ', 0}, Kind::Cue, false},
        {"cue 1", {17, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Cue, true},
        {"cue 5", {17, 'A', 'B', ' ', ' ', ' ', ' ', 5}, Kind::Cue, true},
        {"cue 0 with trailing", {17, 'A', 'B', ' ', ' ', ' ', ' ', 0, 1}, Kind::Cue, false},
        {"audio 10 bytes", {3, 'A', 'B', ' ', ' ', ' ', ' ', 0, 0, 0}, Kind::Malformed, false},
        {"audio type only", {3}, Kind::Malformed, false},
        {"audio 11 bytes", {3, 'A', 'B', ' ', ' ', ' ', ' ', 0, 0, 0, 9}, Kind::Audio, false},
        {"chat header only", {20, 'A', 'B', ' ', ' ', ' ', ' '}, Kind::Ignored, false},
        {"chat type only", {20}, Kind::Ignored, false},
        {"join", {1, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"keepalive", {2, 'A', 'B', ' ', ' ', ' ', ' '}, Kind::Ignored, false},
        {"bye", {5, 'A', 'B', ' ', ' ', ' ', ' '}, Kind::Ignored, false},
        {"command", {16, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"level", {18, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"status", {19, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"code 0", {0}, Kind::Ignored, false},
        {"code 7", {7, 1, 2, 3}, Kind::Ignored, false},
        {"report cut short", {21, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"code 22", {22, 'A', 'B', ' ', ' ', ' ', ' ', 1}, Kind::Ignored, false},
        {"code 255", {255}, Kind::Ignored, false},
    };
    for (const auto& c : cases) {
        const Received r = parse_packet(c.pkt);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        // on_air has a meaning for cues only; in the other rows the false is just a filler.
        if (c.kind == Kind::Cue) {
            EXPECT_EQ(r.on_air, c.on_air) << c.name;
        }
    }
}

TEST(ProtocolReport, ExactBytesAndBack) {
    Report rep;
    rep.from = Report::From::Relay;
    rep.flags = Report::kQueue;
    rep.window_ms = 500;
    // Two different bytes, so a swapped byte order can't go unnoticed. The same goes for 500,
    // which is written as 0x01 0xF4.
    rep.arrival_kbps = 0x1234;
    // The largest value the two-byte field can hold.
    rep.queue_ms = 65535;
    rep.packets = 25;
    rep.lost = 3;
    // 19 bytes in all: the seven-byte control header, one byte each for sender and flags, then
    // five big-endian 16-bit fields in the order window, arrival rate, queue, packets, lost.
    const Bytes pkt = build_report(kRadio1, rep);
    const Bytes want = {21,  'R', 'A', 'D', 'I', 'O', '1', 1, 1, 0x01, 0xF4,
                        0x12, 0x34, 0xFF, 0xFF, 0, 25, 0, 3};
    EXPECT_EQ(pkt, want);
    const Received r = parse_packet(pkt);
    ASSERT_EQ(r.kind, Kind::Report);
    EXPECT_EQ(r.report, rep);
    EXPECT_TRUE(r.report.queue());
    EXPECT_FALSE(r.report.draining());

    // A later version may add fields: they are skipped. An unknown sender is not ours.
    Bytes longer = pkt;
    longer.insert(longer.end(), {7, 7, 7});
    EXPECT_EQ(parse_packet(longer).report, rep);
    Bytes unknown_from = pkt;
    // The sender is the first byte after the control header; 0 and 1 are the values the parser
    // takes.
    unknown_from[HDR_CTRL] = 2;
    EXPECT_EQ(parse_packet(unknown_from).kind, Kind::Ignored);
    // One byte short of the full body is enough to have the whole report ignored; no partly filled
    // report comes out.
    EXPECT_EQ(parse_packet(std::span(pkt).first(pkt.size() - 1)).kind, Kind::Ignored);
}

// The token is exactly 20 upper-case hex digits straight after the type byte, and the guest key is
// 20 more straight after the token. A tail that doesn't fit leaves the strings empty but the
// packet still counts as a join ack. The path row is 20 characters long too, so it is the digit
// check, not the length, that turns it down.
TEST(ProtocolParse, JoinAckListenToken) {
    // No room code is put between the type byte and the tail, unlike in the control packets the
    // client builds.
    const auto ack = [](std::string_view tail) {
        Bytes b{PKT_JOIN_ACK};
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const struct {
        const char* name;
        Bytes pkt;
        std::string token, guest;
    } cases[] = {
        {"older relay: type byte only", ack(""), "", ""},
        {"token", ack("0123456789ABCDEF0A1B"), "0123456789ABCDEF0A1B", ""},
        {"token followed by more bytes", ack("0123456789ABCDEF0A1B\x01zz"),
         "0123456789ABCDEF0A1B", ""},
        {"token and guest key", ack("0123456789ABCDEF0A1BFEDCBA9876543210FEDC"),
         "0123456789ABCDEF0A1B", "FEDCBA9876543210FEDC"},
        {"guest key one digit short", ack("0123456789ABCDEF0A1BFEDCBA9876543210FED"),
         "0123456789ABCDEF0A1B", ""},
        {"guest key not hex", ack("0123456789ABCDEF0A1BFEDCBA9876543210FED/"),
         "0123456789ABCDEF0A1B", ""},
        {"no guest key without a token", ack("0123456789ABCDEF0A1GFEDCBA9876543210FEDC"), "",
         ""},
        {"one digit short", ack("0123456789ABCDEF0A1"), "", ""},
        {"lower-case hex", ack("0123456789abcdef0a1b"), "", ""},
        {"not hex", ack("0123456789ABCDEF0A1G"), "", ""},
        {"a path inside", ack("../../etc/passwd/xxx"), "", ""},
        {"room code as a control header", ack("RADIO1"), "", ""},
    };
    for (const auto& c : cases) {
        const Received r = parse_packet(c.pkt);
        EXPECT_EQ(r.kind, Kind::JoinAck) << c.name;
        EXPECT_EQ(r.listen_token, c.token) << c.name;
        EXPECT_EQ(r.guest_key, c.guest) << c.name;
    }
}

// The first body byte counts the nick in bytes, not characters, and the rest is the message. A
// count beyond the end takes what is there: 5 with only "AB" left gives the nick "AB" and no
// message.
TEST(ProtocolParse, ChatBodyNickAndMessage) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // The literal is split because a hex escape takes in every hex digit that follows, and A and B
    // are hex digits.
    const std::string hdr =
        "\x14"
        "AB    ";
    const struct {
        const char* name;
        std::string body;
        std::string nick, message;
    } cases[] = {
        {"nick longer than packet",
         std::string("\x05"
                     "AB"),
         "AB", ""},
        {"nick count 0",
         std::string("\x00"
                     "ciao",
                     5),
         "", "ciao"},
        {"count only", std::string("\x00", 1), "", ""},
        {"nick and message", "\x04Luca\xF0\x9F\x8E\x99 in onda", "Luca",
         "\xF0\x9F\x8E\x99 in onda"},
        {"message keeps its spaces", "\x01X  a  ", "X", "  a  "},
        {"invalid bytes replaced",
         "\x03"
         "A\xFF"
         "B\xC0\x80z",
         "A" + R + "B", R + R + "z"},
        // The count splits a code point: each side gets its own replacement.
        {"count inside a code point",
         "\x02"
         "a\xC3\xA8",
         "a" + R, R},
    };
    for (const auto& c : cases) {
        const Bytes pkt = from_string(hdr + c.body);
        const Received r = parse_packet(pkt);
        ASSERT_EQ(r.kind, Kind::Chat) << c.name;
        EXPECT_EQ(r.nick, c.nick) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

// Limits count code points, 24 for the nick and 500 for the message, so no character is cut in
// half. Trimming comes before cutting, otherwise leading spaces would use up part of the limit. It
// also takes off Unicode spaces such as U+3000 and U+00A0.
TEST(ProtocolChatSend, TrimsAndLimits) {
    const std::string emoji = "\xF0\x9F\x8E\x99";  // 4 bytes, one code point
    const std::string e_grave = "\xC3\xA8";        // 2 bytes, one code point
    const struct {
        const char* name;
        std::string nick, msg;
        std::string sent_nick, sent_msg;
    } cases[] = {
        {"plain", "Luca", "ciao", "Luca", "ciao"},
        {"trimmed", " \t Luca\n", "\xE3\x80\x80 ciao a tutti \xC2\xA0", "Luca", "ciao a tutti"},
        {"empty nick", "   ", "ciao", "", "ciao"},
        {"nick 30 chars", repeat("n", 30), "m", repeat("n", 24), "m"},
        {"nick 30 two-byte chars", repeat(e_grave, 30), "m", repeat(e_grave, 24), "m"},
        {"nick 30 emoji", repeat(emoji, 30), "m", repeat(emoji, 24), "m"},
        {"message 600 chars", "n", repeat("x", 600), "n", repeat("x", 500)},
        {"message 600 emoji", "n", repeat(emoji, 600), "n", repeat(emoji, 500)},
        {"cut after trimming", "n", "  " + repeat("x", 500) + "y  ", "n", repeat("x", 500)},
        {"invalid input replaced", "A\xFF", "hi\xE2\x82", "A\xEF\xBF\xBD", "hi\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const auto pkt = build_chat(kRadio1, c.nick, c.msg);
        // Must stop the test here, since the lines below dereference the optional.
        ASSERT_TRUE(pkt.has_value()) << c.name;
        ASSERT_GT(pkt->size(), HDR_CTRL + 1) << c.name;
        EXPECT_EQ((*pkt)[0], PKT_CHAT) << c.name;
        EXPECT_EQ(to_string(std::span(*pkt).subspan(1, 6)), "RADIO1") << c.name;
        // The count on the wire is in bytes: 24 two-byte characters give 48. The longest nick, 24
        // × 4 = 96 bytes, still fits in the single count byte.
        const std::size_t n = (*pkt)[HDR_CTRL];
        EXPECT_EQ(n, c.sent_nick.size()) << c.name;
        EXPECT_EQ(to_string(std::span(*pkt).subspan(HDR_CTRL + 1, n)), c.sent_nick) << c.name;
        EXPECT_EQ(to_string(std::span(*pkt).subspan(HDR_CTRL + 1 + n)), c.sent_msg) << c.name;
        // The worst case is four bytes for each code point: 24 × 4 = 96 for the nick and 500 × 4 =
        // 2000 for the message, after the header and the count byte.
        EXPECT_LE(pkt->size(), 7u + 1 + 96 + 2000) << c.name;
    }
}

// Only the message decides whether anything is sent; an empty nick is allowed, as the test above
// shows. Control characters such as 0x1F and separators such as U+2028 count as blank too.
TEST(ProtocolChatSend, NothingWhenTheMessageIsBlank) {
    const std::string_view blanks[] = {
        "", " ", "     ", "\t\r\n", "\xE3\x80\x80\xC2\xA0\x1F", "\xE2\x80\xA8\xE2\x80\x8A"};
    for (std::string_view msg : blanks) {
        EXPECT_FALSE(build_chat(kRadio1, "Luca", msg).has_value()) << '"' << msg << '"';
    }
    // Invalid bytes are not blank: they are sent as replacement characters.
    EXPECT_TRUE(build_chat(kRadio1, "Luca", "\xFF").has_value());
}

TEST(ProtocolParse, RandomBytesNeverBreakTheParser) {
    // A fixed seed gives the same packets on each run, so the case number in a failure is enough
    // to find the packet again.
    std::mt19937 rng(20240611);
    const std::uint8_t types[] = {0, 1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 21, 255};
    for (int i = 0; i < 5000; ++i) {
        // Lengths of 0 to 39 fall on both sides of the 7-byte control header, the 11-byte audio
        // header and the 19-byte report.
        Bytes pkt(rng() % 40);
        for (auto& b : pkt)
            b = static_cast<std::uint8_t>(rng());
        // About three in four packets get a type from the list; with a purely random first byte
        // few would reach the branches for known types.
        if (!pkt.empty() && rng() % 4 != 0) pkt[0] = types[rng() % std::size(types)];
        const Received r = parse_packet(pkt);
        SCOPED_TRACE("case " + std::to_string(i));
        // Has to come before the switch, which reads pkt[0].
        if (pkt.empty()) {
            EXPECT_EQ(r.kind, Kind::Malformed);
            continue;
        }
        // Sanitizing text that is already valid changes nothing, so equality shows the parser
        // hands out valid UTF-8 only. For kinds without text both strings are empty and this holds
        // trivially.
        EXPECT_EQ(utf8_sanitize(r.nick), r.nick);
        EXPECT_EQ(utf8_sanitize(r.message), r.message);
        switch (pkt[0]) {
            case PKT_AUDIO:
                EXPECT_EQ(r.kind, pkt.size() < HDR_AUDIO ? Kind::Malformed : Kind::Audio);
                if (r.kind == Kind::Audio) {
                    EXPECT_EQ(r.payload.data(), pkt.data() + HDR_AUDIO);
                    EXPECT_EQ(r.payload.size(), pkt.size() - HDR_AUDIO);
                }
                break;
            case PKT_CHAT:
                EXPECT_EQ(r.kind, pkt.size() > HDR_CTRL ? Kind::Chat : Kind::Ignored);
                break;
            case PKT_CUE:
                EXPECT_EQ(r.kind, Kind::Cue);
                break;
            case PKT_JOIN_ACK:
                EXPECT_EQ(r.kind, Kind::JoinAck);
                break;
            case PKT_PEER_READY:
                EXPECT_EQ(r.kind, Kind::PeerReady);
                break;
            case PKT_REPORT:
                // The length is tested first, so the sender byte is read only when it exists.
                EXPECT_EQ(r.kind, pkt.size() >= HDR_CTRL + Report::kBodyLen && pkt[HDR_CTRL] <= 1
                                      ? Kind::Report
                                      : Kind::Ignored);
                break;
            // Takes in the listed types the client doesn't act on as well as the random values
            // left in place.
            default:
                EXPECT_EQ(r.kind, Kind::Ignored);
        }
    }
}

}  // namespace
}  // namespace vn
