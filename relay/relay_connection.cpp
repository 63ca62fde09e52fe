// One client connection of the relay: framing, bounded outgoing queue and time-outs.
#include "relay/relay_connection.h"

#include <algorithm>
#include <cstring>

#include "relay/relay_server.h"

namespace vn {

namespace {

// Runs one client's TCP connection as a chain of Asio handlers, from the first read to close.
// Bytes read are cut into frames and handed to the server; frames queued for this client gather in
// pending_ and leave in flush, straight away if the socket takes them, otherwise through writing_
// and an asynchronous write. One timer serves both the join and the idle deadline. Errors and
// time-outs end in close, which reports to the server once. Handlers hold a shared pointer to the
// connection, so it must be owned by one before start is called.
constexpr std::size_t kMaxFrame = FrameReader::MAX_FRAME;
// Outgoing buffers above this size are released once they are empty.
constexpr std::size_t kKeptBuffer = 64 * 1024;

std::string describe(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "?";
    const auto addr = ep.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Whole seconds are shortened and anything else stays in milliseconds: 10000 gives "10 s", 1500
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

// timer_ takes its executor from the member socket_, which must therefore be declared before it.
// The address texts are stored now because a closed socket can no longer give them; if the peer
// has already gone, remote_ is "?" and address_ stays empty.
RelayConnection::RelayConnection(RelayServer& server, asio::ip::tcp::socket socket,
                                 std::uint64_t id)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    remote_ = describe(socket_);
    asio::error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    if (!ec) address_ = ep.address().to_string();
}

void RelayConnection::start() {
    const auto& cfg = server_.config_;
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (cfg.send_buffer > 0)
        socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(cfg.send_buffer)),
                           ec);
    // Sends happen right from the reader of the other end; they must never block it.
    socket_.non_blocking(true, ec);

    // Both times must be set before the timer and the first read start, since on_timer computes
    // its deadlines from them.
    connected_at_ = last_heard_ = Clock::now();
    arm_timer(connected_at_ + std::min(cfg.join_timeout, cfg.idle_timeout));
    start_read();
}

void RelayConnection::start_read() {
    const auto space = in_.space();
    socket_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                self->on_read(ec, n);
                            });
}

void RelayConnection::on_read(const asio::error_code& ec, std::size_t n) {
    // close cancels the outstanding read, but its handler still runs and must not touch the frame
    // reader or start another read.
    if (closed_) return;
    if (ec) {
        if (ec == asio::error::eof || ec == asio::error::connection_reset)
            close("connection closed by the client", true);
        else
            close("read failed: " + ec.message());
        return;
    }
    // Any received bytes count as a sign of life, even when they do not yet complete a frame.
    last_heard_ = Clock::now();
    // on_packet may close this connection, so after each frame the callback reports whether it is
    // still open.
    const auto result = in_.commit(n, [this](std::span<const std::uint8_t> frame) {
        server_.on_packet(*this, frame);
        return !closed_;
    });
    if (result == FrameReader::Result::BadLength) {
        server_.count_drop(RelayServer::Drop::BadFrame);
        close("bad frame length " + std::to_string(in_.bad_prefix()));
    }
    // Frames queued during the loop above were only listed, so several can leave in one write.
    // This runs even if this connection has just closed, because other connections may be listed.
    server_.flush_listed();
    if (!closed_) start_read();
}

// False can mean an already closed connection, a dropped AUDIO frame or a control overflow that
// has just closed it; callers that need to know which must look at closed().
bool RelayConnection::enqueue(std::span<const std::uint8_t> frame, bool is_audio) {
    if (closed_) return false;
    const auto& cfg = server_.config_;
    if (is_audio) {
        // The limits cover waiting and in-flight data together: with a limit of 50, 30 packets
        // being written and 20 pending refuse the next one.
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
            server_.count_drop(RelayServer::Drop::NotReading);
            close("not reading: outgoing control queue full");
            return false;
        }
        pending_control_bytes_ += frame.size();
    }
    const std::size_t needed = pending_.size() + frame.size();
    if (needed > pending_.capacity()) {
        // Grow by doubling, but never past what the limits let the queue hold, so that the
        // buffer's size is bounded by the limits and not by the growth policy.
        const std::size_t limit =
            cfg.queue_audio_bytes + std::max<std::size_t>(cfg.queue_control_bytes, kMaxFrame);
        // With a capacity of 1000, 900 bytes queued and a 200-byte frame, 1100 are needed and 2000
        // are reserved.
        pending_.reserve(std::max(needed, std::min(limit, 2 * pending_.capacity())));
    }
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    server_.count_queue(queued_bytes());
    server_.list_for_flush(*this);
    return true;
}

