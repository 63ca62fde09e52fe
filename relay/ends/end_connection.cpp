// One client connection of the relay: framing, bounded outgoing queue and time-outs.
#include "relay/ends/end_connection.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "relay/server/relay_server.h"
#include "relay/net/socket_move.h"

namespace vn {

namespace {

constexpr std::size_t kMaxFrame = FrameReader::MAX_FRAME;
// Outgoing buffers above this size are released once they are empty.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// Bytes put on the wire in one write: a CUE or CHAT queued meanwhile waits behind no more AUDIO.
constexpr std::size_t kBatch = 16 * 1024;
constexpr std::uint32_t kAudioFlag = 0x80000000u;

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Grows `buf` to hold `extra` more bytes by doubling, but never past `limit`, so that its size
// is bounded by the queue limits and not by the growth policy.
void reserve_for(std::vector<std::uint8_t>& buf, std::size_t extra, std::size_t limit) {
    const std::size_t needed = buf.size() + extra;
    if (needed > buf.capacity())
        buf.reserve(std::max(needed, std::min(limit, 2 * buf.capacity())));
}

}  // namespace

RelayConnection::RelayConnection(RelayServer& server, net::ip::tcp::socket socket,
                                 std::uint64_t id, std::string address, std::string remote,
                                 std::shared_ptr<net::ssl::context> tls, SSL* ssl)
    : server_(server),
      socket_(std::move(socket)),
      tls_context_(std::move(tls)),
      timer_(socket_.get_executor()),
      id_(id),
      remote_(std::move(remote)),
      address_(std::move(address)) {
    if (tls_context_) {
        tls_ = make_tls_stream(std::move(socket_), *tls_context_, ssl);
        remote_ += " (TLS)";
    }
}

void RelayConnection::configure_socket() {
    const auto& cfg = server_.config_;
    boost::system::error_code ec;
    auto& sock = socket();
    sock.set_option(net::ip::tcp::no_delay(true), ec);
    if (cfg.send_buffer > 0)
        sock.set_option(net::socket_base::send_buffer_size(static_cast<int>(cfg.send_buffer)), ec);
    // Sends happen right from the reader of the other end; they must never block it.
    sock.non_blocking(true, ec);
}

std::shared_ptr<RelayConnection> RelayConnection::detach(net::io_context& io, std::string& why) {
    if (closed_) {
        why = "already closed";
        return nullptr;
    }
    if (ws_) {
        why = "a WebSocket end does not move";
        return nullptr;
    }
    auto m = move_socket(socket(), tls_.get(), io, why);
    if (!m) return nullptr;
    closed_ = true;
    timer_.cancel();
    tls_.reset();
    std::string remote = remote_;
    if (tls_context_) remote.resize(remote.size() - std::string_view(" (TLS)").size());
    auto moved = std::make_shared<RelayConnection>(server_, std::move(m->socket), id_,
                                                   address_, std::move(remote), tls_context_, m->ssl);
    moved->quiet_log = quiet_log;
    moved->warned_unknown = warned_unknown;
    moved->connected_at_ = connected_at_;
    moved->last_heard_ = last_heard_;
    return moved;
}

void RelayConnection::resume(std::vector<std::uint8_t> unread) {
    configure_socket();
    const auto& cfg = server_.config_;
    arm_timer(std::min(connected_at_ + cfg.join_timeout, last_heard_ + cfg.idle_timeout));
    // The frame reader's buffer holds every byte the old one held: it had the same size.
    std::size_t at = 0;
    while (at < unread.size()) {
        auto space = in_.space();
        const std::size_t n = std::min(space.size(), unread.size() - at);
        std::memcpy(space.data(), unread.data() + at, n);
        at += n;
        take_bytes(n);
        if (closed_ || closing_ || moving_to != kStay) return;
    }
    start_read();
}

void RelayConnection::start() {
    configure_socket();
    const auto& cfg = server_.config_;

    connected_at_ = last_heard_ = Clock::now();
    // The join deadline covers the handshake too: a client that never finishes it is closed.
    arm_timer(connected_at_ + std::min(cfg.join_timeout, cfg.idle_timeout));
    if (!tls_) {
        start_read();
        return;
    }
    tls_->async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (self->closed_) return;
                              if (ec) {
                                  self->server_.count_drop(self->loop, RelayServer::Drop::BadFrame);
                                  self->close("TLS handshake failed: " + ec.message());
                                  return;
                              }
                              self->start_read();
                          });
}

void RelayConnection::start_read() {
    const auto space = in_.space();
    auto handler = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_read(ec, n);
    };
    if (tls_)
        tls_->async_read_some(net::buffer(space.data(), space.size()), std::move(handler));
    else
        socket_.async_read_some(net::buffer(space.data(), space.size()), std::move(handler));
}

void RelayConnection::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (closed_ || closing_) return;
    if (ec) {
        if (ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::ssl::error::stream_truncated)
            close("connection closed by the client", true);
        else
            close("read failed: " + ec.message());
        return;
    }
    last_heard_ = Clock::now();
    take_bytes(n);
    if (!closed_ && !closing_ && moving_to == kStay) start_read();
}

