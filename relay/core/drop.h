// Why the relay closed an end or refused a connection: each reason is counted on its own in the
// metrics, under the name drop_name() gives it.
#pragma once

namespace vn {

enum class Drop {
    BadFrame,
    BadJoin,
    JoinTimeout,
    IdleTimeout,
    NotReading,
    WriteFailed,
    RoleTaken,
    Replaced,
    RoomLimit,
    RoomNotListed,
    ConnectionLimit,
    PerIpLimit,
    Guessing,
    BadProxyHeader,
    BadGuestKey,
    NoGuestRoom,
    UnjoinedLimit,  // an address holds its share of connections not joined yet
    Evicted,        // closed before it joined, to make room for a newcomer
    HandshakeRate,  // TLS handshakes from one address too fast
    RoomScan,       // rooms opened that nobody else joins, past the free ones
    Count
};

// The reason's label in the metrics ("bad_frame", ...).
const char* drop_name(Drop d);

}  // namespace vn
