// A blocking loopback HTTP client for relay tests, and an Ogg reader for what it receives.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ogg/ogg.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol.h"
#include "relay/core/listen_token.h"
#include "relay/loopback_socket.h"

namespace vn::test {

class HttpClient {
  public:
    // `from`: the loopback address to connect from, as for TestClient.
    explicit HttpClient(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr)
        : fd_(connect_loopback(port, rcvbuf, from)) {}
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Writes what the socket takes without blocking; how many bytes that was.
    std::size_t send_what_fits(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    void set_send_buffer(int bytes) {
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    int fd() const { return fd_; }

    // Ends our sending side only: the response may still come.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    bool get(std::string_view path) {
        return send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // Reads until `have` bytes are buffered in total, the peer closes, or `timeout`.
    // True when `have` bytes are there.
    bool read_at_least(std::size_t have, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (data_.size() < have) {
            if (!read_some(end)) return false;
        }
        return true;
    }

    // Reads until the peer closes; false when it has not within `timeout`.
    bool read_to_close(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!closed_) {
            if (!read_some(end) && !closed_) return false;
        }
        return true;
    }

    // Reads the response head (bounded); its status code, or 0 when none came.
    int read_status(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (data_.find("\r\n\r\n") == std::string::npos) {
            if (!read_some(end)) return 0;
        }
        head_end_ = data_.find("\r\n\r\n") + 4;
        if (!data_.starts_with("HTTP/1.")) return 0;
        return std::atoi(data_.c_str() + 9);
    }

    std::string head() const { return data_.substr(0, head_end_); }
    std::string body() const { return data_.substr(head_end_); }
    bool closed() const { return closed_; }

  private:
    bool read_some(std::chrono::steady_clock::time_point end) {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        data_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string data_;
    std::size_t head_end_ = 0;
    bool closed_ = false;
};

// The path a listener of `room`'s end asks for on a relay whose listen key is `key`: the room's
// listen token, or the room code itself when no key is given (a relay with --listen-by-code).
inline std::string stream_path(std::string_view room, bool studio = false,
                               std::string_view key = {}) {
    const std::string name = key.empty() ? std::string(room) : listen_token(key, encode_room(room));
    return "/" + name + "/stream" + (studio ? "?role=studio" : "");
}

// The packets of an Ogg stream, as a player's demuxer sees them.
struct OggRead {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int64_t> page_granules;  // of every page, in order
    std::vector<std::uint32_t> page_seqs;
    int holes = 0;  // gaps in the page sequence seen by libogg
    bool first_page_bos = false;
    bool last_page_eos = false;
    bool bad = false;  // a page failed its checksum or belonged to another stream
};

inline OggRead read_ogg(std::string_view bytes) {
    OggRead out;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char* buf = ogg_sync_buffer(&oy, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&oy, static_cast<long>(bytes.size()));
    ogg_stream_state os{};
    bool have_stream = false;
    ogg_page og;
    for (;;) {
        const int r = ogg_sync_pageout(&oy, &og);
        if (r == 0) break;
        if (r < 0) {
            out.bad = true;
            continue;
        }
        if (!have_stream) {
            ogg_stream_init(&os, ogg_page_serialno(&og));
            // As demuxers do when they pick up a stream: any first page number is fine.
            ogg_stream_reset(&os);
            have_stream = true;
            out.first_page_bos = ogg_page_bos(&og) != 0;
        }
        out.page_granules.push_back(ogg_page_granulepos(&og));
        out.last_page_eos = ogg_page_eos(&og) != 0;
        out.page_seqs.push_back(static_cast<std::uint32_t>(ogg_page_pageno(&og)));
        if (ogg_stream_pagein(&os, &og) != 0) out.bad = true;
        ogg_packet op;
        for (int p; (p = ogg_stream_packetout(&os, &op)) != 0;) {
            if (p < 0) {
                ++out.holes;
                continue;
            }
            out.packets.emplace_back(op.packet, op.packet + op.bytes);
        }
    }
    if (have_stream) ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return out;
}

}  // namespace vn::test
