// The relay's HTTP endpoint: admits HTTP connections, serves each whole request head on the
// loop of the room it asks for, and answers it: a listener of an end's audio (handed to the
// loop's ListenerFanout), the guest page (GuestRoutes), the metrics page, health checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/http_request.h"
#include "relay/http/http_connection.h"
#include "relay/http/http_events.h"
#include "relay/net/client_identity.h"
#include "relay/server/guest_routes.h"
#include "relay/server/listener_fanout.h"
#include "relay/server/relay_context.h"

namespace vn {

class HttpRoutes final : public HttpEvents, public ListenerFanout::Owner {
  public:
    HttpRoutes(RelayContext& c, GuestRoutes& guests) : c_(c), guests_(guests) {}
    HttpRoutes(const HttpRoutes&) = delete;
    HttpRoutes& operator=(const HttpRoutes&) = delete;

    // An HTTP connection on loop 0, once its client is known: limits, then an HttpConnection.
    void admit(net::ip::tcp::socket socket, const ClientIdentity& client);

  private:
    // A connection is gone: its slot and its address's count.
    void forget(std::uint64_t id, const std::string& address);

    // What the HTTP connections report, on their loop's thread. A whole request head is
    // served here, or on the loop of the room it asks for.
    void on_head(HttpConnection& conn, const HttpRequest& req) override;
    void on_answered(const HttpConnection& conn, int status) override {
        c_.count_http_answer(conn, status);
    }
    void on_log(const HttpConnection& conn, const std::string& text) override {
        c_.log_http(conn, text);
    }
    void on_wait_expired(HttpConnection& conn) override;
    void on_too_slow(HttpConnection& conn) override;
    void on_sent(const HttpConnection& conn, std::size_t n) override;
    void on_closed(HttpConnection& conn, HttpState was, const std::string& reason,
                   bool left) override;
    // The listener fan-out's owner: it counts what it answers and uncounts whom it lets go.
    void answered(const HttpConnection& conn, int status) override {
        c_.count_http_answer(conn, status);
    }
    void released(HttpConnection& conn) override { detach_listener(conn); }

    void on_request(HttpConnection& conn, const HttpRequest& req);
    // Which room a stream request names, by token or by code; 0 when none.
    std::uint64_t stream_room_key(const HttpRequest& req);
    // A 404 or 409 to a listener: spends the address's guessing budget. Returns false when
    // the answer was refused or held back and is no longer the caller's to give.
    bool spend_guess(HttpConnection& conn, int status, std::string_view body);
    void detach_listener(HttpConnection& conn);
    std::string metrics_text() const;

    RelayContext& c_;
    GuestRoutes& guests_;
};

}  // namespace vn
