// The relay's side of the guest page: its files, and the guest's WebSocket, which becomes an
// end of its room (EndRoutes) once the upgrade is checked.
#pragma once

#include "relay/core/http_request.h"
#include "relay/http/http_connection.h"
#include "relay/server/end_routes.h"
#include "relay/server/relay_context.h"

namespace vn {

class GuestRoutes {
  public:
    GuestRoutes(RelayContext& c, EndRoutes& ends) : c_(c), ends_(ends) {}
    GuestRoutes(const GuestRoutes&) = delete;
    GuestRoutes& operator=(const GuestRoutes&) = delete;

    // One of the page's files. It is served for any well-formed token, the studio there or
    // not: the page itself then tells the guest, from its WebSocket's answer, that the studio
    // has not come yet.
    void serve_file(HttpConnection& conn, const HttpRequest& req);
    // The page's WebSocket: checked here, then an end.
    void admit(HttpConnection& conn, const HttpRequest& req);

  private:
    RelayContext& c_;
    EndRoutes& ends_;
};

}  // namespace vn
