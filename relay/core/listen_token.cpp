/*
 * Turns a room code into two secrets of 20 hex digits each, a listen token and a guest key, and
 * looks after the one key both come from. Nothing is stored per room: the digits are computed
 * again whenever needed, so the same key file gives the same links after a restart and another key
 * changes all of them. The checks on received text are separate steps, one for its form and one
 * for its value.
 */
#include "relay/core/listen_token.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vn {

namespace {

// The first 10 bytes of HMAC-SHA256(key, label + room code without trailing spaces) in hex.
std::string room_digits(std::string_view key, std::string_view label, const RoomCode& room) {
    // Spaces inside the code stay. A code of spaces alone trims to nothing, which leaves just the
    // label to be hashed.
    std::size_t len = room.size();
    while (len > 0 && room[len - 1] == ' ')
        --len;
    std::string data(label);
    data.append(reinterpret_cast<const char*>(room.data()), len);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len) ||
        mac_len < LISTEN_TOKEN_LEN / 2)
        throw std::runtime_error("HMAC-SHA256 failed");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(LISTEN_TOKEN_LEN);
    // High half of each byte first: 0x3A becomes "3A", so 10 bytes give the 20 digits.
    for (std::size_t i = 0; i < LISTEN_TOKEN_LEN / 2; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string listen_token(std::string_view key, const RoomCode& room) {
    return room_digits(key, {}, room);
}

std::string guest_key(std::string_view key, const RoomCode& room) {
    // The label changes the hashed text, so this value differs from the room's listen token
    // although key and room are the same.
    return room_digits(key, "guest:", room);
}

bool looks_like_listen_token(std::string_view text) {
    if (text.size() != LISTEN_TOKEN_LEN) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Compares bytes, so case counts: listen_token gives upper case, while looks_like_listen_token
// also lets lower case through. Text from outside has to be upper-cased first.
bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with OR and judged after the loop, so the time taken does not tell
    // where the first wrong digit is.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_key() {
    std::string key(32, '\0');
    if (::RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1)
        throw std::runtime_error("no random bytes for the listen key");
    return key;
}

std::string load_or_create_key(const std::string& path, bool& created) {
    created = false;
    const auto fail = [&](const std::string& what, int err) {
        return std::runtime_error("key file '" + path + "': " + what +
                                  (err ? std::string(": ") + std::strerror(err) : ""));
    };
    // O_EXCL: two relays started at once on the same file must not both write a key.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string key = random_key();
        const ssize_t w = ::write(fd, key.data(), key.size());
        const int werr = errno;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        // A partly written file must not stay: the next start would find it and take its bytes for
        // the key.
        if (w != static_cast<ssize_t>(key.size()) || !synced) {
            ::unlink(path.c_str());
            throw fail("cannot write a new key", werr);
        }
        created = true;
        return key;
    }
    if (errno != EEXIST) throw fail("cannot create it", errno);
    // Reached only when the file already exists. Its bytes are used unchanged, so a line end added
    // by an editor becomes part of the key and changes every token.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fail("cannot read it", errno);
    std::ostringstream text;
    text << in.rdbuf();
    std::string key = text.str();
    if (key.empty()) throw fail("it is empty; remove it to have a new key made", 0);
    return key;
}

}  // namespace vn
