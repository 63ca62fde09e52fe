// One connection to the relay's HTTP endpoint.
#include "relay/http_connection.h"

#include <algorithm>
#include <cstring>

#include "relay/http_request.h"
#include "relay/relay_server.h"

namespace vn {

namespace {

// Time given to a client to take an answer and close, before the relay closes anyway.
constexpr auto kAnswerLinger = std::chrono::seconds(2);
// Upper bound on the buffers passed to one write_some call; flush() loops, so a longer queue goes
// out in several batches.
constexpr std::size_t kWriteBatch = 16;
constexpr int kSendBuffer = 64 * 1024;

// Reason phrase for the status line that answer() builds. A status without a case here still gives
// a well-formed line, with "Error" as its phrase.
const char* status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

}  // namespace

// The timer takes its executor from socket_ because the parameter has already been moved from, so
// socket_ must be declared before timer_.
HttpConnection::HttpConnection(RelayServer& server, asio::ip::tcp::socket socket, std::uint64_t id)
    : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    asio::error_code ec;
    // Asking for the peer's endpoint fails if the client has already gone. The error overload
    // keeps that from throwing: address_ then stays empty and remote_ becomes "?".
    const auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
        address_ = ep.address().to_string();
        // An IPv6 address is bracketed so that its own colons cannot be mistaken for the one
        // before the port.
        remote_ = (ep.address().is_v6() ? "[" + address_ + "]" : address_) + ":" +
                  std::to_string(ep.port());
    } else {
        remote_ = "?";
    }
}

// Needs the object to be owned by a shared_ptr already, since the handlers keep it alive through
// shared_from_this(); that is why this work is not done in the constructor.
void HttpConnection::start() {
    asio::error_code ec;
    // flush() relies on this: write_some must return would_block when the send buffer is full, not
    // stall the thread.
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    head_.reserve(1024);
    timer_.expires_after(server_.config_.http_head_timeout);
    timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& e) { self->on_deadline(e); });
    read_head();
}

void HttpConnection::read_head() {
    // Never read past the size limit: a head that has not ended by then is refused.
    const std::size_t room = std::min(buf_.size(), HTTP_MAX_HEAD + 1 - head_.size());
    // room is at least 1, because on_head_bytes() asks for more only while head_ holds at most
    // HTTP_MAX_HEAD bytes. With exactly that many held, one more byte is read, enough to show that
    // the head is over the limit.
    socket_.async_read_some(asio::buffer(buf_.data(), room),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                if (self->closed()) return;
                                if (self->state_ != State::ReadingHead) {
                                    // Answered (408) while this read waited.
                                    if (ec)
                                        self->close("answered", true);
                                    else
                                        self->watch_peer();
                                    return;
                                }
                                if (ec) {
                                    self->close("closed before its request was whole", true);
                                    return;
                                }
                                self->on_head_bytes(n);
                            });
}

void HttpConnection::on_head_bytes(std::size_t n) {
    // The size before the append tells find_head_end where the new bytes start.
    const std::size_t scanned = head_.size();
    head_.append(buf_.data(), n);
    const std::size_t end = find_head_end(head_, scanned);
    // An end of 0 means the head is not complete yet. An end past the limit implies that head_ is
    // past it too, so that case falls into the 431 branch and not into another read.
    if (end == 0 || end > HTTP_MAX_HEAD) {
        if (head_.size() > HTTP_MAX_HEAD) {
            server_.count_http_answer(431);
            server_.log_http(*this,
                             "431: request head over " + std::to_string(HTTP_MAX_HEAD) + " bytes");
            watch_peer();
            answer(431, "Request head too large.\n");
            return;
        }
        read_head();
        return;
    }
    // The head deadline stops here; from now on the timer belongs to answer() and flush().
    timer_.cancel();
    const HttpRequest req = parse_request_head(std::string_view(head_).substr(0, end));
    // Frees the buffer for the rest of a possibly long stream. req is used after this, so it must
    // not hold views into head_.
    std::string().swap(head_);
    // Started before the request is handed over, since the server may answer or close the
    // connection within that call.
    watch_peer();
    server_.on_http_request(*this, req);
}

void HttpConnection::on_deadline(const asio::error_code& ec) {
    // An error means the wait was cancelled or the timer was set again, so this deadline no longer
    // counts.
    if (ec || closed()) return;
    if (state_ == State::ReadingHead) {
        server_.count_http_answer(408);
        server_.log_http(*this, "408: request head not whole within " +
                                    std::to_string(server_.config_.http_head_timeout.count()) +
                                    " ms");
        answer(408, "Request head too slow.\n");
    } else if (state_ == State::Answering) {
        close("answered");
    }
}

