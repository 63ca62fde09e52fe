// A blocking loopback client for relay tests: whole frames in and out, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol.h"
#include "link/byte_order.h"
#include "relay/loopback_socket.h"

namespace vn::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline RoomCode room(std::string_view text) {
    return encode_room(text);
}

// A packet of `type` for `r` followed by `body`.
inline Bytes packet(std::uint8_t type, const RoomCode& r,
                    std::initializer_list<std::uint8_t> body = {}) {
    // Sized up front: GCC 12 at -O3 warns falsely on insert into a one-byte vector.
    Bytes out(1 + r.size() + body.size());
    out[0] = type;
    std::copy(r.begin(), r.end(), out.begin() + 1);
    std::copy(body.begin(), body.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(r.size()));
    return out;
}

inline Bytes audio_packet(const RoomCode& r, std::uint32_t seq, std::size_t payload_len,
                          std::uint8_t fill = 0) {
    Bytes out(HDR_AUDIO + payload_len, fill);
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(out.data(), HDR_AUDIO), r, seq);
    for (std::size_t i = 0; i < payload_len; ++i)
        out[HDR_AUDIO + i] = static_cast<std::uint8_t>(fill + i * 7);
    return out;
}

inline std::uint32_t audio_seq(const Bytes& p) {
    return get_be32(p.data() + HDR_CTRL);
}

class TestClient {
  public:
    enum class Got { Frame, Timeout, Closed, BadLength };

    // `rcvbuf` > 0 shrinks the receive buffer before connecting (for slow-reader tests);
    // `from` is the loopback address to connect from (127.0.0.2 looks like another host).
    explicit TestClient(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr)
        : fd_(connect_loopback(port, rcvbuf, from, true)) {}
    // To `host` (an IPv4 address) rather than loopback: a relay across a network namespace.
    TestClient(const char* host, std::uint16_t port, int rcvbuf)
        : fd_(connect_loopback(port, rcvbuf, nullptr, true, host)) {}
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Closes with a reset instead of a FIN, as a crashed host would look.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    int fd() const { return fd_; }

    // Writes all bytes, waiting at most `timeout` in total. False on failure or time-out.
    bool send_raw(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!wait_for(POLLOUT, end)) return false;
            const ssize_t n =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool send(std::span<const std::uint8_t> pkt, std::chrono::milliseconds timeout = 5s) {
        return send_raw(frame_packet(pkt), timeout);
    }

    bool join(const RoomCode& r, std::uint8_t role) { return send(build_join(r, role)); }

    // Reads one whole frame into `out` (the packet without its prefix).
    Got read(Bytes& out, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::uint8_t prefix[HDR_LEN];
        if (const Got g = read_exact(prefix, HDR_LEN, end); g != Got::Frame) return g;
        const std::uint32_t len = get_be32(prefix);
        if (len == 0 || len > MAX_PACKET) return Got::BadLength;
        out.resize(len);
        return read_exact(out.data(), len, end);
    }

    // Reads the next frame and returns its packet; an empty packet when none came.
    Bytes next(std::chrono::milliseconds timeout = 5s) {
        Bytes out;
        return read(out, timeout) == Got::Frame ? out : Bytes{};
    }

    // The type of the next frame, or -1 when none came.
    int next_type(std::chrono::milliseconds timeout = 5s) {
        const Bytes p = next(timeout);
        return p.empty() ? -1 : p[0];
    }

    // True when the relay closes this connection within `timeout`; frames before that are
    // skipped.
    bool closed_by_relay(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buf[4096];
        for (;;) {
            if (!wait_for(POLLIN, end)) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
        }
    }

    // True when nothing at all is readable for `window` (a short negative check).
    bool quiet_for(std::chrono::milliseconds window) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
    }

  private:
    bool wait_for(short events, std::chrono::steady_clock::time_point end) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }

    Got read_exact(std::uint8_t* dst, std::size_t n, std::chrono::steady_clock::time_point end) {
        std::size_t done = 0;
        while (done < n) {
            if (!wait_for(POLLIN, end)) return Got::Timeout;
            const ssize_t r = ::recv(fd_, dst + done, n - done, MSG_DONTWAIT);
            if (r == 0) return Got::Closed;
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return Got::Closed;
            }
            done += static_cast<std::size_t>(r);
        }
        return Got::Frame;
    }

    int fd_ = -1;
};

}  // namespace vn::test
