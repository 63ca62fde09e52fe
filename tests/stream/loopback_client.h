// Helpers for the stream server tests: a raw HTTP client on loopback with bounded
// reads, a recorder for the client-count hook, and test frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/audio_format.h"
#include "stream/stream_server.h"
#include "support/ports.h"
#include "support/wait.h"

namespace vn::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string expected_head(std::string_view content_type) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(content_type) +
           "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n"
           "icy-name: Velmora Nuvessa\r\nicy-genre: Radio\r\nicy-br: 128\r\n\r\n";
}

inline constexpr std::string_view L16_TYPE = "audio/L16;rate=48000;channels=2";
inline constexpr std::string_view MP3_TYPE = "audio/mpeg";
inline constexpr std::string_view SIMPLE_GET = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class LoopbackClient {
  public:
    // rcvbuf > 0 shrinks the receive buffer before connecting (a client that lags).
    explicit LoopbackClient(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The response head up to and including its blank line; body bytes that came
    // with it are kept for read_body.
    std::optional<std::string> read_head(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        std::string got(pending_.begin(), pending_.end());
        pending_.clear();
        for (;;) {
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                pending_.assign(got.begin() + static_cast<long>(end) + 4, got.end());
                return got.substr(0, end + 4);
            }
            char buf[1024];
            const ssize_t n = read_some(buf, sizeof buf, deadline);
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Exactly n body bytes, or nothing when they do not all arrive in time.
    std::optional<std::vector<std::uint8_t>> read_body(std::size_t n,
                                                       std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        std::vector<std::uint8_t> out;
        const std::size_t take = std::min(n, pending_.size());
        out.assign(pending_.begin(), pending_.begin() + static_cast<long>(take));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
        while (out.size() < n) {
            std::uint8_t buf[16384];
            const ssize_t r = read_some(buf, std::min(sizeof buf, n - out.size()), deadline);
            if (r <= 0) return std::nullopt;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // True when the server ends the connection (end of stream or reset) in time.
    // Data still on its way is read and counted in drained().
    bool wait_closed(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            char buf[16384];
            const ssize_t n = read_some(buf, sizeof buf, deadline);
            if (n == 0 || (n < 0 && errno != ETIMEDOUT)) return true;
            if (n < 0) return false;
            drained_ += static_cast<std::size_t>(n);
        }
    }

    // True when anything (data or end of stream) can be read within the time.
    bool readable_within(std::chrono::milliseconds t) {
        if (!pending_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
    }

    std::size_t drained() const { return drained_; }

    // Reads and discards what arrives within the time: the byte count, 0 when
    // nothing came, -1 at end of stream or on an error.
    long read_discard(std::chrono::milliseconds timeout) {
        std::uint8_t buf[65536];
        const ssize_t n = read_some(buf, sizeof buf, Clock::now() + timeout);
        if (n < 0 && errno == ETIMEDOUT) return 0;
        return n > 0 ? static_cast<long>(n) : -1;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    // > 0 bytes, 0 at end of stream, -1 with errno (ETIMEDOUT at the deadline).
    ssize_t read_some(void* buf, std::size_t n, Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            const ssize_t got = ::recv(fd_, buf, n, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::vector<std::uint8_t> pending_;
    std::size_t drained_ = 0;
};

// Records every count the server reports through on_client_change.
class CountLog {
  public:
    std::function<void(int)> hook() {
        return [this](int n) {
            std::lock_guard lock(m_);
            seen_.push_back(n);
            cv_.notify_all();
        };
    }
    // Waits until the latest report is n.
    bool wait_last(int n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return !seen_.empty() && seen_.back() == n; });
    }
    std::vector<int> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> seen_;
};

// Polls a condition until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    return wait_until(cond, timeout);
}

// A frame whose every sample differs from the same place in other seeds' frames.
inline Frame test_frame(int seed) {
    Frame f;
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(seed * 7919 + i * 31));
    return f;
}

inline std::vector<std::uint8_t> big_endian(const Frame& f) {
    std::vector<std::uint8_t> out;
    for (std::int16_t s : f) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    }
    return out;
}

// Pushes one frame and waits until the encoder has taken it, so tests never
// overrun the frame queue.
inline bool push_encoded(StreamServer& s, const Frame& f, std::chrono::milliseconds timeout = 5s) {
    const std::uint64_t before = s.frames_encoded();
    s.push_pcm(f);
    return eventually([&] { return s.frames_encoded() > before; }, timeout);
}

}  // namespace vn::test