void RelayConnection::take_bytes(std::size_t n) {
    std::vector<std::uint8_t> unread;
    const auto result = in_.commit(n, [&](std::span<const std::uint8_t> frame) {
        server_.on_packet(*this, frame);
        if (moving_to != kStay) {
            unread.assign(frame.begin(), frame.end());
            return false;
        }
        return !closed_ && !closing_;
    });
    if (result == FrameReader::Result::BadLength && !closing_) {
        server_.count_drop(loop, RelayServer::Drop::BadFrame);
        close("bad frame length " + std::to_string(in_.bad_prefix()));
    }
    server_.flush_listed(loop);
    if (moving_to != kStay && !closed_) {
        const auto rest = in_.pending();
        unread.insert(unread.end(), rest.begin(), rest.end());
        move_bytes_ = std::move(unread);
        continue_move();
    }
}

void RelayConnection::continue_move() {
    if (tls_) {
        // What the TLS layer holds goes with the connection as plaintext: whole records are
        // decrypted now; the rest of a record only half arrived is read before the move.
        SSL* ssl = tls_->native_handle();
        std::uint8_t buf[4096];
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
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
        if (move_bytes_.size() > kMaxFrame + FrameReader::INITIAL) {
            close("sent too much before its room's loop took it");
            return;
        }
        if (BIO_pending(SSL_get_rbio(ssl)) > 0) {
            // The rest of that record comes through the stream as usual.
            auto space = in_.space();
            tls_->async_read_some(
                net::buffer(space.data(), space.size()),
                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                    if (self->closed_) return;
                    if (ec) {
                        self->close(ec == net::error::eof ? "connection closed by the client"
                                                           : "read failed: " + ec.message(),
                                    ec == net::error::eof);
                        return;
                    }
                    self->last_heard_ = Clock::now();
                    const auto got = self->in_.space().first(n);
                    self->move_bytes_.insert(self->move_bytes_.end(), got.begin(), got.end());
                    self->continue_move();
                });
            return;
        }
    }
    server_.hand_over(*this, std::move(move_bytes_));
}

bool RelayConnection::enqueue(std::span<const std::uint8_t> frame, bool is_audio) {
    if (closed_ || closing_) return false;
    const auto& cfg = server_.config_;
    const std::size_t control_limit = std::max<std::size_t>(cfg.queue_control_bytes, kMaxFrame);
    if (is_audio) {
        const std::size_t packets = pending_audio_packets_ + writing_audio_packets_;
        const std::size_t bytes = pending_audio_bytes_ + writing_audio_bytes_;
        if (packets >= cfg.queue_audio_packets || bytes + frame.size() > cfg.queue_audio_bytes)
            return false;
        ++pending_audio_packets_;
        pending_audio_bytes_ += frame.size();
    } else {
        const std::size_t bytes = pending_control_bytes_ + writing_control_bytes_;
        // A single frame larger than the cap still goes when nothing else waits.
        if (bytes > 0 && bytes + frame.size() > cfg.queue_control_bytes) {
            server_.count_drop(loop, RelayServer::Drop::NotReading);
            close("not reading: outgoing control queue full");
            return false;
        }
        pending_control_bytes_ += frame.size();
        if (write_in_flight_) {
            reserve_for(pending_control_, frame.size(), control_limit);
            pending_control_.insert(pending_control_.end(), frame.begin(), frame.end());
            server_.count_queue(*this, queued_bytes());
            server_.list_for_flush(*this);
            return true;
        }
    }
    reserve_for(pending_, frame.size(), cfg.queue_audio_bytes + control_limit);
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    pending_frames_.push_back(static_cast<std::uint32_t>(frame.size()) |
                              (is_audio ? kAudioFlag : 0u));
    server_.count_queue(*this, queued_bytes());
    server_.list_for_flush(*this);
    return true;
}

void RelayConnection::move_control_ahead() {
    // The receiver has fallen behind: control frames still in the ordered queue move ahead of
    // its AUDIO, keeping their own order.
    std::size_t control = 0;
    for (auto f : pending_frames_)
        if (!(f & kAudioFlag)) ++control;
    if (control == 0) return;
    std::vector<std::uint8_t> audio;
    std::vector<std::uint32_t> audio_frames;
    audio.reserve(pending_.size());
    std::size_t at = 0;
    for (auto f : pending_frames_) {
        const std::size_t n = f & ~kAudioFlag;
        const auto b = pending_.begin() + static_cast<std::ptrdiff_t>(at);
        auto& to = (f & kAudioFlag) ? audio : pending_control_;
        to.insert(to.end(), b, b + static_cast<std::ptrdiff_t>(n));
        if (f & kAudioFlag) audio_frames.push_back(f);
        at += n;
    }
    pending_.swap(audio);
    pending_frames_.swap(audio_frames);
}

