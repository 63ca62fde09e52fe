// libFuzzer target for what listeners and ends feed the relay's HTTP side: the request reader
// (finding the end of a head read in pieces, parsing it into a route) and, when the first byte's
// top bit is set, the Ogg muxer fed AUDIO payloads under arbitrary numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <ogg/ogg.h>

#include <vector>

#include "relay/core/http_request.h"
#include "relay/core/listen_token.h"
#include "relay/core/ogg_opus_muxer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Input: records of [seq delta: 1 byte][restart: 1 byte][length: 1 byte][payload], then the
// stream is finished. Every page must be a valid Ogg page, with granules that never go back.
void fuzz_muxer(const std::uint8_t* data, std::size_t size) {
    vn::OggOpusMuxer mux(1, 1 + data[0] % 8);
    std::vector<vn::OggOpusMuxer::Page> pages;
    std::uint32_t seq = 0;
    std::size_t at = 1;
    while (at + 3 <= size) {
        seq += static_cast<std::uint32_t>(static_cast<std::int8_t>(data[at]));
        if (data[at + 1] & 1) mux.restart((data[at + 1] >> 1) * 960);
        if (data[at + 1] & 2) mux.flush(pages);
        const std::size_t len = std::min<std::size_t>(data[at + 2], size - at - 3);
        mux.add_packet(seq, std::span(data + at + 3, len), pages);
        at += 3 + len;
    }
    mux.finish(pages);
    std::int64_t last = 0;
    for (const auto& p : pages) {
        check(p->size() >= 27 && p->size() == 27 + (*p)[26] + [&] {
            std::size_t body = 0;
            for (std::size_t i = 0; i < (*p)[26]; ++i)
                body += (*p)[27 + i];
            return body;
        }());
        ogg_page og{};
        og.header = const_cast<unsigned char*>(p->data());
        og.header_len = 27 + (*p)[26];
        og.body = og.header + og.header_len;
        og.body_len = static_cast<long>(p->size()) - og.header_len;
        const std::int64_t g = ogg_page_granulepos(&og);
        if (g >= 0) {
            check(g >= last);
            last = g;
        }
    }
    check(pages.empty() || (pages.back()->at(5) & 4) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        fuzz_muxer(data, size);
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // Pieces of `step` bytes, as the server reads them, find the end the whole does.
    const std::size_t whole = vn::find_head_end(bytes);
    std::string got;
    std::size_t end = 0;
    for (std::size_t at = 0; at < bytes.size() && end == 0; at += step) {
        const std::size_t scanned = got.size();
        got.append(bytes.substr(at, step));
        end = vn::find_head_end(got, scanned);
    }
    check(end == whole);
    check(end <= bytes.size());

    const vn::HttpRequest r = vn::parse_request_head(end ? bytes.substr(0, end) : bytes);
    using Route = vn::HttpRequest::Route;
    if (r.route == Route::Error) {
        check(r.status == 400 || r.status == 405 || r.status == 505);
        check(r.reason != nullptr && *r.reason != '\0');
    } else {
        const std::string_view line = bytes.substr(std::min(bytes.size(), bytes.find_first_not_of("\r\n")));
        check(line.starts_with(r.head_only ? "HEAD " : "GET "));
    }
    if (r.route == Route::Stream) {
        // Rooms come out as a JOIN carries them: upper case ASCII, padded with spaces.
        for (auto b : r.room)
            check(b >= 0x20 && b < 0x7f && !(b >= 'a' && b <= 'z'));
        check(r.room[0] != ' ');
        check(r.role == vn::ROLE_STUDIO || r.role == vn::ROLE_REMOTO);
        // The segment the token lookup sees: one decoded segment, never a path.
        check(!r.path_room.empty() && r.path_room.find('/') == std::string::npos);
        if (vn::looks_like_listen_token(r.path_room)) check(r.path_room.size() == 20);
    }
    if (r.route == Route::GuestPage || r.route == Route::GuestSocket) {
        // The token as the rooms are looked up by; a file name that is one segment, never a
        // way out of the page.
        check(r.path_room.size() == 20);
        for (char c : r.path_room)
            check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (r.route == Route::GuestPage)
            check(!r.file.empty() && r.file.find('/') == std::string::npos && r.file != "." &&
                  r.file != "..");
    }
    return 0;
}