// Whatever the client sends after its head is read and thrown away; reading is how a listener
// that leaves is noticed at once.
void HttpConnection::watch_peer() {
    socket_.async_read_some(
        asio::buffer(buf_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            if (self->closed()) return;
            // End of file arrives as an error too, so a client that shuts down its sending side is
            // treated as having left.
            if (ec) {
                self->close(self->state_ == State::Answering ? "answered" : "listener left", true);
                return;
            }
            self->watch_peer();
        });
}

void HttpConnection::answer(int status, std::string_view body, std::string_view content_type) {
    if (closed()) return;
    // Set before the timer is armed: on_deadline() closes in this state, whereas in ReadingHead it
    // would answer 408.
    state_ = State::Answering;
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\nContent-Type: ";
    text += content_type;
    text += "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (status == 405) text += "Allow: GET\r\n";
    text += "\r\n";
    text += body;
    close_when_sent_ = true;
    // A client that does not take its answer is closed all the same.
    timer_.expires_after(kAnswerLinger);
    timer_.async_wait(
        [self = shared_from_this()](const asio::error_code& e) { self->on_deadline(e); });
    queue(std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end()));
    flush();
}

void HttpConnection::begin_stream(std::vector<std::uint8_t> ogg_headers) {
    if (closed()) return;
    state_ = State::Streaming;
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\n"
        "Cache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    // Sized up front: GCC 12 at -O3 warns falsely on insert after a copy.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kHead.size() + ogg_headers.size());
    std::memcpy(bytes->data(), kHead.data(), kHead.size());
    std::memcpy(bytes->data() + kHead.size(), ogg_headers.data(), ogg_headers.size());
    queue(std::move(bytes));
    flush();
}

bool HttpConnection::push_page(const Page& page) {
    if (state_ != State::Streaming) return false;
    // Checked before queuing: with a limit of 50, a page that finds 50 entries unsent drops the
    // listener.
    if (out_.size() >= server_.config_.listener_queue_pages) {
        server_.count_listener_drop();
        close("too slow: " + std::to_string(out_.size()) + " pages behind");
        return false;
    }
    queue(page);
    flush();
    // flush() may have closed the connection on a write error, so the state is looked at again.
    return !closed();
}

void HttpConnection::queue(Page bytes) {
    out_.push_back(std::move(bytes));
}

void HttpConnection::flush() {
    // While a wait for writability is pending, new pages just gather in out_; its handler calls
    // flush() again.
    if (write_waiting_ || closed()) return;
    while (!out_.empty()) {
        std::array<asio::const_buffer, kWriteBatch> bufs;
        std::size_t count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < kWriteBatch; ++it, ++count) {
            // Only the front entry can be partly sent, so the offset applies to the first buffer
            // alone.
            const std::size_t skip = count == 0 ? out_offset_ : 0;
            bufs[count] = asio::buffer((*it)->data() + skip, (*it)->size() - skip);
        }
        asio::error_code ec;
        std::size_t n =
            socket_.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            close("write failed: " + ec.message());
            return;
        }
        server_.count_listener_bytes(n);
        // Takes n sent bytes off the queue. With entries of 100 and 200 bytes and n = 150, the
        // first is popped, n drops to 50 and out_offset_ becomes 50, so the next write starts at
        // byte 50 of the second.
        while (n > 0) {
            const std::size_t left = out_.front()->size() - out_offset_;
            if (n < left) {
                out_offset_ += n;
                n = 0;
            } else {
                n -= left;
                out_.pop_front();
                out_offset_ = 0;
            }
        }
    }
    if (!out_.empty()) {
        write_waiting_ = true;
        socket_.async_wait(asio::ip::tcp::socket::wait_write,
                           [self = shared_from_this()](const asio::error_code& ec) {
                               self->write_waiting_ = false;
                               if (ec || self->closed()) return;
                               self->flush();
                           });
        return;
    }
    if (close_when_sent_) {
        // Half-close and let the client read the answer before the socket goes; closing at
        // once could reset the connection under it.
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // Restarts the linger from the moment the answer is fully written, so a slow client may
        // get up to 2 seconds to take it and 2 more to close.
        timer_.expires_after(kAnswerLinger);
        timer_.async_wait(
            [self = shared_from_this()](const asio::error_code& e) { self->on_deadline(e); });
    }
}

void HttpConnection::close(const std::string& reason, bool left) {
    if (closed()) return;
    const State was = state_;
    // Set before anything else so that a nested close() returns at once and pending handlers,
    // which check closed(), do nothing. The owner is thus told once, at the end, with the state
    // from before.
    state_ = State::Closed;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    out_.clear();
    server_.on_http_closed(*this, was, reason, left);
}

}  // namespace vn
