// The relay's side of the guest page.
#include "relay/server/guest_routes.h"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/http/guest_files.h"

namespace vn {

void GuestRoutes::serve_file(HttpConnection& conn, const HttpRequest& req) {
    const GuestFile* file = find_guest_file(req.file);
    if (!file) {
        c_.count_http_answer(conn, 404);
        c_.log_http(conn, "404: no such file of the guest page");
        conn.answer(404, "Not found.\n");
        return;
    }
    c_.count_http_answer(conn, 200);
    if (file->name != "index.html") {
        conn.answer_file(file->content_type, file->body);
        return;
    }
    // The page links to the relay's HTTPS address when it was opened over plain HTTP.
    constexpr std::string_view kMark = "__VN_HTTPS_PORT__";
    std::string page(file->body);
    if (const auto at = page.find(kMark); at != std::string::npos)
        page.replace(at, kMark.size(), c_.https_port != 0 ? std::to_string(c_.https_port) : "");
    conn.answer_file(file->content_type, page);
}

void GuestRoutes::admit(HttpConnection& conn, const HttpRequest& req) {
    auto refuse = [&](int status, std::string_view body, const std::string& why) {
        c_.count_http_answer(conn, status);
        c_.log_http(conn, std::to_string(status) + ": " + why);
        conn.resume();
        conn.answer(status, body);
    };
    if (conn.head_only()) {
        refuse(400, "WebSocket upgrade expected.\n", "guest link without a WebSocket upgrade");
        return;
    }
    // Checked again, whole, by the WebSocket's own handshake.
    bool upgrade = false;
    {
        boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
        boost::beast::error_code ec;
        parser.eager(true);
        parser.put(net::buffer(conn.upgrade_head()), ec);
        upgrade = !ec && parser.is_done() && boost::beast::websocket::is_upgrade(parser.get());
    }
    if (!upgrade) {
        refuse(400, "WebSocket upgrade expected.\n", "guest link without a WebSocket upgrade");
        return;
    }
    // A guest's end takes an end's slot like any end; its address was counted when the
    // connection came.
    const ClientIdentity client = conn.client();
    const std::uint64_t id = c_.next_id++;
    std::string words;
    if (const Drop why = c_.open_slot(id, client, false, conn.loop(), words); why != Drop::Count) {
        c_.connections_refused.fetch_add(1, std::memory_order_relaxed);
        c_.count_drop(conn.loop(), why);
        refuse(503, "The relay is full; try again later.\n", words);
        return;
    }
    const std::string head = conn.upgrade_head();
    const std::size_t loop = conn.loop();
    ends_.admit_guest(conn.hand_off(), id, loop, client, req.path_room, head);
}

}  // namespace vn
