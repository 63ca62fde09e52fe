// A guest's end over WebSocket.
#include "relay/ends/guest_end.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/byte_order.h"
#include "link/protocol.h"

namespace vn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Time a guest's page gets to answer the relay's close before the socket goes anyway.
constexpr auto kCloseLinger = std::chrono::seconds(2);

}  // namespace

// The Beast side of a guest's end. The constructor fills exactly one of the two streams, and
// with() picks it for each call. Both hold references to the base class's socket or TLS stream,
// which must stay where it is as long as this exists. The buffers are members because asynchronous
// reads and writes use them after the starting call has returned.
struct GuestEnd::Socket {
    // Over the connection's own socket, or its TLS stream.
    std::optional<websocket::stream<net::ip::tcp::socket&>> plain;
    std::optional<websocket::stream<net::ssl::stream<net::ip::tcp::socket>&>> tls;
    // A flat buffer keeps a message in one piece, so on_message() can take its bytes from a single
    // pointer.
    beast::flat_buffer in;
    std::vector<std::uint8_t> frame;  // a message with the TCP link's length prefix
    std::size_t at = 0;               // next frame of the batch being written
    std::string hello;                // "ok ROOM" while it is being sent
    bool accepted = false;
    std::optional<net::steady_timer> linger;

    // The two streams are different types, so `f` has to compile for both: callers pass generic
    // lambdas. With neither stream filled this would dereference an empty optional.
    template <class F>
    void with(F&& f) {
        if (tls)
            f(*tls);
        else
            f(*plain);
    }
};

GuestEnd::GuestEnd(EndEvents& events, const EndSettings& settings, net::ip::tcp::socket socket,
                   std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
                   std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id,
                   std::size_t loop, ClientIdentity client, std::string token,
                   std::string upgrade_head)
    : EndConnection(events, settings, std::move(socket), std::move(tls), std::move(tls_context), id,
                    loop, client, client.tls ? " (WebSocket, TLS)" : " (WebSocket)"),
      ws_(std::make_unique<Socket>()),
      token_(std::move(token)),
      upgrade_head_(std::move(upgrade_head)) {
    // The parameters have been moved from by now; the streams must bind to the base's members.
    if (tls_)
        ws_->tls.emplace(*tls_);
    else
        ws_->plain.emplace(socket_);
}

// Defined here because the header only declares Socket, and unique_ptr needs the whole type to
// delete it.
GuestEnd::~GuestEnd() = default;

// The WebSocket stream refers to this object's socket, so a move is refused: the caller gets null
// and the reason, and nothing has changed.
std::shared_ptr<EndConnection> GuestEnd::detach(net::io_context&, std::size_t, std::string& why) {
    why = "a WebSocket end does not move";
    return nullptr;
}

// Nothing to take over, as detach() never yields a moved end.
void GuestEnd::resume(std::vector<std::uint8_t>) {}

void GuestEnd::start() {
    configure_socket();
    // The join deadline covers the handshake and the key.
    start_timer();
    // The head was read before this object was made, so it is parsed from memory. put() gets all
    // of it in one call, and a head that is not complete then is refused.
    beast::http::request_parser<beast::http::empty_body> parser;
    beast::error_code ec;
    parser.eager(true);
    parser.put(net::buffer(upgrade_head_), ec);
    // The parser has its own copy of the fields; swapping frees the string's storage, which
    // clear() would keep.
    std::string().swap(upgrade_head_);
    if (ec || !parser.is_done() || !websocket::is_upgrade(parser.get())) {
        events_.on_dropped(*this, Drop::BadFrame);
        close("not a WebSocket upgrade");
        return;
    }
    ws_->with([&](auto& ws) {
        // A longer message fails the read, and read() then closes with code 1009.
        ws.read_message_max(MAX_PACKET);
        ws.auto_fragment(false);
        ws.async_accept(
            parser.release(),
            [self = std::static_pointer_cast<GuestEnd>(shared_from_this())](beast::error_code e) {
                // The end may have been closed while the handshake was under way; this handler
                // kept the object alive but must not start reading.
                if (self->closed_ || self->closing_) return;
                if (e) {
                    self->events_.on_dropped(*self, Drop::BadFrame);
                    self->close("WebSocket handshake failed: " + e.message());
                    return;
                }
                // From here on close_transport() may try a closing handshake.
                self->ws_->accepted = true;
                self->read();
            });
    });
}

// One message per call: on_message() starts the next read, so two reads never overlap on the
// buffer.
void GuestEnd::read() {
    ws_->with([&](auto& ws) {
        ws.async_read(ws_->in, [self = std::static_pointer_cast<GuestEnd>(shared_from_this())](
                                   beast::error_code ec, std::size_t n) {
            if (self->closed_ || self->closing_) return;
            if (ec) {
                // These errors mean that the client went away, with or without a proper goodbye,
                // and are not counted as a bad frame.
                const bool left = ec == websocket::error::closed || ec == net::error::eof ||
                                  ec == net::error::connection_reset ||
                                  ec == net::ssl::error::stream_truncated;
                if (left) {
                    self->close("connection closed by the client", true);
                } else {
                    self->events_.on_dropped(*self, Drop::BadFrame);
                    // Set before close(), since close_transport() sends whatever code is stored by
                    // then.
                    self->close_code_ = 1009;  // too big, or broken framing: 1002 is as apt
                    self->close("read failed: " + ec.message());
                }
                return;
            }
            self->on_message(n);
        });
    });
}