void RelayConnection::reset_pending_counts() {
    pending_audio_packets_ = pending_audio_bytes_ = pending_control_bytes_ = 0;
}

void RelayConnection::flush() {
    // Cleared before the early returns, so that none of them leaves the connection marked as
    // listed.
    flush_listed_ = false;
    // Only one write may run at a time. A direct write while async_write is partway through
    // writing_ would put bytes into the middle of a frame.
    if (closed_ || write_in_flight_ || pending_.empty()) return;

    asio::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(pending_), ec);
    // A full kernel buffer is no failure: it counts as zero bytes sent, and everything goes to the
    // asynchronous path.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        n = 0;
    }
    if (ec) {
        server_.count_drop(RelayServer::Drop::WriteFailed);
        close("write failed: " + ec.message());
        return;
    }
    if (n == pending_.size()) {
        pending_.clear();
        reset_pending_counts();
        note_drained();
        return;
    }

    // The unsent rest goes out asynchronously; its counts stay as they were until it has gone.
    writing_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(n), pending_.end());
    pending_.clear();
    // The counts are not reduced by what was already sent: if 1500 bytes of ten 200-byte AUDIO
    // frames went out, writing_ holds 500 bytes but still counts as 10 packets and 2000 bytes.
    writing_audio_packets_ = pending_audio_packets_;
    writing_audio_bytes_ = pending_audio_bytes_;
    writing_control_bytes_ = pending_control_bytes_;
    reset_pending_counts();
    write_in_flight_ = true;
    // Asio does not copy the buffer, so writing_ must stay untouched until on_write; new frames go
    // to pending_ meanwhile.
    asio::async_write(socket_, asio::buffer(writing_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          self->on_write(ec);
                      });
}

void RelayConnection::on_write(const asio::error_code& ec) {
    write_in_flight_ = false;
    if (closed_) return;
    if (ec) {
        server_.count_drop(RelayServer::Drop::WriteFailed);
        close("write failed: " + ec.message());
        return;
    }
    writing_.clear();
    writing_audio_packets_ = writing_audio_bytes_ = writing_control_bytes_ = 0;
    // Frames that arrived during the write go out now; the queue counts as drained only when both
    // buffers are empty.
    if (pending_.empty())
        note_drained();
    else
        flush();
}

void RelayConnection::note_drained() {
    // A backlog is over: give its memory back rather than hold it for the connection's life.
    if (pending_.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(pending_);
    // Swapping with an empty vector frees the memory, whereas clear() would keep the capacity.
    if (writing_.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(writing_);
    if (audio_dropped == 0) return;
    server_.log(server_.tag(*this) + " queue drained after " + std::to_string(audio_dropped) +
                " AUDIO packets dropped");
    audio_dropped = 0;
}

void RelayConnection::arm_timer(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& ec) { self->on_timer(ec); });
}

// Reads do not move the timer, they only update last_heard_. Each expiry recomputes the deadlines
// and waits again if none has passed: with a 30 s idle limit and data last heard at 25 s, the
// expiry at 30 s rearms for 55 s.
void RelayConnection::on_timer(const asio::error_code& ec) {
    if (ec || closed_) return;
    const auto& cfg = server_.config_;
    const auto now = Clock::now();
    const auto join_deadline = connected_at_ + cfg.join_timeout;
    const auto idle_deadline = last_heard_ + cfg.idle_timeout;
    if (!joined && now >= join_deadline) {
        server_.count_drop(RelayServer::Drop::JoinTimeout);
        close("no JOIN within " + seconds_text(cfg.join_timeout));
        return;
    }
    if (now >= idle_deadline) {
        server_.count_drop(RelayServer::Drop::IdleTimeout);
        close("silent for " + seconds_text(cfg.idle_timeout));
        return;
    }
    arm_timer(joined ? idle_deadline : std::min(idle_deadline, join_deadline));
}

// closed_ is set first, so a nested call from the server's callback returns at once. Frames still
// queued are not sent. The server is told last, when the socket and timer are already shut down.
void RelayConnection::close(const std::string& reason, bool left) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    server_.on_closed(*this, reason, left);
}

}  // namespace vn
