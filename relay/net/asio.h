// The relay's sockets, timers and TLS streams: Boost.Asio, under a name of its own so that it
// never meets the standalone asio the rest of the program uses.
#pragma once

// 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace vn {
namespace net = boost::asio;
}  // namespace vn
