// Who is at the other end of a connection, as the relay names and counts it: learnt once, when
// the connection is accepted (from its PROXY header behind a balancer), and carried along
// wherever the connection goes, to another event loop or from HTTP to a guest's WebSocket.
#pragma once

#include <string>

#include "relay/net/asio.h"

namespace vn {

struct ClientIdentity {
    // Address and port for the log: "192.0.2.1:5678", "[2001:db8::1]:5678".
    std::string remote;
    // The address as the per-address limits count it: an IPv4 address, or an IPv6 host's /64.
    std::string address;
    // Whether it came over TLS (the TLS port for ends, HTTPS for listeners).
    bool tls = false;
};

// The client at `endpoint` (an IPv4 client on a dual-stack socket by its IPv4 address).
ClientIdentity identify(const net::ip::tcp::endpoint& endpoint, bool tls);

}  // namespace vn
