// Moving a connection to another event loop: its descriptor is released from one io_context
// and assigned to a socket of the other, and a TLS session goes along with it.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <optional>
#include <string>

namespace vn {

struct MovedSocket {
    asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;  // one reference of the session for the new stream; null without TLS
};

// Releases `socket` (the one under `tls` when there is one) into a socket on `io`. Fails,
// leaving the connection as it was or with its socket gone, and says why, when TLS input is
// still held in the session (it would be lost on the way) or the descriptor cannot move.
std::optional<MovedSocket> move_socket(asio::ip::tcp::socket& socket,
                                       asio::ssl::stream<asio::ip::tcp::socket>* tls,
                                       asio::io_context& io, std::string& why);

}  // namespace vn
