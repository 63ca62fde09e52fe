// PROXY protocol v2 header: parser and the reader for accepted sockets.
#include "relay/net/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/byte_order.h"

namespace vn {

namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader invalid(const char* why) {
    ProxyHeader h;
    h.status = ProxyHeader::Status::Invalid;
    h.length = 0;
    h.reason = why;
    return h;
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes) {
    // Each byte is judged as soon as it is there: a client speaking to the relay directly
    // sends fewer bytes than a fixed header (a JOIN is 12) and then waits for an answer.
    const std::size_t sig = std::min(bytes.size(), sizeof kSignature);
    if (sig > 0 && std::memcmp(bytes.data(), kSignature, sig) != 0)
        return invalid("no PROXY v2 signature");
    ProxyHeader need;
    if (bytes.size() <= 12) return need;
    const std::uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0F;
    if (version != 2) return invalid("PROXY header of an unknown version");
    if (command > 1) return invalid("PROXY header with an unknown command");
    if (bytes.size() <= 13) return need;
    // LOCAL: the balancer speaking for itself; its family and addresses, if any, mean nothing.
    const std::uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
    const bool proxied = command == 1;
    if (proxied && family > 0x2)
        return invalid("PROXY header for a family other than IPv4 or IPv6");
    if (proxied && family != 0x0 && transport != 0x1)
        return invalid("PROXY header for a transport other than TCP");
    if (bytes.size() < PROXY_V2_FIXED_LEN) return need;

    const std::size_t body = get_be16(&bytes[14]);
    if (body > PROXY_V2_MAX_BODY) return invalid("PROXY header too long");
    if (proxied && family == 0x1 && body < 12)
        return invalid("PROXY header too short for IPv4 addresses");
    if (proxied && family == 0x2 && body < 36)
        return invalid("PROXY header too short for IPv6 addresses");
    const std::size_t total = PROXY_V2_FIXED_LEN + body;
    if (bytes.size() < total) {
        need.length = total;
        return need;
    }

    ProxyHeader h;
    h.status = ProxyHeader::Status::Complete;
    h.length = total;
    if (!proxied || family == 0x0) return h;  // the connection's own endpoints stand
    const std::uint8_t* a = bytes.data() + PROXY_V2_FIXED_LEN;
    if (family == 0x1) {
        net::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), a, 4);
        h.source = {net::ip::address_v4(b), get_be16(a + 8)};
    } else {
        net::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a, 16);
        h.source = {net::ip::address_v6(b), get_be16(a + 32)};
    }
    h.has_source = true;
    return h;
}

ProxyHeaderReader::ProxyHeaderReader(net::ip::tcp::socket socket,
                                     std::chrono::milliseconds timeout, Done done)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      timeout_(timeout),
      done_(std::move(done)) {}

void ProxyHeaderReader::start() {
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->finished_) return;
        self->finish(invalid("no PROXY header in time"));
    });
    read(PROXY_V2_FIXED_LEN);
}

void ProxyHeaderReader::cancel() {
    if (!finished_) finish(invalid("relay stopping"));
}

void ProxyHeaderReader::read(std::size_t want) {
    // Never past `want`, so what follows the header stays the connection's; and whatever
    // comes is judged at once, so a few bytes that are no header end it without waiting.
    socket_.async_read_some(
        net::buffer(buf_ + have_, want - have_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (self->finished_) return;
            self->have_ += n;
            if (ec) {
                self->finish(invalid(ec == net::error::eof ? "closed before its PROXY header"
                                                           : "read error before its PROXY header"));
                return;
            }
            const ProxyHeader h = parse_proxy_header(std::span(self->buf_, self->have_));
            if (h.status == ProxyHeader::Status::NeedMore)
                self->read(h.length);
            else
                self->finish(h);
        });
}

void ProxyHeaderReader::finish(const ProxyHeader& result) {
    finished_ = true;
    timer_.cancel();
    if (result.status != ProxyHeader::Status::Complete) {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    // Moved out first: the callback may drop the last reference to this reader.
    auto done = std::move(done_);
    if (done) done(std::move(socket_), result);
}

}  // namespace vn
