// One connection to the relay's HTTP endpoint.
#include "relay/http/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <openssl/ssl.h>
#include <unistd.h>

#include "relay/core/http_request.h"
#include "relay/net/socket_move.h"

namespace vn {

namespace {

// Time given to a client to take an answer and close, before the relay closes anyway.
constexpr auto kAnswerLinger = std::chrono::seconds(2);
constexpr std::size_t kWriteBatch = 16;
constexpr int kSendBuffer = 64 * 1024;
// What a client may send after its head (a pipelined request, a stray body) before the relay
// stops reading from it altogether.
constexpr std::size_t kDrainLimit = 4096;
// Headers every answer carries: nothing is cached, a reverse proxy passes the stream on at once,
// and a web page on another origin may play it.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nAccess-Control-Allow-Origin: *\r\n"
    "Connection: close\r\n";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: audio/ogg\r\n"
    "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nAccess-Control-Allow-Origin: *\r\n"
    "Connection: close\r\n\r\n";

// A listener that vanished without a word (a phone that lost its network) is found by the
// kernel within about a minute even while nothing is written to it.
void keep_alive(net::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(net::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    const int idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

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
        case 429:
            return "Too Many Requests";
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

HttpConnection::HttpConnection(HttpEvents& events, const Settings& settings,
                               net::ip::tcp::socket socket, std::uint64_t id, std::size_t loop,
                               ClientIdentity client, std::shared_ptr<net::ssl::context> tls,
                               SSL* ssl)
    : events_(events),
      settings_(settings),
      loop_(loop),
      client_(std::move(client)),
      counted_address_(client_.address),
      socket_(std::move(socket)),
      tls_context_(std::move(tls)),
      timer_(socket_.get_executor()),
      id_(id),
      remote_(tls_context_ ? client_.remote + " (HTTPS)" : client_.remote) {
    if (tls_context_) tls_ = make_tls_stream(std::move(socket_), *tls_context_, ssl);
}

std::shared_ptr<HttpConnection> HttpConnection::detach(net::io_context& io, std::size_t loop,
                                                       std::string& why) {
    auto m = move_socket(socket(), tls_.get(), io, why);
    if (!m) return nullptr;
    state_ = State::Closed;
    timer_.cancel();
    tls_.reset();
    // Who the client is goes along whole: the new socket's peer is the balancer again when a
    // PROXY header named the client.
    auto moved = std::make_shared<HttpConnection>(events_, settings_, std::move(m->socket), id_,
                                                  loop, client_, tls_context_, m->ssl);
    moved->head_only_ = head_only_;
    moved->drained_ = drained_;
    moved->upgrade_head_ = std::move(upgrade_head_);
    return moved;
}

void HttpConnection::resume() {
    if (closed()) return;
    boost::system::error_code ec;
    socket().non_blocking(true, ec);
    watch_peer();
}

template <class Handler>
void HttpConnection::read_some(net::mutable_buffer into, Handler&& handler) {
    if (tls_)
        tls_->async_read_some(into, std::forward<Handler>(handler));
    else
        socket_.async_read_some(into, std::forward<Handler>(handler));
}

void HttpConnection::start() {
    boost::system::error_code ec;
    auto& sock = socket();
    sock.non_blocking(true, ec);
    sock.set_option(net::socket_base::send_buffer_size(kSendBuffer), ec);
    keep_alive(sock);
    head_.reserve(1024);
    // The bound on the head covers the TLS handshake too.
    timer_.expires_after(settings_.head_timeout);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_deadline(e); });
    if (!tls_) {
        read_head();
        return;
    }
    handshaking_ = true;
    tls_->async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](const boost::system::error_code& e) {
                              self->handshaking_ = false;
                              if (self->closed()) return;
                              if (e) {
                                  self->events_.on_log(*self,
                                                       "TLS handshake failed: " + e.message());
                                  self->close("TLS handshake failed", true);
                                  return;
                              }
                              self->read_head();
                          });
}