void GuestEnd::on_message(std::size_t n) {
    heard();
    const auto data = ws_->in.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    bool text = false;
    ws_->with([&](auto& ws) { text = ws.got_text(); });
    // Room 0 stands for "no key accepted yet", so while it stays 0 the next message is taken as a
    // key as well. A binary first message is passed on as an empty key.
    if (room_ == 0) {
        // The first message is the key, as text; it is compared and forgotten, never logged.
        const std::string key =
            text ? std::string(reinterpret_cast<const char*>(bytes), n) : std::string();
        // Only now may the bytes go: `key` is a copy, while `bytes` points into the buffer.
        ws_->in.consume(n);
        events_.on_guest_key(*this, key);
    } else if (text || n == 0) {
        ws_->in.consume(n);
        events_.on_dropped(*this, Drop::BadFrame);
        close_code_ = 1003;
        close(text ? "text message after the key" : "empty message");
        return;
    } else {
        // Rebuilds the TCP link's framing, so that on_packet() gets the same layout from either
        // kind of end: a 300-byte message becomes HDR_LEN + 300 bytes. The vector is reused, so a
        // view of it lasts only until the next message.
        ws_->frame.resize(HDR_LEN + n);
        const auto prefix = length_prefix(static_cast<std::uint32_t>(n));
        std::copy(prefix.begin(), prefix.end(), ws_->frame.begin());
        std::copy(bytes, bytes + n, ws_->frame.begin() + HDR_LEN);
        ws_->in.consume(n);
        events_.on_packet(*this, ws_->frame);
        events_.on_frames_handled(*this);
    }
    // The event handlers above may have closed the end.
    if (!closed_ && !closing_) read();
}

// `room_key` must not be 0, or on_message() would go on reading keys.
void GuestEnd::admitted(std::uint64_t room_key, const std::string& room) {
    room_ = room_key;
    ws_->hello = "ok " + room;
    // Nothing else goes out while the hello does.
    queue_.write_started();
    ws_->with([&](auto& ws) {
        ws.text(true);
        ws.async_write(net::buffer(ws_->hello),
                       [self = std::static_pointer_cast<GuestEnd>(shared_from_this())](
                           beast::error_code ec, std::size_t) {
                           // Back to binary before on_write(), which may start the next batch; its
                           // packets would otherwise go out as text.
                           self->ws_->with([](auto& w) { w.binary(true); });
                           self->on_write(ec);
                       });
    });
}

bool GuestEnd::write_now() {
    // A WebSocket message cannot be half written by a non-blocking call.
    write_async();
    // Not sent yet: the result comes later through on_write().
    return false;
}

void GuestEnd::start_write() {
    write_next();
}

// Sends one frame per call and is called again by its own write handler. With packets of 100 and
// 40 bytes, `at` goes from 0 to HDR_LEN + 100, then to 2 * HDR_LEN + 140, the batch's end, where
// it is reset and on_write() is called once for the whole batch. The batch must not change until
// then, as the writes point into it.
void GuestEnd::write_next() {
    // The batch holds whole frames of the TCP link: each goes as one message, unprefixed.
    const auto batch = queue_.batch();
    if (ws_->at >= batch.size()) {
        ws_->at = 0;
        on_write({});
        return;
    }
    const std::size_t len = get_be32(batch.data() + ws_->at);
    const auto* packet = batch.data() + ws_->at + HDR_LEN;
    ws_->at += HDR_LEN + len;
    ws_->with([&](auto& ws) {
        ws.async_write(net::buffer(packet, len),
                       [self = std::static_pointer_cast<GuestEnd>(shared_from_this())](
                           beast::error_code ec, std::size_t) {
                           if (ec) {
                               self->ws_->at = 0;
                               self->on_write(ec);
                               return;
                           }
                           // The rest of the batch is given up without on_write().
                           if (self->closed_) {
                               self->queue_.written();
                               return;
                           }
                           self->write_next();
                       });
    });
}

// Either cuts the socket at once or starts a closing handshake with a time limit. In the second
// case two handlers race, the handshake's and the timer's; each holds a reference to the end, so
// it outlives both.
void GuestEnd::close_transport() {
    auto drop_socket = [this] {
        boost::system::error_code ec;
        auto& sock = socket();
        sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    };
    bool open = false;
    ws_->with([&](auto& ws) { open = ws.is_open(); });
    // Before the handshake, after the page's own close, or while the relay stops: no closing
    // handshake to wait for.
    if (!ws_->accepted || !open || events_.stopping(*this)) {
        drop_socket();
        return;
    }
    ws_->linger.emplace(timer_.get_executor());
    ws_->linger->expires_after(kCloseLinger);
    ws_->linger->async_wait([self = std::static_pointer_cast<GuestEnd>(shared_from_this())](
                                const boost::system::error_code& ec) {
        // Cancelled: the handshake finished first.
        if (ec) return;
        boost::system::error_code ignored;
        // Closing the socket also ends an async_close() still waiting for the page.
        self->socket().close(ignored);
    });
    ws_->with([&](auto& ws) {
        ws.async_close(
            websocket::close_reason(close_code_),
            [self = std::static_pointer_cast<GuestEnd>(shared_from_this())](beast::error_code) {
                boost::system::error_code ignored;
                self->socket().close(ignored);
                // Without this the timer would hold the end for the rest of the two seconds.
                if (self->ws_->linger) self->ws_->linger->cancel();
            });
    });
}

}  // namespace vn
