// An end over TCP or TLS: framing, writes, and the move to its room's loop.
#include "relay/ends/stream_end.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>

#include "relay/net/socket_move.h"

namespace vn {

// The base gets no TLS stream, only the context, because the stream is made here from the socket
// the base has just stored. After that `socket_` is moved from, so code that serves both kinds of
// end must use socket().
StreamEnd::StreamEnd(EndEvents& events, const EndSettings& settings, net::ip::tcp::socket socket,
                     std::uint64_t id, std::size_t loop, ClientIdentity client,
                     std::shared_ptr<net::ssl::context> tls, SSL* ssl)
    : EndConnection(events, settings, std::move(socket), nullptr, tls, id, loop, std::move(client),
                    tls ? " (TLS)" : "") {
    if (tls_context_) tls_ = make_tls_stream(std::move(socket_), *tls_context_, ssl);
}

// Makes a new end on loop `io` that takes over the socket and any TLS session, leaving this one
// closed. Bytes already read are not part of it: they travel through on_move() and are given to
// the new end's resume().
std::shared_ptr<EndConnection> StreamEnd::detach(net::io_context& io, std::size_t loop,
                                                 std::string& why) {
    if (closed_) {
        why = "already closed";
        return nullptr;
    }
    auto m = move_socket(socket(), tls_.get(), io, why);
    if (!m) return nullptr;
    // Set directly, not through close(), since the connection lives on in `moved`; handlers still
    // pending here see it and return.
    closed_ = true;
    timer_.cancel();
    tls_.reset();
    auto moved = std::make_shared<StreamEnd>(events_, settings_, std::move(m->socket), id_, loop,
                                             client_, tls_context_, m->ssl);
    // The original times go along, so changing loops does not give a client a fresh join or idle
    // time-out.
    moved->quiet_log_ = quiet_log_;
    moved->warned_unknown_ = warned_unknown_;
    moved->connected_at_ = connected_at_;
    moved->last_heard_ = last_heard_;
    return moved;
}

void StreamEnd::resume(std::vector<std::uint8_t> unread) {
    configure_socket();
    // The earlier of two absolute deadlines: connected at 0 s and last heard at 4 s, the default
    // settings give 10 s and 34 s, so the timer is set for 10 s.
    arm_timer(
        std::min(connected_at_ + settings_.join_timeout, last_heard_ + settings_.idle_timeout));
    // The frame reader's buffer holds every byte the old one held: it had the same size.
    std::size_t at = 0;
    // Replays the bytes as if they had just arrived, in pieces that fit the frame reader: with
    // 4096 bytes free, 6000 go in as 4096 and then 1904. No read is started until all are in,
    // which keeps them in order.
    while (at < unread.size()) {
        auto space = in_.space();
        const std::size_t n = std::min(space.size(), unread.size() - at);
        std::memcpy(space.data(), unread.data() + at, n);
        at += n;
        take_bytes(n);
        // A replayed frame may have ended reading; starting another read would undo that.
        if (!reading()) return;
    }
    start_read();
}

void StreamEnd::start() {
    configure_socket();
    // The join deadline covers the handshake too: a client that never finishes it is closed.
    start_timer();
    if (!tls_) {
        start_read();
        return;
    }
    tls_->async_handshake(net::ssl::stream_base::server,
                          [self = std::static_pointer_cast<StreamEnd>(shared_from_this())](
                              const boost::system::error_code& ec) {
                              // The deadline may have closed the end during the handshake.
                              if (self->closed_) return;
                              if (ec) {
                                  self->events_.on_dropped(*self, Drop::BadFrame);
                                  self->close("TLS handshake failed: " + ec.message());
                                  return;
                              }
                              self->start_read();
                          });
}

// Reads straight into the frame reader's free space, which must be left alone until on_read()
// commits the bytes. One read is pending at a time.
void StreamEnd::start_read() {
    const auto space = in_.space();
    auto handler = [self = std::static_pointer_cast<StreamEnd>(shared_from_this())](
                       const boost::system::error_code& ec, std::size_t n) {
        self->on_read(ec, n);
    };
    if (tls_)
        tls_->async_read_some(net::buffer(space.data(), space.size()), std::move(handler));
    else
        socket_.async_read_some(net::buffer(space.data(), space.size()), std::move(handler));
}

void StreamEnd::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (closed_ || closing_) return;
    if (ec) {
        // The client leaving is told apart from a real failure by the second argument of close().
        if (ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::ssl::error::stream_truncated)
            close("connection closed by the client", true);
        else
            close("read failed: " + ec.message());
        return;
    }
    heard();
    take_bytes(n);
    if (reading()) start_read();
}