void HttpConnection::read_head() {
    // Never read past the size limit: a head that has not ended by then is refused.
    const std::size_t room = std::min(buf_.size(), HTTP_MAX_HEAD + 1 - head_.size());
    read_some(net::buffer(buf_.data(), room),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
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
    const std::size_t scanned = head_.size();
    head_.append(buf_.data(), n);
    const std::size_t end = find_head_end(head_, scanned);
    if (end == 0 || end > HTTP_MAX_HEAD) {
        if (head_.size() > HTTP_MAX_HEAD) {
            events_.on_answered(*this, 431);
            events_.on_log(*this,
                           "431: request head over " + std::to_string(HTTP_MAX_HEAD) + " bytes");
            watch_peer();
            answer(431, "Request head too large.\n");
            return;
        }
        read_head();
        return;
    }
    timer_.cancel();
    const HttpRequest req = parse_request_head(std::string_view(head_).substr(0, end));
    head_only_ = req.head_only;
    drained_ = head_.size() - end;
    if (req.route == HttpRequest::Route::GuestSocket) upgrade_head_ = head_.substr(0, end);
    std::string().swap(head_);
    events_.on_head(*this, req);
}

void HttpConnection::on_deadline(const boost::system::error_code& ec) {
    if (ec || closed()) return;
    if (handshaking_) {
        events_.on_log(*this, "TLS handshake not done within " +
                                  std::to_string(settings_.head_timeout.count()) + " ms");
        close("TLS handshake too slow");
        return;
    }
    if (state_ == State::ReadingHead) {
        events_.on_answered(*this, 408);
        events_.on_log(*this, "408: request head not whole within " +
                                  std::to_string(settings_.head_timeout.count()) + " ms");
        answer(408, "Request head too slow.\n");
    } else if (state_ == State::Waiting) {
        events_.on_wait_expired(*this);
    } else if (state_ == State::Answering) {
        close("answered");
    }
}

void HttpConnection::wait_for_audio() {
    state_ = State::Waiting;
    timer_.expires_after(settings_.listener_wait_timeout);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_deadline(e); });
}

// A few KiB of whatever the client sends after its head are read and thrown away, so that a
// listener that resets is noticed at once; past that, nothing more is read. A streaming client
// that only half-closes keeps its stream: some players shut their sending side once the request
// is out.
void HttpConnection::watch_peer() {
    if (drained_ >= kDrainLimit) return;
    const std::size_t room = std::min(buf_.size(), kDrainLimit - drained_);
    read_some(
        net::buffer(buf_.data(), room),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (self->closed()) return;
            // While it waits for its head, nothing written would tell a half-close from a
            // listener that left, so an end of input then counts as leaving.
            const bool eof = ec == net::error::eof || ec == net::ssl::error::stream_truncated;
            if (eof && self->state_ == State::Streaming) return;
            if (ec) {
                self->close(self->state_ == State::Answering ? "answered" : "listener left", true);
                return;
            }
            self->drained_ += n;
            self->watch_peer();
        });
}

void HttpConnection::answer(int status, std::string_view body, std::string_view content_type,
                            std::string_view extra_headers) {
    std::string headers(kCommonHeaders);
    if (status == 405) headers += "Allow: GET, HEAD\r\n";
    headers += extra_headers;
    send_answer(status, body, content_type, headers);
}

void HttpConnection::answer_file(std::string_view content_type, std::string_view body) {
    // The page may change with the relay: a browser asks again before using what it kept.
    send_answer(200, body, content_type,
                "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
                "Connection: close\r\n");
}

HttpConnection::Transport HttpConnection::hand_off() {
    const State was = state_;
    state_ = State::Closed;
    timer_.cancel();
    Transport t{std::move(socket_), std::move(tls_), tls_context_};
    // The per-address count goes with the transport.
    counted_address_.clear();
    events_.on_closed(*this, was, "became a WebSocket end", true);
    return t;
}

void HttpConnection::send_answer(int status, std::string_view body, std::string_view content_type,
                                 std::string_view headers) {
    if (closed()) return;
    state_ = State::Answering;
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\nContent-Type: ";
    text += content_type;
    text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += headers;
    text += "\r\n";
    if (!head_only_) text += body;
    close_when_sent_ = true;
    linger();
    queue(std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end()));
    flush();
}

void HttpConnection::answer_stream_head() {
    if (closed()) return;
    state_ = State::Answering;
    close_when_sent_ = true;
    linger();
    queue(std::make_shared<std::vector<std::uint8_t>>(kStreamHead.begin(), kStreamHead.end()));
    flush();
}

// A client that does not take its answer is closed all the same.
void HttpConnection::linger() {
    timer_.expires_after(kAnswerLinger);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_deadline(e); });
}

void HttpConnection::begin_stream(const std::vector<std::uint8_t>& ogg_headers,
                                  std::uint32_t first_page) {
    if (closed()) return;
    timer_.cancel();
    state_ = State::Streaming;
    page_base_ = first_page;
    // Sized up front: GCC 12 at -O3 warns falsely on insert after a copy.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kStreamHead.size() + ogg_headers.size());
    std::memcpy(bytes->data(), kStreamHead.data(), kStreamHead.size());
    std::memcpy(bytes->data() + kStreamHead.size(), ogg_headers.data(), ogg_headers.size());
    queue(std::move(bytes));
    schedule_flush();
}

bool HttpConnection::push_page(const Page& page) {
    if (state_ != State::Streaming) return false;
    if (out_.size() >= settings_.listener_queue_pages) {
        events_.on_too_slow(*this);
        close("too slow: " + std::to_string(out_.size()) + " pages behind");
        return false;
    }
    queue(page, true);
    schedule_flush();
    return true;
}

