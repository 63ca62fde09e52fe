// Moving a connection to another event loop: its descriptor is released from one io_context
// and assigned to a socket of the other, and a TLS session goes along with it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "relay/net/asio.h"

namespace vn {

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

struct MovedSocket {
    net::ip::tcp::socket socket;
    SSL* ssl = nullptr;  // one reference of the session for the new stream; null without TLS
};

// Releases `socket` (the one under `tls` when there is one) into a socket on `io`. Fails,
// leaving the connection as it was or with its socket gone, and says why, when TLS input is
// still held in the session (it would be lost on the way) or the descriptor cannot move.
std::optional<MovedSocket> move_socket(net::ip::tcp::socket& socket, TlsStream* tls,
                                       net::io_context& io, std::string& why);

// A TLS stream over `socket`: a new session of `ctx`, or, with `ssl`, the session a moved
// connection brought along (its reference is taken over).
std::unique_ptr<TlsStream> make_tls_stream(net::ip::tcp::socket socket, net::ssl::context& ctx,
                                           SSL* ssl = nullptr);

}  // namespace vn
