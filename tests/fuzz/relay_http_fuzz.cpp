// libFuzzer target for the relay's HTTP request reader: finding the end of a head read in pieces
// and parsing it into a route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/http_request.h"
#include "relay/listen_token.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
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
        check(bytes.starts_with("GET /"));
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
    return 0;
}
