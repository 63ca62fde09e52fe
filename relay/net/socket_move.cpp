#include "relay/net/socket_move.h"

#include <unistd.h>

namespace vn {

namespace {

// Boost.Asio 1.74's TLS stream cannot adopt a session it did not create (later versions take
// one in a constructor). The session pointer inside it is reached the one way C++ leaves open:
// an explicit instantiation may name private members.
template <class Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type reach(Tag) { return Member; }
};
struct CoreOf {
    using type = net::ssl::detail::stream_core TlsStream::*;
    friend type reach(CoreOf);
};
struct SessionOf {
    using type = SSL* net::ssl::detail::engine::*;
    friend type reach(SessionOf);
};
template struct Reach<CoreOf, &TlsStream::core_>;
template struct Reach<SessionOf, &net::ssl::detail::engine::ssl_>;

}  // namespace

std::unique_ptr<TlsStream> make_tls_stream(net::ip::tcp::socket socket, net::ssl::context& ctx,
                                           SSL* ssl) {
    auto stream = std::make_unique<TlsStream>(std::move(socket), ctx);
    if (!ssl) return stream;
    // The stream's own new session gives its memory pipe to the one that came along, as the
    // adopting constructor of later versions does, and goes.
    SSL*& held = ((*stream).*reach(CoreOf{})).engine_.*reach(SessionOf{});
    SSL* fresh = held;
    BIO* pipe = SSL_get_rbio(fresh);
    BIO_up_ref(pipe);
    SSL_set_bio(ssl, pipe, pipe);
    held = ssl;
    SSL_free(fresh);
    return stream;
}

std::optional<MovedSocket> move_socket(net::ip::tcp::socket& socket, TlsStream* tls,
                                       net::io_context& io, std::string& why) {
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
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (ec || fd < 0) {
        if (ssl) SSL_free(ssl);
        why = "socket release failed: " + ec.message();
        return std::nullopt;
    }
    net::ip::tcp::socket moved(io);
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
