// How a client is named in the log and counted by the limits, from the address it came from.
#include <gtest/gtest.h>

#include "relay/net/client_identity.h"

namespace vn {
namespace {

TEST(ClientIdentity, NamesAndCountsEachKindOfAddress) {
    struct Case {
        const char* address;
        unsigned short port;
        const char* remote;
        const char* counted;
    };
    const Case cases[] = {
        {"192.0.2.7", 5000, "192.0.2.7:5000", "192.0.2.7"},
        // An IPv4 client on a dual-stack socket is the same client as over IPv4.
        {"::ffff:192.0.2.7", 5001, "192.0.2.7:5001", "192.0.2.7"},
        // One IPv6 host holds a whole /64: every address in it counts as one.
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 443, "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443",
         "2001:db8:1:2::/64"},
        {"::1", 7400, "[::1]:7400", "::/64"},
    };
    for (const auto& c : cases) {
        for (bool tls : {false, true}) {
            const auto id =
                identify(net::ip::tcp::endpoint(net::ip::make_address(c.address), c.port), tls);
            EXPECT_EQ(id.remote, c.remote) << c.address;
            EXPECT_EQ(id.address, c.counted) << c.address;
            EXPECT_EQ(id.tls, tls) << c.address;
        }
    }
}

}  // namespace
}  // namespace vn