// Cuts the new bytes into frames and handles them in order; the callback returns false to stop
// early. If a packet starts a move, that frame is kept and comes first in `unread`, followed by
// what lies behind it: with A, B and half of C read and B starting the move, B and the half of C
// go along. The new end then passes B to on_packet() again.
void StreamEnd::take_bytes(std::size_t n) {
    std::vector<std::uint8_t> unread;
    const auto result = in_.commit(n, [&](std::span<const std::uint8_t> frame) {
        events_.on_packet(*this, frame);
        if (moving_to() != kStay) {
            unread.assign(frame.begin(), frame.end());
            return false;
        }
        return !closed_ && !closing_;
    });
    if (result == FrameReader::Result::BadLength && !closing_) {
        events_.on_dropped(*this, Drop::BadFrame);
        close("bad frame length " + std::to_string(in_.bad_prefix()));
    }
    // Called once for the whole read, not per frame.
    events_.on_frames_handled(*this);
    if (moving_to() != kStay && !closed_) {
        const auto rest = in_.pending();
        unread.insert(unread.end(), rest.begin(), rest.end());
        move_bytes_ = std::move(unread);
        continue_move();
    }
}

// Gathers all input that has left the kernel but has not been handled, then calls on_move(). Plain
// TCP goes straight there. With TLS it may take several rounds, each waiting for more of an
// unfinished record.
void StreamEnd::continue_move() {
    if (tls_) {
        // What the TLS layer holds goes with the connection as plaintext: whole records are
        // decrypted now; the rest of a record only half arrived is read before the move.
        SSL* ssl = tls_->native_handle();
        std::uint8_t buf[4096];
        for (;;) {
            // Called on the session itself, this reads only from the memory buffer between OpenSSL
            // and the stream, so it ends when no whole record is left there instead of waiting for
            // the network.
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                // OpenSSL's error queue belongs to the thread; an entry left behind could be taken
                // for another connection's failure.
                ERR_clear_error();
                break;
            }
            move_bytes_.insert(move_bytes_.end(), buf, buf + n);
        }
        // A record that made the session answer (a key update) would leave its answer behind.
        if (BIO_wpending(SSL_get_wbio(ssl)) > 0) {
            close("could not move to its room's event loop: TLS output pending");
            return;
        }
        // Checked in every round, as a client that keeps sending could otherwise make the rounds
        // and the buffer grow without end.
        if (move_bytes_.size() > FrameReader::MAX_FRAME + FrameReader::INITIAL) {
            close("sent too much before its room's loop took it");
            return;
        }
        // Undecrypted bytes remain, so a record is still incomplete.
        if (BIO_pending(SSL_get_rbio(ssl)) > 0) {
            // The rest of that record comes through the stream as usual.
            auto space = in_.space();
            tls_->async_read_some(
                net::buffer(space.data(), space.size()),
                [self = std::static_pointer_cast<StreamEnd>(shared_from_this())](
                    const boost::system::error_code& ec, std::size_t n) {
                    if (self->closed_) return;
                    if (ec) {
                        self->close(ec == net::error::eof ? "connection closed by the client"
                                                          : "read failed: " + ec.message(),
                                    ec == net::error::eof);
                        return;
                    }
                    self->heard();
                    // The reader's free space is only borrowed here: nothing is committed, so it
                    // is the same memory the read filled.
                    const auto got = self->in_.space().first(n);
                    self->move_bytes_.insert(self->move_bytes_.end(), got.begin(), got.end());
                    // The read may have brought further records, so all the checks run again.
                    self->continue_move();
                });
            return;
        }
    }
    events_.on_move(*this, std::move(move_bytes_));
}

// Returns true only when the whole batch has gone; after false, either the rest is being sent or
// the end has been closed.
bool StreamEnd::write_now() {
    // A TLS record cannot be half written by a non-blocking call: its sends are asynchronous.
    if (tls_) {
        write_async();
        return false;
    }
    boost::system::error_code ec;
    std::size_t n =
        socket_.write_some(net::buffer(queue_.batch().data(), queue_.batch().size()), ec);
    // A full send buffer is no error: it counts as zero bytes sent, and the asynchronous write
    // takes over.
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
        n = 0;
    }
    if (ec) {
        events_.on_dropped(*this, Drop::WriteFailed);
        close("write failed: " + ec.message());
        return false;
    }
    // Worked out before sent(), which takes those bytes off the batch. With 600 of 1000 bytes
    // written this is false, and write_async() is left with 400.
    const bool whole = n >= queue_.batch().size();
    queue_.sent(n);
    if (whole) return true;
    // The unsent rest goes out asynchronously; its counts stay until it has gone.
    write_async();
    return false;
}

// net::async_write() repeats until everything is sent or an error occurs, so on_write() runs once
// per batch. The batch's memory must stay in place until then.
void StreamEnd::start_write() {
    auto handler = [self = std::static_pointer_cast<StreamEnd>(shared_from_this())](
                       const boost::system::error_code& ec, std::size_t) { self->on_write(ec); };
    if (tls_)
        net::async_write(*tls_, net::buffer(queue_.batch().data(), queue_.batch().size()),
                         std::move(handler));
    else
        net::async_write(socket_, net::buffer(queue_.batch().data(), queue_.batch().size()),
                         std::move(handler));
}

// Errors are ignored, as the client may already be gone. Closing the socket also ends pending
// reads and writes, whose handlers still run.
void StreamEnd::close_transport() {
    boost::system::error_code ec;
    auto& sock = socket();
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

}  // namespace vn
