// One HTTP connection to the relay's listening endpoint: reads a bounded request head in bounded
// time, then either answers once and closes, or streams pages to a listener from a bounded queue.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ogg_opus_muxer.h"

namespace vn {

class RelayServer;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    using Page = OggOpusMuxer::Page;
    enum class State { ReadingHead, Waiting, Streaming, Answering, Closed };

    HttpConnection(RelayServer& server, asio::ip::tcp::socket socket, std::uint64_t id);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();

    // Sends one whole response with a text body, then closes the connection.
    void answer(int status, std::string_view body,
                std::string_view content_type = "text/plain; charset=utf-8");
    // A listener whose end's codec is not known yet waits for its first frame, head unsent.
    void wait_for_audio() { state_ = State::Waiting; }
    // Sends the response head and the stream's header pages; pages follow with push_page.
    void begin_stream(std::vector<std::uint8_t> ogg_headers);
    // Queues a page for a streaming listener. Returns false, having closed the connection,
    // when the listener has fallen too far behind.
    bool push_page(const Page& page);
    // Closes at once. `left` marks the listener's own doing.
    void close(const std::string& reason, bool left = false);

    State state() const { return state_; }
    bool closed() const { return state_ == State::Closed; }
    std::uint64_t id() const { return id_; }
    const std::string& remote() const { return remote_; }
    const std::string& address() const { return address_; }

    // Where the listener listens, kept by the server.
    bool in_room = false;
    bool listener = false;  // counted among the listeners
    std::uint64_t room_key = 0;
    std::uint8_t role = 0;

  private:
    void read_head();
    void on_head_bytes(std::size_t n);
    void on_deadline(const asio::error_code& ec);
    void watch_peer();
    void queue(Page bytes);
    void flush();

    RelayServer& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    const std::uint64_t id_;
    std::string remote_;
    std::string address_;
    State state_ = State::ReadingHead;

    std::string head_;
    std::array<char, 1024> buf_{};

    std::deque<Page> out_;
    std::size_t out_offset_ = 0;  // bytes of out_.front() already sent
    bool write_waiting_ = false;
    bool close_when_sent_ = false;
};

}  // namespace vn
