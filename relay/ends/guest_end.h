// A guest's end over WebSocket: the browser's page speaks the link's packets, one per binary
// message, after its key. Beast does the framing; the queue, the time-outs and the room logic
// are every end's own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relay/ends/end_connection.h"

namespace vn {

class GuestEnd final : public EndConnection {
  public:
    // On a connection whose HTTP head asked for the upgrade: `tls` is the HTTPS stream it came
    // over (null over plain HTTP), already past its handshake. `token` is the listen token its
    // link's URL holds; `upgrade_head` the head as it came, answered by the handshake.
    GuestEnd(EndEvents& events, const EndSettings& settings, net::ip::tcp::socket socket,
             std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
             std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id, std::size_t loop,
             ClientIdentity client, std::string token, std::string upgrade_head);
    ~GuestEnd() override;

    // The WebSocket handshake, then the key.
    void start() override;
    std::shared_ptr<EndConnection> detach(net::io_context& io, std::size_t loop,
                                          std::string& why) override;
    void resume(std::vector<std::uint8_t> unread) override;
    GuestEnd* as_guest() override { return this; }

    // The key opened the room `room_key` (its code without trailing spaces in `room`): tells
    // the guest, after which its messages are packets.
    void admitted(std::uint64_t room_key, const std::string& room);
    const std::string& token() const { return token_; }
    // The room its key opened, 0 until then.
    std::uint64_t room() const { return room_; }

  private:
    struct Socket;

    bool write_now() override;
    void start_write() override;
    void close_transport() override;

    void read();
    void on_message(std::size_t n);
    void write_next();

    std::unique_ptr<Socket> ws_;
    const std::string token_;
    std::string upgrade_head_;
    std::uint64_t room_ = 0;
};

}  // namespace vn
