// A blocking TCP connection to the relay on 127.0.0.1, for the test clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vn::test {

// `rcvbuf` > 0 shrinks the receive buffer before connecting (a slow reader); `from` is the
// loopback address to connect from (127.0.0.2 looks to the relay like another host); `to` the
// address to connect to, when not 127.0.0.1.
// Throws std::runtime_error when the socket cannot be made or connected.
inline int connect_loopback(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr,
                            bool no_delay = false, const char* to = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    auto fail = [fd](const char* what) {
        const std::string why = std::string(what) + ": " + std::strerror(errno);
        ::close(fd);
        throw std::runtime_error(why);
    };
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind failed");
    }
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (no_delay) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (to) ::inet_pton(AF_INET, to, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect failed");
    return fd;
}

}  // namespace vn::test
