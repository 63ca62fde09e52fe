// PROXY protocol v2, as a load balancer in front of the relay (HAProxy's send-proxy-v2) puts it
// before a connection's first byte: the parser is a pure function over bytes, so that tests and
// the fuzzer call exactly what the server does; the reader takes the header off a freshly
// accepted socket within a bounded time.
#pragma once

#include "relay/net/asio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vn {

// Signature (12 bytes), version and command, family, length (2 bytes, network order).
inline constexpr std::size_t PROXY_V2_FIXED_LEN = 16;
// Addresses and TLVs together; a header longer than this is refused rather than buffered.
inline constexpr std::size_t PROXY_V2_MAX_BODY = 1024;

struct ProxyHeader {
    enum class Status { NeedMore, Complete, Invalid };
    Status status = Status::NeedMore;
    // Complete: bytes the header takes, TLVs included; the connection's own data starts there.
    // NeedMore: the length the header has at least, as far as the bytes so far tell; a reader
    // may read up to it and never past the header.
    std::size_t length = PROXY_V2_FIXED_LEN;
    // Complete: false for a LOCAL command or an unspecified family (the balancer's own health
    // check), where the connection's own endpoint stands.
    bool has_source = false;
    net::ip::tcp::endpoint source;
    // Invalid: why, for the log.
    const char* reason = "";
};

// Reads a header at the start of `bytes`. Invalid as soon as the bytes cannot become one, from
// the first byte on, so that a client talking to the relay directly is turned away without
// waiting for more.
ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes);

// Reads exactly one header off `socket` (nothing past it, so the connection's own first bytes,
// a JOIN, an HTTP head or a TLS hello, stay in the socket), judging each piece as it comes,
// and calls `done` on the socket's executor with the result: Complete, or Invalid with the
// reason (also for a timeout or a read error). The socket is closed on a timeout. `cancel`,
// from the same executor, ends it early.
class ProxyHeaderReader : public std::enable_shared_from_this<ProxyHeaderReader> {
  public:
    using Done = std::function<void(net::ip::tcp::socket&&, const ProxyHeader&)>;

    ProxyHeaderReader(net::ip::tcp::socket socket, std::chrono::milliseconds timeout, Done done);
    void start();
    void cancel();

  private:
    void read(std::size_t want);
    void finish(const ProxyHeader& result);

    net::ip::tcp::socket socket_;
    net::steady_timer timer_;
    std::chrono::milliseconds timeout_;
    Done done_;
    std::uint8_t buf_[PROXY_V2_FIXED_LEN + PROXY_V2_MAX_BODY];
    std::size_t have_ = 0;
    bool finished_ = false;
};

}  // namespace vn
