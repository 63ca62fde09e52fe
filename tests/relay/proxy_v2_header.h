// PROXY protocol v2 headers as a load balancer sends them, for the relay's tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "relay_test_client.h"

namespace vn::test {

inline const Bytes kProxySig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A v2 header: version/command byte, family byte, then `body` (its length is filled in).
inline Bytes proxy_header(std::uint8_t ver_cmd, std::uint8_t fam, const Bytes& body) {
    Bytes out = kProxySig;
    out.push_back(ver_cmd);
    out.push_back(fam);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// What HAProxy's send-proxy-v2 sends for a TCP/IPv4 client.
inline Bytes v4_header(const char* src, std::uint16_t sport, Bytes tlvs = {}) {
    Bytes body(12);
    ::inet_pton(AF_INET, src, body.data());
    ::inet_pton(AF_INET, "127.0.0.1", body.data() + 4);
    body[8] = static_cast<std::uint8_t>(sport >> 8);
    body[9] = static_cast<std::uint8_t>(sport);
    body[10] = 0x1C;
    body[11] = 0xE8;
    body.insert(body.end(), tlvs.begin(), tlvs.end());
    return proxy_header(0x21, 0x11, body);
}

inline Bytes v6_header(const char* src, std::uint16_t sport) {
    Bytes body(36);
    ::inet_pton(AF_INET6, src, body.data());
    ::inet_pton(AF_INET6, "::1", body.data() + 16);
    body[32] = static_cast<std::uint8_t>(sport >> 8);
    body[33] = static_cast<std::uint8_t>(sport);
    return proxy_header(0x21, 0x21, body);
}

}  // namespace vn::test
