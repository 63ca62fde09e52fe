// The relay's HTTP request head: finding its end in the bytes received and parsing it into a
// route. Pure functions over bytes, so that tests and fuzzers call exactly what the server does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/protocol.h"

namespace vn {

// Largest request head accepted; a longer one is answered 431 and closed.
inline constexpr std::size_t HTTP_MAX_HEAD = 8192;

// Where the end of the head lies in `bytes` (the offset just past the blank line), or 0 while it
// has not come. `scanned` is how many bytes an earlier call already looked at, so that a head
// arriving in pieces is scanned once. Bare LF line ends are accepted as well as CR LF.
std::size_t find_head_end(std::string_view bytes, std::size_t scanned = 0);

struct HttpRequest {
    enum class Route { Error, Metrics, Health, Stream, GuestPage, GuestSocket, NotFound };
    Route route = Route::Error;
    // For Error: the status to answer with (400, 405, 505) and why, for the log. Never holds
    // anything taken from the request, since the path may carry a room code.
    int status = 0;
    const char* reason = "";
    // For Stream: the room as the console's JOIN encodes it, and the role to listen to.
    RoomCode room{};
    // For Stream: the room segment as sent, percent-decoded (a listen token, or a room code).
    // For GuestPage and GuestSocket: the listen token, upper case.
    std::string path_room;
    // For GuestPage: the page's file asked for, as sent ("index.html" for the page itself).
    std::string file;
    std::uint8_t role = ROLE_REMOTO;
    // HEAD: the answer's head only; a stream's HEAD does not make a listener.
    bool head_only = false;
};

// Parses a whole head (request line and header lines, up to the blank line). GET and HEAD are
// served; the target may be in origin or absolute form; the path is percent-decoded segment by segment and must hold no empty, "." or ".." segment.
// Routes: /metrics, /healthz, /ROOM/stream with an optional ?role=studio|remoto; other query parameters
// are ignored. The guest's: /TOKEN/guest, /TOKEN/guest/FILE and /TOKEN/ws, for a well-formed
// listen token only.
HttpRequest parse_request_head(std::string_view head);

}  // namespace vn
