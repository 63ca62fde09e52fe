// One listening socket: hands every accepted socket on, and after a failed accept (out of
// descriptors, typically) says so and waits a moment rather than spin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "relay/net/asio.h"

namespace vn {

class Acceptor {
  public:
    using OnAccept = std::function<void(net::ip::tcp::socket)>;
    // A line for the log.
    using OnError = std::function<void(const std::string& line)>;

    // `name` starts its log lines ("" for ends over TCP, "TLS ", "HTTP ", "HTTPS ").
    Acceptor(net::io_context& io, std::string name);

    // Binds and listens; returns the port. Throws std::system_error.
    std::uint16_t open(const net::ip::tcp::endpoint& endpoint);
    // Accepts until close(), on the io_context's thread.
    void start(OnAccept on_accept, OnError on_error);
    // Stops accepting: no handler runs after this.
    void close();

  private:
    void accept_next();

    const std::string name_;
    net::ip::tcp::acceptor acceptor_;
    net::steady_timer retry_;
    OnAccept on_accept_;
    OnError on_error_;
    bool closed_ = true;
};

}  // namespace vn
