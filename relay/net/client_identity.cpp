#include "relay/net/client_identity.h"

#include <algorithm>

namespace vn {

ClientIdentity identify(const net::ip::tcp::endpoint& endpoint, bool tls) {
    ClientIdentity id;
    id.tls = tls;
    auto addr = endpoint.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    const std::string text = addr.to_string();
    const std::string port = std::to_string(endpoint.port());
    id.remote = addr.is_v6() ? "[" + text + "]:" + port : text + ":" + port;
    if (!addr.is_v6()) {
        id.address = text;
        return id;
    }
    // One IPv6 host usually holds a whole /64: count it as one address.
    auto bytes = addr.to_v6().to_bytes();
    // Zeroes the last 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 is counted as 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    id.address = net::ip::address_v6(bytes).to_string() + "/64";
    return id;
}

}  // namespace vn
