/*
 * Maps each drop reason to a fixed text label through one switch, with no state and no allocation.
 * The returned pointers are string literals, so they stay valid for the whole run and callers must
 * not free them.
 */
#include "relay/core/drop.h"

namespace vn {

const char* drop_name(Drop d) {
    switch (d) {
        case Drop::BadFrame:
            return "bad_frame";
        case Drop::BadJoin:
            return "bad_join";
        case Drop::JoinTimeout:
            return "join_timeout";
        case Drop::IdleTimeout:
            return "idle_timeout";
        case Drop::NotReading:
            return "not_reading";
        case Drop::WriteFailed:
            return "write_failed";
        case Drop::RoleTaken:
            return "role_taken";
        case Drop::Replaced:
            return "replaced";
        case Drop::RoomLimit:
            return "room_limit";
        case Drop::RoomNotListed:
            return "room_not_listed";
        case Drop::ConnectionLimit:
            return "connection_limit";
        case Drop::PerIpLimit:
            return "per_ip_limit";
        case Drop::Guessing:
            return "guessing";
        case Drop::BadProxyHeader:
            return "bad_proxy_header";
        case Drop::BadGuestKey:
            return "bad_guest_key";
        case Drop::UnjoinedLimit:
            return "unjoined_limit";
        case Drop::Evicted:
            return "evicted";
        case Drop::HandshakeRate:
            return "handshake_rate";
        case Drop::RoomScan:
            return "room_scan";
        case Drop::NoGuestRoom:
            return "no_guest_room";
        // Count lands here, as does a value outside the enum, so the result is never null. A new
        // reason without its own case would also be reported as "other", and because of this
        // default a compiler's usual missing-case warning stays silent.
        default:
            return "other";
    }
}

}  // namespace vn
