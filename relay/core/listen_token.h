// Listen tokens: the path of a room's listening URL, derived from the room code with a key only
// the relay knows, so that the URL handed to players does not let anyone join the room.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "link/protocol.h"

namespace vn {

inline constexpr std::size_t LISTEN_TOKEN_LEN = 20;  // hex digits: 10 bytes of the HMAC

// First 10 bytes of HMAC-SHA256(key, room code as on the wire without its trailing spaces), as
// 20 upper-case hex digits. A load balancer holding the key can compute it from a JOIN too.
std::string listen_token(std::string_view key, const RoomCode& room);

// The key of a room's guest link: the first 10 bytes of HMAC-SHA256(key, "guest:" and the room
// code without its trailing spaces), as 20 upper-case hex digits. Its holder may take the
// room's REMOTO place from a browser; nothing can be derived from it towards the listen token
// or the key.
std::string guest_key(std::string_view key, const RoomCode& room);

// Whether `text` has the form of a token (20 hex digits, either case).
bool looks_like_listen_token(std::string_view text);

// Same length, same bytes, without stopping at the first difference.
bool tokens_equal(std::string_view a, std::string_view b);

// The key in `path`, byte for byte. When the file does not exist it is created (mode 0600) with
// 32 random bytes, and `created` is set. Throws std::runtime_error naming the file on failure
// or when the file is empty.
std::string load_or_create_key(const std::string& path, bool& created);

// 32 random bytes from the system's generator.
std::string random_key();

}  // namespace vn
