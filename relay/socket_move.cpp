#include "relay/socket_move.h"

#include <unistd.h>

namespace vn {

std::optional<MovedSocket> move_socket(asio::ip::tcp::socket& socket,
                                       asio::ssl::stream<asio::ip::tcp::socket>* tls,
                                       asio::io_context& io, std::string& why) {
    SSL* ssl = nullptr;
    if (tls) {
        ssl = tls->native_handle();
        // Records already taken in but not yet decrypted, or decrypted and not yet read, live
        // in this stream alone: they would be lost on the way.
        if (BIO_pending(SSL_get_rbio(ssl)) > 0 || SSL_pending(ssl) > 0) {
            why = "TLS input pending";
            return std::nullopt;
        }
        SSL_up_ref(ssl);  // the old stream frees its own reference
    }
    asio::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (ec || fd < 0) {
        if (ssl) SSL_free(ssl);
        why = "socket release failed: " + ec.message();
        return std::nullopt;
    }
    asio::ip::tcp::socket moved(io);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        if (ssl) SSL_free(ssl);
        why = "socket assign failed: " + ec.message();
        return std::nullopt;
    }
    return MovedSocket{std::move(moved), ssl};
}

}  // namespace vn
