// Ports for tests. A single port comes from the kernel; a block of consecutive ports is held
// below the ephemeral range, where the kernel never hands ports out to other sockets, so a busy
// machine cannot take one of them between the look and the bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace vn::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then released).
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A listening socket on 127.0.0.1:port; port() is -1 when the bind failed.
class PortHolder {
  public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = -1;
};

// The kernel's ephemeral range, [first, last].
inline std::pair<int, int> ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 32768, hi = 60999;
    if (!(in >> lo >> hi) || lo > hi) return {32768, 60999};
    return {lo, hi};
}

// `count` consecutive ports held listening on 127.0.0.1, all outside the ephemeral range;
// empty when no such block could be held (every candidate taken by someone else).
struct PortBlock {
    int base = -1;
    std::vector<std::unique_ptr<PortHolder>> held;
    bool ok() const { return !held.empty(); }
};

inline PortBlock hold_port_block(int count) {
    const auto [lo, hi] = ephemeral_range();
    // Candidates: [10000, lo) and (hi, 65535], minus the block's length at each top.
    std::vector<std::pair<int, int>> spans;
    if (lo - count > 10000) spans.emplace_back(10000, lo - count);
    if (65535 - count > hi) spans.emplace_back(hi + 1, 65535 - count + 1);
    if (spans.empty()) return {};
    std::random_device rd;
    std::mt19937 rng(rd());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto& s = spans[rng() % spans.size()];
        const int base = std::uniform_int_distribution<int>(s.first, s.second)(rng);
        PortBlock block{base, {}};
        for (int p = base; p < base + count; ++p) {
            auto h = std::make_unique<PortHolder>(p);
            if (h->port() != p) break;
            block.held.push_back(std::move(h));
        }
        if (static_cast<int>(block.held.size()) == count) return block;
    }
    return {};
}

}  // namespace vn::test
