// An end over TCP, or TLS over TCP: length-prefixed frames read from the stream, sent with a
// non-blocking write where it can (plain TCP) and asynchronously otherwise. It alone can move
// to another event loop, with its TLS session.
#pragma once

#include <openssl/ssl.h>

#include "relay/core/frame_reader.h"
#include "relay/ends/end_connection.h"

namespace vn {

class StreamEnd final : public EndConnection {
  public:
    // A non-null `tls` makes this an end over TLS (with `ssl`, the session a moved connection
    // brought along).
    StreamEnd(EndEvents& events, const EndSettings& settings, net::ip::tcp::socket socket,
              std::uint64_t id, std::size_t loop, ClientIdentity client,
              std::shared_ptr<net::ssl::context> tls = nullptr, SSL* ssl = nullptr);

    void start() override;
    std::shared_ptr<EndConnection> detach(net::io_context& io, std::size_t loop,
                                          std::string& why) override;
    void resume(std::vector<std::uint8_t> unread) override;

  private:
    bool write_now() override;
    void start_write() override;
    void close_transport() override;

    void start_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void take_bytes(std::size_t n);
    void continue_move();

    FrameReader in_;
    std::vector<std::uint8_t> move_bytes_;  // read and not handled, on the way to another loop
};

}  // namespace vn
