// A relay played by hand for the console's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/protocol.h"

namespace vn::test {

// A listening socket on 127.0.0.1 that plays the relay by hand: the kernel completes the
// client's connection at once; the test accepts, reads and answers when it chooses.
class FakeRelay {
  public:
    FakeRelay() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(lfd_, 4) != 0 || ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len))
            throw std::runtime_error("fake relay: cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~FakeRelay() {
        if (cfd_ >= 0) ::close(cfd_);
        if (lfd_ >= 0) ::close(lfd_);
    }
    int port() const { return port_; }

    bool accept_within(std::chrono::milliseconds limit) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        return cfd_ >= 0;
    }

    // The next packet, without its length prefix; nothing on end of stream or time-out.
    std::optional<std::vector<std::uint8_t>> read_packet(std::chrono::milliseconds limit) {
        std::array<std::uint8_t, HDR_LEN> prefix{};
        if (!read_exact(prefix.data(), prefix.size(), limit)) return std::nullopt;
        const auto len = parse_length(prefix);
        if (!len) return std::nullopt;
        std::vector<std::uint8_t> packet(*len);
        if (!read_exact(packet.data(), packet.size(), limit)) return std::nullopt;
        return packet;
    }

    // Types of every packet until the client closes the connection (bounded).
    std::vector<std::uint8_t> types_until_closed(std::chrono::milliseconds limit) {
        std::vector<std::uint8_t> types;
        while (auto p = read_packet(limit))
            if (!p->empty()) types.push_back((*p)[0]);
        return types;
    }

    // Accepts, reads the JOIN and answers it with a JOIN_ACK of this body.
    bool answer_join(const std::string& ack_body, std::chrono::milliseconds limit) {
        if (!accept_within(limit)) return false;
        const auto join = read_packet(limit);
        if (!join || join->empty() || (*join)[0] != PKT_JOIN) return false;
        std::vector<std::uint8_t> ack{PKT_JOIN_ACK};
        ack.insert(ack.end(), ack_body.begin(), ack_body.end());
        const auto framed = frame_packet(ack);
        return ::send(cfd_, framed.data(), framed.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(framed.size());
    }

    void send(const std::vector<std::uint8_t>& packet) {
        const auto framed = frame_packet(packet);
        ::send(cfd_, framed.data(), framed.size(), MSG_NOSIGNAL);
    }

  private:
    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{cfd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            const ssize_t got = ::recv(cfd_, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int lfd_ = -1;
    int cfd_ = -1;
    int port_ = 0;
};

}  // namespace vn::test
