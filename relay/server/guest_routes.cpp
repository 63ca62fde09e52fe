// The relay's side of the guest page: the page's files, and the guest's WebSocket, which
// becomes an end of its room once its key is checked.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/http/guest_files.h"
#include "relay/core/listen_token.h"
#include "relay/server/relay_server.h"

namespace vn {

void RelayServer::serve_guest_file(HttpConnection& conn, const HttpRequest& req) {
    // The page is served for any well-formed token, the studio there or not: the page itself
    // then tells the guest, from its WebSocket's answer, that the studio has not come yet.
    const GuestFile* file = find_guest_file(req.file);
    if (!file) {
        count_http_answer(conn, 404);
        log_http(conn, "404: no such file of the guest page");
        conn.answer(404, "Not found.\n");
        return;
    }
    count_http_answer(conn, 200);
    if (file->name != "index.html") {
        conn.answer_file(file->content_type, file->body);
        return;
    }
    // The page links to the relay's HTTPS address when it was opened over plain HTTP.
    constexpr std::string_view kMark = "__VN_HTTPS_PORT__";
    std::string page(file->body);
    if (const auto at = page.find(kMark); at != std::string::npos)
        page.replace(at, kMark.size(), https_port_ != 0 ? std::to_string(https_port_) : "");
    conn.answer_file(file->content_type, page);
}

void RelayServer::admit_guest(HttpConnection& conn, const HttpRequest& req) {
    auto refuse = [&](int status, std::string_view body, const std::string& why) {
        count_http_answer(conn, status);
        log_http(conn, std::to_string(status) + ": " + why);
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
    // A guest's end counts like any end: against the connection limit here; its address was
    // counted when the connection came.
    if (connections_open_.load(std::memory_order_relaxed) >= config_.max_connections) {
        connections_refused_.fetch_add(1, std::memory_order_relaxed);
        count_drop(conn.loop(), Drop::ConnectionLimit);
        refuse(503, "The relay is full; try again later.\n",
               "connection limit (" + std::to_string(config_.max_connections) + ") reached");
        return;
    }
    const ClientIdentity client = conn.client();
    const std::string& address = client.address;
    const std::string head = conn.upgrade_head();
    const std::size_t loop = conn.loop();
    auto t = conn.hand_off();
    const std::uint64_t id = next_id_++;
    auto end = std::make_shared<GuestEnd>(end_events(), end_settings_, std::move(t.socket),
                                          std::move(t.tls), std::move(t.tls_context), id, loop,
                                          client, req.path_room, head);
    loops_[loop]->connections.emplace(id, end);
    connections_open_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(guesses_mu_);
        end->set_quiet_log(guesses_.slowed(address, EndConnection::Clock::now()));
    }
    // The token is as secret as the room's listening URL: the room is named by number.
    if (!end->quiet_log()) log(tag(*end) + " connected");
    end->start();
}

void RelayServer::on_guest_key(EndConnection& conn, const std::string& key) {
    Loop& lp = loop_of(conn);
    GuestEnd* guest = conn.as_guest();
    if (!guest) return;
    apply(lp, conn,
          lp.table.guest_open(conn.id(), tag(conn), guest->token(), key,
                              EndConnection::Clock::now(), last_heard_in(lp)));
}

bool RelayServer::guest_join_allowed(EndConnection& conn, std::span<const std::uint8_t> packet) {
    if (packet.size() >= HDR_CTRL + 1 &&
        pack_room(packet.subspan(1, ROOM_CODE_LEN)) == conn.as_guest()->room() &&
        packet[HDR_CTRL] == ROLE_REMOTO)
        return true;
    refuse_join(conn, Drop::BadJoin, "guest JOIN for another room or role");
    return false;
}

}  // namespace vn