void HttpConnection::end_stream() {
    if (state_ != State::Streaming) {
        close("stream ended");
        return;
    }
    state_ = State::Answering;
    close_when_sent_ = true;
    // Time enough for the queue's last pages, and no more.
    timer_.expires_after(std::chrono::seconds(5));
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->on_deadline(e); });
    schedule_flush();
}

void HttpConnection::queue(Page bytes, bool page) {
    out_.push_back(Out{std::move(bytes), page});
}

// Writing waits for a handler of its own: handing a page to hundreds of listeners then costs
// the fan-out no system call, and other rooms' handlers run between the writes.
void HttpConnection::schedule_flush() {
    if (flush_posted_ || write_waiting_ || closed()) return;
    flush_posted_ = true;
    net::post(timer_.get_executor(), [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

// The bytes of the next batch as this listener is to get them: pages renumbered for it.
void HttpConnection::wire_batch(std::vector<std::uint8_t>& into) {
    into.clear();
    std::uint8_t header[27 + 255];
    std::size_t items = 0;
    for (auto it = out_.begin(); it != out_.end() && items < kWriteBatch; ++it, ++items) {
        const std::vector<std::uint8_t>& b = *it->bytes;
        const std::size_t skip = items == 0 ? out_offset_ : 0;
        std::size_t hl = 0;
        if (it->page && page_base_ != 2) {
            std::uint32_t seq = 0;
            for (int i = 0; i < 4; ++i)
                seq |= static_cast<std::uint32_t>(b[18 + i]) << (8 * i);
            hl = renumber_page_header(b, seq - page_base_ + 2, header);
            if (skip < hl) into.insert(into.end(), header + skip, header + hl);
        }
        const std::size_t from = std::max(skip, hl);
        into.insert(into.end(), b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
    }
}

void HttpConnection::consume(std::size_t n) {
    events_.on_sent(*this, n);
    while (n > 0) {
        const std::size_t left = out_.front().bytes->size() - out_offset_;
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

void HttpConnection::flush_tls() {
    if (write_waiting_ || closed() || out_.empty()) return;
    wire_batch(tls_out_);
    write_waiting_ = true;
    net::async_write(*tls_, net::buffer(tls_out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                          self->write_waiting_ = false;
                          if (self->closed()) return;
                          if (ec) {
                              self->close("write failed: " + ec.message());
                              return;
                          }
                          self->consume(n);
                          self->flush();
                      });
}

void HttpConnection::flush() {
    if (write_waiting_ || closed()) return;
    if (tls_) {
        flush_tls();
        if (write_waiting_ || closed()) return;
    }
    while (!tls_ && !out_.empty()) {
        // Pages are renumbered for this listener in headers of its own; the bodies are shared.
        std::uint8_t headers[kWriteBatch][27 + 255];
        std::array<net::const_buffer, 2 * kWriteBatch> bufs;
        std::size_t count = 0, items = 0;
        for (auto it = out_.begin(); it != out_.end() && items < kWriteBatch; ++it, ++items) {
            const std::vector<std::uint8_t>& b = *it->bytes;
            std::size_t skip = items == 0 ? out_offset_ : 0;
            std::size_t body = 0;
            if (it->page && page_base_ != 2) {
                std::uint32_t seq = 0;
                for (int i = 0; i < 4; ++i)
                    seq |= static_cast<std::uint32_t>(b[18 + i]) << (8 * i);
                const std::size_t hl = renumber_page_header(b, seq - page_base_ + 2, headers[items]);
                if (skip < hl) bufs[count++] = net::buffer(headers[items] + skip, hl - skip);
                body = hl;
                skip = std::max(skip, hl);
            } else {
                body = 0;
            }
            const std::size_t from = std::max(skip, body);
            bufs[count++] = net::buffer(b.data() + from, b.size() - from);
        }
        boost::system::error_code ec;
        const std::size_t n =
            socket_.write_some(std::span<const net::const_buffer>(bufs.data(), count), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) break;
        if (ec) {
            close("write failed: " + ec.message());
            return;
        }
        consume(n);
    }
    if (!out_.empty()) {
        write_waiting_ = true;
        socket_.async_wait(net::ip::tcp::socket::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->write_waiting_ = false;
                               if (ec || self->closed()) return;
                               self->flush();
                           });
        return;
    }
    if (close_when_sent_) {
        // Half-close and let the client read the answer before the socket goes; closing at
        // once could reset the connection under it.
        boost::system::error_code ec;
        socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        linger();
    }
}

void HttpConnection::close(const std::string& reason, bool left) {
    if (closed()) return;
    const State was = state_;
    state_ = State::Closed;
    boost::system::error_code ec;
    socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket().close(ec);
    timer_.cancel();
    out_.clear();
    events_.on_closed(*this, was, reason, left);
}

}  // namespace vn