void RelayConnection::take_batch() {
    // Control that overtakes first, then the ordered queue up to a batch, whole frames only.
    writing_.clear();
    writing_.insert(writing_.end(), pending_control_.begin(), pending_control_.end());
    std::size_t control_bytes = pending_control_.size();
    pending_control_.clear();
    std::size_t frames = 0, bytes = 0, audio_packets = 0, audio_bytes = 0;
    while (frames < pending_frames_.size()) {
        const std::size_t n = pending_frames_[frames] & ~kAudioFlag;
        if (frames > 0 && bytes + n > kBatch) break;
        if (pending_frames_[frames] & kAudioFlag) {
            ++audio_packets;
            audio_bytes += n;
        } else {
            control_bytes += n;
        }
        bytes += n;
        ++frames;
    }
    writing_.insert(writing_.end(), pending_.begin(),
                    pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending_frames_.erase(pending_frames_.begin(),
                          pending_frames_.begin() + static_cast<std::ptrdiff_t>(frames));
    writing_audio_packets_ = audio_packets;
    writing_audio_bytes_ = audio_bytes;
    writing_control_bytes_ = control_bytes;
    pending_audio_packets_ -= audio_packets;
    pending_audio_bytes_ -= audio_bytes;
    pending_control_bytes_ -= control_bytes;
}

void RelayConnection::flush() {
    flush_listed_ = false;
    if (closed_) return;
    while (!write_in_flight_ && (!pending_control_.empty() || !pending_.empty())) {
        take_batch();
        // A TLS record cannot be half written by a non-blocking call, nor a WebSocket message:
        // their sends are all asynchronous.
        if (tls_ || ws_) {
            write_async();
            return;
        }
        boost::system::error_code ec;
        std::size_t n = socket_.write_some(net::buffer(writing_), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec.clear();
            n = 0;
        }
        if (ec) {
            server_.count_drop(loop, RelayServer::Drop::WriteFailed);
            close("write failed: " + ec.message());
            return;
        }
        if (n < writing_.size()) {
            // The unsent rest goes out asynchronously; its counts stay until it has gone.
            writing_.erase(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(n));
            write_async();
            return;
        }
        writing_.clear();
        writing_audio_packets_ = writing_audio_bytes_ = writing_control_bytes_ = 0;
    }
    if (!write_in_flight_) note_drained();
}

void RelayConnection::write_async() {
    write_in_flight_ = true;
    move_control_ahead();
    auto handler = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->on_write(ec);
    };
    if (ws_)
        guest_write_next();
    else if (tls_)
        net::async_write(*tls_, net::buffer(writing_), std::move(handler));
    else
        net::async_write(socket_, net::buffer(writing_), std::move(handler));
}

void RelayConnection::on_write(const boost::system::error_code& ec) {
    write_in_flight_ = false;
    if (closed_) return;
    if (ec) {
        server_.count_drop(loop, RelayServer::Drop::WriteFailed);
        close("write failed: " + ec.message());
        return;
    }
    writing_.clear();
    writing_audio_packets_ = writing_audio_bytes_ = writing_control_bytes_ = 0;
    flush();
}

void RelayConnection::note_drained() {
    // A backlog is over: give its memory back rather than hold it for the connection's life.
    for (auto* buf : {&pending_control_, &pending_, &writing_})
        if (buf->capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(*buf);
    if (audio_dropped == 0) return;
    server_.log(server_.tag(*this) + " queue drained after " + std::to_string(audio_dropped) +
                " AUDIO packets dropped");
    audio_dropped = 0;
}

void RelayConnection::arm_timer(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void RelayConnection::on_timer(const boost::system::error_code& ec) {
    if (ec || closed_) return;
    if (closing_) {
        close(closing_reason_);
        return;
    }
    const auto& cfg = server_.config_;
    const auto now = Clock::now();
    const auto join_deadline = connected_at_ + cfg.join_timeout;
    const auto idle_deadline = last_heard_ + cfg.idle_timeout;
    if (!joined_ && now >= join_deadline) {
        server_.count_drop(loop, RelayServer::Drop::JoinTimeout);
        close("no JOIN within " + seconds_text(cfg.join_timeout));
        return;
    }
    if (now >= idle_deadline) {
        server_.count_drop(loop, RelayServer::Drop::IdleTimeout);
        close("silent for " + seconds_text(cfg.idle_timeout));
        return;
    }
    arm_timer(joined_ ? idle_deadline : std::min(idle_deadline, join_deadline));
}

void RelayConnection::close_later(const std::string& reason, std::chrono::milliseconds delay) {
    if (closed_ || closing_) return;
    closing_ = true;
    closing_reason_ = reason;
    // Cancelling the pending wait runs its handler with an error, which does nothing; the new
    // wait below is the one that closes.
    arm_timer(Clock::now() + delay);
}

void RelayConnection::close(const std::string& reason, bool left) {
    if (closed_) return;
    closed_ = true;
    if (ws_) {
        guest_close();
    } else {
        boost::system::error_code ec;
        auto& sock = socket();
        sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
    timer_.cancel();
    server_.on_closed(*this, reason, left);
}

}  // namespace vn
