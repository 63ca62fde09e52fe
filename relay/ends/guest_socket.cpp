// A guest's end over WebSocket: the browser's page speaks the link's packets, one per binary
// message, after its key. Beast does the framing; the queue, the time-outs and the room logic
// are the TCP end's own.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>

#include "link/byte_order.h"

#include "relay/ends/end_connection.h"
#include "relay/server/relay_server.h"

namespace vn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Time a guest's page gets to answer the relay's close before the socket goes anyway.
constexpr auto kCloseLinger = std::chrono::seconds(2);

}  // namespace

// Holds what a RelayConnection needs when its peer is a browser page: one WebSocket stream, over
// the plain socket or over TLS, and the buffers its reads and writes use between calls. The stream
// only refers to the connection's socket, so that socket may not be moved or destroyed first.
struct RelayConnection::GuestSocket {
    // Over the connection's own socket, or its TLS stream.
    std::optional<websocket::stream<net::ip::tcp::socket&>> plain;
    std::optional<websocket::stream<net::ssl::stream<net::ip::tcp::socket>&>> tls;
    // Contiguous storage: guest_message() reads a whole message through one pointer.
    beast::flat_buffer in;
    std::vector<std::uint8_t> frame;  // a message with the TCP link's length prefix
    std::size_t at = 0;               // next frame of the batch being written
    // A member, as the asynchronous write needs the text to live until its handler runs.
    std::string hello;                // "ok ROOM" while it is being sent
    bool accepted = false;
    std::optional<net::steady_timer> linger;

    // Calls `f` with whichever stream the constructor made. `f` is compiled for both types, which
    // is why the callers use `auto&` parameters.
    template <class F>
    void with(F&& f) {
        if (tls)
            f(*tls);
        else
            f(*plain);
    }
};

// The guest form of the constructor. The timer takes its executor from the TLS stream when there
// is one, else from the socket; this relies on `tls_` and `socket_` being declared, and so
// initialised, before `timer_`.
RelayConnection::RelayConnection(RelayServer& server, net::ip::tcp::socket socket,
                                 std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
                                 std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id,
                                 std::string address, std::string remote)
    : server_(server),
      socket_(std::move(socket)),
      tls_context_(std::move(tls_context)),
      tls_(std::move(tls)),
      timer_(tls_ ? tls_->get_executor() : socket_.get_executor()),
      id_(id),
      remote_(std::move(remote)),
      address_(std::move(address)),
      ws_(new GuestSocket) {
    // Binds to the members, not to the parameters, which are empty after the moves above.
    if (tls_)
        ws_->tls.emplace(*tls_);
    else
        ws_->plain.emplace(socket_);
}

RelayConnection::~RelayConnection() = default;

// Deleting needs the complete type, which exists only here; code that knows just the declaration
// can still release the socket through this operator.
void RelayConnection::GuestSocketDelete::operator()(GuestSocket* ws) const {
    delete ws;
}

// Takes over a connection whose HTTP head has already been read: the head is parsed again from
// memory and given to the handshake, after which guest_read() runs the loop.
void RelayConnection::start_guest(const std::string& upgrade_head) {
    configure_socket();
    const auto& cfg = server_.config_;
    // Both clocks start together, so the nearer deadline is simply the smaller time-out: with 10 s
    // to join and 30 s idle, the timer is set for 10 s.
    connected_at_ = last_heard_ = Clock::now();
    // The join deadline covers the handshake and the key.
    arm_timer(connected_at_ + std::min(cfg.join_timeout, cfg.idle_timeout));
    beast::http::request_parser<beast::http::empty_body> parser;
    beast::error_code ec;
    parser.eager(true);
    parser.put(net::buffer(upgrade_head), ec);
    // Three ways to fail: malformed, not complete, or a valid request that does not ask for a
    // WebSocket.
    if (ec || !parser.is_done() || !websocket::is_upgrade(parser.get())) {
        server_.count_drop(loop, RelayServer::Drop::BadFrame);
        close("not a WebSocket upgrade");
        return;
    }
    ws_->with([&](auto& ws) {
        // Bounds what one message can make the buffer hold; going over it ends the read with an
        // error.
        ws.read_message_max(MAX_PACKET);
        ws.auto_fragment(false);
        ws.async_accept(parser.release(), [self = shared_from_this()](beast::error_code e) {
            // A close during the handshake has already dealt with the connection.
            if (self->closed_ || self->closing_) return;
            if (e) {
                self->server_.count_drop(self->loop, RelayServer::Drop::BadFrame);
                self->close("WebSocket handshake failed: " + e.message());
                return;
            }
            // Lets guest_close() say goodbye with a close frame from now on.
            self->ws_->accepted = true;
            self->guest_read();
        });
    });
}

