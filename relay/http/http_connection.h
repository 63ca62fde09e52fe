// One HTTP connection to the relay's listening endpoint: reads a bounded request head in bounded
// time, then either answers once and closes, or streams pages to a listener from a bounded queue.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "relay/net/asio.h"

#include "relay/core/ogg_opus_muxer.h"
#include "relay/http/http_events.h"
#include "relay/net/client_identity.h"

namespace vn {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    using Page = OggOpusMuxer::Page;
    using State = HttpState;

    struct Settings {
        // A request head (and any TLS handshake before it) must be whole within this time.
        std::chrono::milliseconds head_timeout{5000};
        // How long a listener waits for its end's first audio.
        std::chrono::milliseconds listener_wait_timeout{10000};
        // Pages queued for a listener before it is dropped as too slow.
        std::size_t listener_queue_pages = 50;
    };

    // `loop` is the event loop it lives on. A non-null `tls` makes this an HTTPS connection:
    // the handshake comes first, within the same bound as the request head.
    HttpConnection(HttpEvents& events, const Settings& settings, net::ip::tcp::socket socket,
                   std::uint64_t id, std::size_t loop, ClientIdentity client,
                   std::shared_ptr<net::ssl::context> tls = nullptr, SSL* ssl = nullptr);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();

    // Once its head is read: moves this connection to `io` (socket, TLS session and what the
    // head said); this one is done. Null, with `why`, when TLS input already read would be lost.
    std::shared_ptr<HttpConnection> detach(net::io_context& io, std::size_t loop, std::string& why);
    // After the head, on the loop that serves the request: goes on watching the client.
    void resume();

    // Sends one whole response with a text body (its head only for HEAD), then closes the
    // connection. `extra_headers` are whole lines, each ending in CR LF.
    void answer(int status, std::string_view body,
                std::string_view content_type = "text/plain; charset=utf-8",
                std::string_view extra_headers = {});
    // One of the guest page's files: cached only after asking again, and never sniffed.
    void answer_file(std::string_view content_type, std::string_view body);
    // Answers a HEAD for a stream: the head a listener would get, no body.
    void answer_stream_head();
    // A listener whose end's codec is not known yet waits for its first frame, head unsent,
    // for at most its settings' bound.
    void wait_for_audio();
    // Sends the response head and the stream's header pages (pages 0 and 1); the pages that
    // follow with push_page are renumbered from 2, `first_page` being the first of them.
    void begin_stream(const std::vector<std::uint8_t>& ogg_headers, std::uint32_t first_page);
    // Queues a page for a streaming listener; it is written from a handler of its own. Returns
    // false, having closed the connection, when the listener has fallen too far behind.
    bool push_page(const Page& page);
    // Sends what is queued, then closes: the stream has ended.
    void end_stream();
    // Closes at once. `left` marks the listener's own doing.
    void close(const std::string& reason, bool left = false);

    // A WebSocket upgrade: the request head as it came, for the WebSocket's own parser.
    const std::string& upgrade_head() const { return upgrade_head_; }
    // What a guest's WebSocket end takes over: the socket, or the TLS stream over it. This
    // connection is then done, without closing anything, and tells its owner so.
    struct Transport {
        net::ip::tcp::socket socket;
        std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls;
        std::shared_ptr<net::ssl::context> tls_context;
    };
    Transport hand_off();

    State state() const { return state_; }
    bool closed() const { return state_ == State::Closed; }
    std::uint64_t id() const { return id_; }
    // Who the client is, as learnt when it was accepted (from its PROXY header behind a
    // balancer), and how the log names it.
    const ClientIdentity& client() const { return client_; }
    const std::string& remote() const { return remote_; }
    bool head_only() const { return head_only_; }
    bool tls() const { return tls_ != nullptr; }

    // The event loop it lives on, and its address as the per-address limits count it (empty
    // once its socket is handed off: the count goes with it).
    std::size_t loop() const { return loop_; }
    const std::string& counted_address() const { return counted_address_; }

    // Where the listener listens, kept by its owner.
    bool in_room = false;
    bool listener = false;  // counted among the listeners
    std::uint64_t room_key = 0;
    std::uint8_t role = 0;

  private:
    struct Out {
        Page bytes;
        bool page = false;  // an Ogg page, renumbered for this listener
    };

    net::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }
    template <class Handler>
    void read_some(net::mutable_buffer into, Handler&& handler);
    void wire_batch(std::vector<std::uint8_t>& into);
    void consume(std::size_t n);
    void flush_tls();
    void read_head();
    void on_head_bytes(std::size_t n);
    void on_deadline(const boost::system::error_code& ec);
    void watch_peer();
    void queue(Page bytes, bool page = false);
    void schedule_flush();
    void flush();
    void linger();
    void send_answer(int status, std::string_view body, std::string_view content_type,
                     std::string_view headers);

    HttpEvents& events_;
    const Settings settings_;
    const std::size_t loop_;
    const ClientIdentity client_;
    std::string counted_address_;
    net::ip::tcp::socket socket_;  // moved into tls_ for HTTPS
    std::shared_ptr<net::ssl::context> tls_context_;  // kept for the life of the stream
    std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls_;
    bool handshaking_ = false;
    std::vector<std::uint8_t> tls_out_;  // the batch being written over TLS
    net::steady_timer timer_;
    const std::uint64_t id_;
    const std::string remote_;
    State state_ = State::ReadingHead;

    std::string head_;
    std::string upgrade_head_;
    std::array<char, 1024> buf_{};

    std::deque<Out> out_;
    std::size_t out_offset_ = 0;  // bytes of out_.front() already sent
    bool write_waiting_ = false;
    bool flush_posted_ = false;
    bool close_when_sent_ = false;
    bool head_only_ = false;         // a HEAD request: the answer has no body
    std::size_t drained_ = 0;        // bytes read and thrown away after the head
    std::uint32_t page_base_ = 2;    // muxer page number this listener sees as its page 2
};

}  // namespace vn
