// libFuzzer target for the relay packet parser and the chat text path (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "link/protocol.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const vn::Received r = vn::parse_packet(bytes);
    check(vn::utf8_sanitize(r.nick) == r.nick);
    check(vn::utf8_sanitize(r.message) == r.message);
    if (r.kind == vn::Received::Kind::Audio) {
        check(r.payload.data() == data + vn::HDR_AUDIO);
        check(r.payload.size() == size - vn::HDR_AUDIO);
    }

    // The same bytes as nick and message typed by the user: what goes out must
    // parse back to text within the limits.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t half = size / 2;
    const vn::RoomCode room = {'F', 'U', 'Z', 'Z', ' ', ' '};
    if (const auto pkt = vn::build_chat(room, text.substr(0, half), text.substr(half))) {
        check(pkt->size() <= 7 + 1 + 96 + 2000);
        const vn::Received back = vn::parse_packet(*pkt);
        check(back.kind == vn::Received::Kind::Chat);
        check(!back.message.empty());
        check(vn::utf8_length(back.nick) <= vn::CHAT_NICK_MAX_CHARS);
        check(vn::utf8_length(back.message) <= vn::CHAT_MSG_MAX_CHARS);
        // Trimming comes before the cut, so only the front is sure to be free of space.
        check(!vn::is_unicode_space(vn::utf8_next(back.message).cp));
        check(back.nick.empty() || !vn::is_unicode_space(vn::utf8_next(back.nick).cp));
    }
    return 0;
}
