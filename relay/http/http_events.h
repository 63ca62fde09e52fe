// What an HTTP connection tells whoever owns it: all it knows of the relay. Called on the
// connection's own event loop.
#pragma once

#include <cstddef>
#include <string>

namespace vn {

class HttpConnection;
struct HttpRequest;

enum class HttpState { ReadingHead, Waiting, Streaming, Answering, Closed };

class HttpEvents {
  public:
    // A whole request head has been read.
    virtual void on_head(HttpConnection& conn, const HttpRequest& req) = 0;
    // The connection answers with this status by itself (a head too large or too slow).
    virtual void on_answered(const HttpConnection& conn, int status) = 0;
    // A line for the log about this connection.
    virtual void on_log(const HttpConnection& conn, const std::string& text) = 0;
    // A listener waiting for its end's first audio has waited too long.
    virtual void on_wait_expired(HttpConnection& conn) = 0;
    // A listener fell too far behind and is dropped.
    virtual void on_too_slow(HttpConnection& conn) = 0;
    virtual void on_sent(const HttpConnection& conn, std::size_t bytes) = 0;
    // Once, when the connection is closed or its socket handed off; `was` is its state then.
    virtual void on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                           bool left) = 0;

  protected:
    ~HttpEvents() = default;
};

}  // namespace vn