// Reads one message and hands it on. The handler's shared pointer keeps the connection alive while
// the read is pending, and the next read starts only after the message has been handled.
void RelayConnection::guest_read() {
    ws_->with([&](auto& ws) {
        ws.async_read(ws_->in, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->closed_ || self->closing_) return;
            if (ec) {
                // A close frame, an end of input, a reset and a TLS stream cut short all count as
                // the client leaving, so no drop is counted.
                const bool left = ec == websocket::error::closed || ec == net::error::eof ||
                                  ec == net::error::connection_reset ||
                                  ec == net::ssl::error::stream_truncated;
                if (left) {
                    self->close("connection closed by the client", true);
                } else {
                    self->server_.count_drop(self->loop, RelayServer::Drop::BadFrame);
                    // Has to be in place before close(), because guest_close() puts it in the
                    // close frame.
                    self->close_code = 1009;  // too big, or broken framing: 1002 is as apt
                    self->close("read failed: " + ec.message());
                }
                return;
            }
            self->guest_message(n);
        });
    });
}

void RelayConnection::guest_message(std::size_t n) {
    // Any whole message counts as a sign of life, even one refused below.
    last_heard_ = Clock::now();
    const auto data = ws_->in.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    bool text = false;
    ws_->with([&](auto& ws) { text = ws.got_text(); });
    // The room number doubles as the state: 0 means the key is still awaited. A binary message
    // here becomes an empty key, and if the server neither admits nor closes, the next message is
    // tried as a key too.
    if (guest_room == 0) {
        // The first message is the key, as text; it is compared and forgotten, never logged.
        const std::string key = text ? std::string(reinterpret_cast<const char*>(bytes), n)
                                     : std::string();
        ws_->in.consume(n);
        server_.on_guest_key(*this, key);
    } else if (text || n == 0) {
        // The lines below use only `text`, so the buffer can be emptied first.
        ws_->in.consume(n);
        server_.count_drop(loop, RelayServer::Drop::BadFrame);
        // 1003 is the WebSocket code for a kind of data the receiver does not accept.
        close_code = 1003;
        close(text ? "text message after the key" : "empty message");
        return;
    } else {
        // Puts the length prefix back in front, so the server handles guest packets in the TCP
        // link's format. The copy must come before consume(), which gives up the bytes.
        ws_->frame.resize(HDR_LEN + n);
        const auto prefix = length_prefix(static_cast<std::uint32_t>(n));
        std::copy(prefix.begin(), prefix.end(), ws_->frame.begin());
        std::copy(bytes, bytes + n, ws_->frame.begin() + HDR_LEN);
        ws_->in.consume(n);
        server_.on_packet(*this, ws_->frame);
        server_.flush_listed(loop);
    }
    // The server's calls may have closed the connection, in which case no further read is started.
    if (!closed_ && !closing_) guest_read();
}

void RelayConnection::guest_admitted(std::uint64_t room_key, const std::string& room) {
    guest_room = room_key;
    ws_->hello = "ok " + room;
    // Holds back other writes until on_write(); Beast allows one message write at a time.
    write_in_flight_ = true;
    ws_->with([&](auto& ws) {
        ws.text(true);
        ws.async_write(net::buffer(ws_->hello),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           // The hello is the only text message sent. The switch back comes before
                           // on_write(), as that may send queued packets.
                           self->ws_->with([](auto& w) { w.binary(true); });
                           self->on_write(ec);
                       });
    });
}

// Walks through `writing_` one frame per call, each write's handler starting the next. For one
// 50-byte packet, the first call sends 50 bytes and sets `at` to HDR_LEN + 50; the second finds
// the end, resets `at` and reports the batch. `writing_` must stay unchanged in between.
void RelayConnection::guest_write_next() {
    // The batch holds whole frames of the TCP link: each goes as one message, unprefixed.
    if (ws_->at >= writing_.size()) {
        ws_->at = 0;
        on_write({});
        return;
    }
    const std::size_t len = get_be32(writing_.data() + ws_->at);
    const auto* packet = writing_.data() + ws_->at + HDR_LEN;
    ws_->at += HDR_LEN + len;
    ws_->with([&](auto& ws) {
        ws.async_write(net::buffer(packet, len),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) {
                               self->ws_->at = 0;
                               self->on_write(ec);
                               return;
                           }
                           // Closed between two frames: the write is marked as over and the
                           // remaining frames are not sent.
                           if (self->closed_) {
                               self->write_in_flight_ = false;
                               return;
                           }
                           self->guest_write_next();
                       });
    });
}

// Ends the connection, politely if the page can still answer. The close frame goes out while a
// timer runs, and whichever finishes first closes the socket.
void RelayConnection::guest_close() {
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
    if (!ws_->accepted || !open || server_.loops_[loop]->stopping) {
        drop_socket();
        return;
    }
    ws_->linger.emplace(timer_.get_executor());
    ws_->linger->expires_after(kCloseLinger);
    ws_->linger->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // The timer was cancelled because the page answered in time.
        if (ec) return;
        boost::system::error_code ignored;
        self->socket().close(ignored);
    });
    ws_->with([&](auto& ws) {
        ws.async_close(websocket::close_reason(close_code),
                       [self = shared_from_this()](beast::error_code) {
                           boost::system::error_code ignored;
                           self->socket().close(ignored);
                           // Frees the timer's reference to the connection at once.
                           if (self->ws_->linger) self->ws_->linger->cancel();
                       });
    });
}

}  // namespace vn
