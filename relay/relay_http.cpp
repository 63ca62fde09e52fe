// The relay's HTTP endpoint: listeners of an end's audio as Ogg Opus, and the metrics.
#include <algorithm>

#include "relay/listen_token.h"
#include "relay/relay_server.h"

namespace vn {

namespace {

// Serves an end's live audio and the relay's metrics over HTTP. An accepted socket passes the
// admission checks and becomes an HttpConnection, whose request on_http_request routes. A stream
// listener starts at once if the end's codec is known to be Opus; otherwise it waits until
// feed_listeners has seen an audio packet. feed_listeners muxes each packet once and gives the
// same page to the whole audience of that end. on_http_closed takes back the counts made at
// admission and on joining, and a muxer goes away with its last listener.
constexpr std::string_view kNoSuchRoom =
    "No such room, or nobody there in that role yet. Try again once the link is up.\n";

const char* role_name(std::uint8_t role) {
    return role == ROLE_STUDIO ? "STUDIO" : "REMOTO";
}

// The texts become label values in the metrics. A reason without a case of its own shows as
// "other", and two of them would produce duplicate series in metrics_text.
const char* drop_name(RelayServer::Drop d) {
    using D = RelayServer::Drop;
    switch (d) {
        case D::BadFrame:
            return "bad_frame";
        case D::BadJoin:
            return "bad_join";
        case D::JoinTimeout:
            return "join_timeout";
        case D::IdleTimeout:
            return "idle_timeout";
        case D::NotReading:
            return "not_reading";
        case D::WriteFailed:
            return "write_failed";
        case D::RoleTaken:
            return "role_taken";
        case D::Replaced:
            return "replaced";
        case D::RoomLimit:
            return "room_limit";
        case D::RoomNotListed:
            return "room_not_listed";
        case D::ConnectionLimit:
            return "connection_limit";
        case D::PerIpLimit:
            return "per_ip_limit";
        case D::Guessing:
            return "guessing";
        default:
            return "other";
    }
}

// Packs the code's bytes with the first one highest, so 01 02 03 gives 0x010203. The key has room
// for eight bytes; more would push the first ones out.
std::uint64_t key_of(const RoomCode& room) {
    std::uint64_t key = 0;
    for (auto b : room)
        key = (key << 8) | b;
    return key;
}

// Writes one metric in the Prometheus text format, where the HELP, TYPE and value lines must carry
// the same name. The help text goes in unescaped, so it must contain no line break or backslash.
void metric(std::string& out, const char* name, const char* type, const char* help,
            std::uint64_t value) {
    out += "# HELP velmora_relay_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE velmora_relay_";
    out += name;
    out += ' ';
    out += type;
    out += "\nvelmora_relay_";
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

void RelayServer::count_drop(Drop why) {
    // The enumerator's value is the array index, and metrics_text reads the slots back in the same
    // order up to Drop::Count.
    ++drops_[static_cast<int>(why)];
}

// Charges one connection to its address. Each true result must be matched by one release_address
// with the same text, or the address stays charged. With a limit of 3 a fourth open connection is
// refused; 0 means no limit, though the count is still kept.
bool RelayServer::admit_address(const std::string& address) {
    auto& n = per_address_[address];
    if (config_.max_per_ip != 0 && n >= config_.max_per_ip) {
        if (n == 0) per_address_.erase(address);
        return false;
    }
    ++n;
    return true;
}

void RelayServer::release_address(const std::string& address) {
    const auto it = per_address_.find(address);
    if (it == per_address_.end()) return;
    // Entries go away at zero, so the map does not grow with every address that ever connected.
    if (--it->second == 0) per_address_.erase(it);
}

void RelayServer::http_accept_next() {
    http_acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        on_http_accept(ec, std::move(socket));
    });
}

void RelayServer::on_http_accept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // Neither case starts another accept, which ends the accept chain at shutdown.
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        log("HTTP accept failed: " + ec.message());
        // Some accept failures, such as running out of file descriptors, would recur at once. The
        // pause keeps the loop from spinning until the condition clears.
        http_accept_retry_.expires_after(std::chrono::milliseconds(100));
        http_accept_retry_.async_wait([this](const asio::error_code& e) {
            if (!e && !stopping_) http_accept_next();
        });
        return;
    }
    asio::error_code ignored;
    std::string remote;
    const std::string address = client_address(socket, remote);
    // Listeners and the heads still being read share one bound: the listener cap plus room for
    // as many requests again.
    const bool full = http_connections_.size() >= 2 * config_.max_listeners + 64;
    const bool gone = address.empty();
    const bool guessing = !gone && guesses_.refused(address, RelayConnection::Clock::now());
    // admit_address must stay last: it charges the address when it succeeds, and the short circuit
    // keeps connections refused for another reason from being charged.
    if (gone || guessing || full || !admit_address(address)) {
        if (!gone)
            count_drop(guessing ? Drop::Guessing : full ? Drop::ConnectionLimit : Drop::PerIpLimit);
        socket.close(ignored);
        http_accept_next();
        return;
    }
    const std::uint64_t id = next_id_++;
    auto conn = std::make_shared<HttpConnection>(*this, std::move(socket), id);
    http_connections_.emplace(id, conn);
    // Both maps are filled before start, because the request and close handlers look the
    // connection up by id. The stored address is also what on_http_closed later releases.
    http_address_.emplace(id, address);
    conn->start();
    http_accept_next();
}

void RelayServer::log_http(const HttpConnection& conn, const std::string& text) {
    // The request line is never logged: its path is the room code.
    log("HTTP #" + std::to_string(conn.id()) + " " + conn.remote() + " " + text);
}

void RelayServer::count_http_answer(int status) {
    ++http_answers_[status];
}

void RelayServer::count_listener_drop() {
    // Relaxed order is enough, as this is a plain total that orders no other data.
    listeners_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RelayServer::count_listener_bytes(std::size_t n) {
    listener_bytes_ += n;
}

void RelayServer::on_http_request(HttpConnection& conn, const HttpRequest& req) {
    // Counts, logs and answers in one step. The reason in why goes only to the log, while the
    // client sees body.
    auto refuse = [&](int status, std::string_view body, const std::string& why) {
        count_http_answer(status);
        log_http(conn, std::to_string(status) + ": " + why);
        conn.answer(status, body);
    };
    switch (req.route) {
        case HttpRequest::Route::Error:
            refuse(req.status, std::string(req.reason) + ".\n", req.reason);
            return;
        case HttpRequest::Route::NotFound:
            refuse(404, "Not found. Listen at /ROOM/stream.\n", "no such path");
            return;
        case HttpRequest::Route::Metrics:
            // Counted before the text is built, so the metrics include the very request that
            // fetches them.
            count_http_answer(200);
            conn.answer(200, metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
            return;
        case HttpRequest::Route::Stream:
            break;
    }
    // The room by its listen token, or by its code where the operator allows that.
    const std::string& address = http_address_[conn.id()];
    auto it = rooms_.end();
    std::uint64_t key = 0;
    // A path with the form of a token is looked up only as a token: if it is unknown, it does not
    // fall through to the lookup by code.
    if (looks_like_listen_token(req.path_room)) {
        std::string token = req.path_room;
        // Lower-case hex digits are raised to match the map's keys, so a token typed as "ab12"
        // finds "AB12".
        for (char& c : token)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (const auto t = rooms_by_token_.find(token); t != rooms_by_token_.end()) {
            key = t->second;
            it = rooms_.find(key);
        }
    } else if (config_.listen_by_code) {
        key = key_of(req.room);
        it = rooms_.find(key);
    }
    // An unlisted room looks exactly like one nobody is in.
    if (it == rooms_.end() || !it->second.ends[req.role] ||
        (!config_.allowed_rooms.empty() && !config_.allowed_rooms.contains(key))) {
        // False means the guess budget has already answered or will answer later. Calling refuse
        // as well would answer and count the request twice.
        if (spend_http_guess(conn, 404, kNoSuchRoom))
            refuse(404, kNoSuchRoom, "no such room or end");
        return;
    }
    if (config_.max_listeners_per_ip != 0 &&
        listeners_by_address_[address] >= config_.max_listeners_per_ip) {
        refuse(503, "Too many listeners from your address; try again later.\n",
               "listener limit per address (" + std::to_string(config_.max_listeners_per_ip) +
                   ") reached");
        return;
    }
    Room& room = it->second;
    // The room limit covers both ends together: 6 listeners on one and 4 on the other count as 10.
    const std::size_t in_room =
        room.listened[0].listeners.size() + room.listened[1].listeners.size();
    if (listener_count_ >= config_.max_listeners) {
        refuse(503, "Too many listeners on this relay; try again later.\n",
               "listener limit (" + std::to_string(config_.max_listeners) + ") reached");
        return;
    }
    if (in_room >= config_.max_listeners_per_room) {
        refuse(503, "Too many listeners in this room; try again later.\n",
               "room listener limit (" + std::to_string(config_.max_listeners_per_room) +
                   ") reached in " + room_label(key));
        return;
    }
    const RelayConnection& holder = *room.ends[req.role];
    // Only a codec already found to be PCM is refused here. An unknown one passes, and
    // end_listeners answers the waiting listener if it turns out to be PCM.
    if (holder.codec == RelayConnection::Codec::Pcm) {
        constexpr std::string_view kPcm =
            "This end sends uncompressed audio (its program has no Opus), which the relay "
            "cannot stream. Install Opus at that end.\n";
        if (spend_http_guess(conn, 409, kPcm))
            refuse(409, kPcm, "end sends uncompressed audio in " + room_label(key));
        return;
    }
    // All of this is set before anything is sent. If the connection closes, on_http_closed uses
    // room_key and role to find the listener list, and detach_listener uses the listener flag to
    // take the counts back.
    conn.in_room = true;
    conn.listener = true;
    conn.room_key = key;
    conn.role = req.role;
    ++listeners_by_address_[address];
    room.listened[req.role].listeners.push_back(conn.shared_from_this());
    listeners_.store(++listener_count_, std::memory_order_relaxed);
    log_http(conn, std::string("listening to ") + role_name(req.role) + " in " + room_label(key));
    if (holder.codec == RelayConnection::Codec::Opus)
        start_listener(room, req.role, conn);
    else
        conn.wait_for_audio();  // the head waits until the codec is known
}

// The first listener of an end creates its muxer, with a fresh serial number so that a restarted
// stream is distinct from the earlier one. The headers are numbered for the next page, so this
// must run before that page is cut.
void RelayServer::start_listener(Room& room, std::uint8_t role, HttpConnection& conn) {
    Listened& l = room.listened[role];
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(next_serial_++, config_.page_frames);
    count_http_answer(200);
    conn.begin_stream(l.mux->headers_for_listener());
}

// Takes back the listener counts once; the flag makes a repeated call harmless. It does not remove
// the connection from the room's list, which is left to the caller.
void RelayServer::detach_listener(HttpConnection& conn) {
    conn.in_room = false;
    if (!conn.listener) return;
    conn.listener = false;
    listeners_.store(--listener_count_, std::memory_order_relaxed);
    if (const auto a = http_address_.find(conn.id()); a != http_address_.end()) {
        const auto n = listeners_by_address_.find(a->second);
        if (n != listeners_by_address_.end() && --n->second == 0) listeners_by_address_.erase(n);
    }
}

// True tells the caller to send its own answer. False means the request is dealt with here: either
// refused with 429 at once, or given the caller's status and body after guess_delay.
bool RelayServer::spend_http_guess(HttpConnection& conn, int status, std::string_view body) {
    const auto a = http_address_.find(conn.id());
    if (a == http_address_.end()) return true;
    std::string report;
    const auto verdict = guesses_.fail(a->second, RelayConnection::Clock::now(), report);
    if (!report.empty()) log(report);
    if (verdict == GuessBudget::Verdict::Answer) return true;
    count_drop(Drop::Guessing);
    // A held answer is counted now, under the status it will carry, even if the client leaves
    // before it is sent.
    count_http_answer(verdict == GuessBudget::Verdict::Refuse ? 429 : status);
    if (verdict == GuessBudget::Verdict::Refuse) {
        conn.answer(429, "Too many requests for unknown streams; try again later.\n");
        return false;
    }
    // Held back, without a log line: the summary above speaks for the address.
    auto timer = std::make_shared<asio::steady_timer>(io_, config_.guess_delay);
    held_answers_.push_back(timer);
    // The handler owns what it needs until the delay is over: the timer, the connection, and its
    // own copy of body, since the caller's view may not last that long.
    timer->async_wait([this, timer, status, body = std::string(body),
                       c = conn.shared_from_this()](const asio::error_code& ec) {
        // The timer leaves the list even when the wait was cancelled, so this comes before the
        // error check.
        std::erase(held_answers_, timer);
        if (ec || c->closed()) return;
        c->answer(status, body);
    });
    return false;
}

void RelayServer::end_listeners(Room& room, std::uint8_t role, bool pcm) {
    // The list is moved out first because closing a listener calls back into the server, which
    // must not change the list being walked.
    auto listeners = std::move(room.listened[role].listeners);
    room.listened[role].listeners.clear();
    room.listened[role].mux.reset();
    for (auto& c : listeners) {
        // Detaching before close clears in_room and listener, so on_http_closed neither searches
        // the room's list nor lowers the counts again.
        detach_listener(*c);
        // Only a waiting listener can still be given a status. One that is streaming has had its
        // 200 response begun and can only be closed.
        if (c->state() == HttpConnection::State::Waiting && pcm) {
            count_http_answer(409);
            c->answer(409,
                      "This end sends uncompressed audio (its program has no Opus), which "
                      "the relay cannot stream. Install Opus at that end.\n");
        } else {
            c->close(pcm ? "end sends uncompressed audio" : "stream ended");
        }
    }
}

// Runs for each AUDIO packet of an end. A packet that is no longer than its header carries no
// sound and is ignored before the codec is decided.
void RelayServer::feed_listeners(RelayConnection& from, std::span<const std::uint8_t> packet) {
    const auto it = rooms_.find(from.room_key);
    if (it == rooms_.end() || packet.size() <= HDR_AUDIO) return;
    Room& room = it->second;
    Listened& l = room.listened[from.role];
    const auto payload = packet.subspan(HDR_AUDIO);
    // Found once per end, so that a listener who comes later is answered at once.
    if (from.codec == RelayConnection::Codec::Unknown)
        from.codec = is_pcm_fallback_payload(payload) ? RelayConnection::Codec::Pcm
                                                      : RelayConnection::Codec::Opus;
    if (l.listeners.empty()) return;
    if (from.codec == RelayConnection::Codec::Pcm) {
        end_listeners(room, from.role, true);
        return;
    }
    // A packet of another length would put every later page at the wrong time.
    if (!is_opus_20ms(payload)) return;
    // push_page or begin_stream may close a listener. While this flag is set, on_http_closed
    // leaves the list and the muxer alone, as both are in use here; closed listeners are removed
    // after the loops.
    fanning_out_ = true;
    // Waiting listeners start before the packet is added. If the next page is 7, they get headers
    // 5 and 6 and then page 7; after that page was cut, the headers would be 6 and 7 and clash
    // with it.
    for (std::size_t i = 0; i < l.listeners.size(); ++i)
        if (l.listeners[i]->state() == HttpConnection::State::Waiting)
            start_listener(room, from.role, *l.listeners[i]);
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(next_serial_++, config_.page_frames);
    // No page comes back while packets are gathering: with page_frames at 5, every fifth packet
    // yields one, about every 100 ms.
    if (const auto page = l.mux->add_frame(payload)) {
        for (std::size_t i = 0; i < l.listeners.size(); ++i)
            l.listeners[i]->push_page(page);
    }
    fanning_out_ = false;
    std::erase_if(l.listeners, [](const auto& c) { return c->closed(); });
    // Packets gathered for an unfinished page are discarded with the muxer, and the next listener
    // begins a new stream.
    if (l.listeners.empty()) l.mux.reset();
}

void RelayServer::on_http_closed(HttpConnection& conn, HttpConnection::State was,
                                 const std::string& reason, bool left) {
    // Connections that only fetched metrics or got an error are not logged again when they close.
    if (conn.listener || was == HttpConnection::State::Streaming)
        log_http(conn, std::string(left ? "listener left: " : "listener dropped: ") + reason);
    // Read before detach_listener, which clears it.
    const bool in_room = conn.in_room;
    // This must run while http_address_ still has the entry: detach_listener needs the address to
    // lower its listener count, and the entry is erased further down.
    detach_listener(conn);
    if (in_room && !fanning_out_) {
        const auto it = rooms_.find(conn.room_key);
        if (it != rooms_.end()) {
            Listened& l = it->second.listened[conn.role];
            std::erase_if(l.listeners, [&](const auto& c) { return c.get() == &conn; });
            if (l.listeners.empty()) l.mux.reset();
        }
    }
    const auto it = http_connections_.find(conn.id());
    if (it == http_connections_.end()) return;
    if (const auto a = http_address_.find(conn.id()); a != http_address_.end()) {
        release_address(a->second);
        http_address_.erase(a);
    }
    // The caller may still be inside this connection: release it from a later handler.
    asio::post(io_, [keep = std::move(it->second)] {});
    http_connections_.erase(it);
}

std::string RelayServer::metrics_text() const {
    std::size_t paired = 0;
    for (const auto& [key, room] : rooms_)
        if (room.ends[0] && room.ends[1]) ++paired;
    std::string out;
    out.reserve(4096);
    metric(out, "connections", "gauge", "Relay connections open.", connections_.size());
    metric(out, "rooms", "gauge", "Rooms open.", rooms_.size());
    metric(out, "rooms_paired", "gauge", "Rooms with both ends in.", paired);
    metric(out, "packets_received_total", "counter", "Packets received from ends.",
           packets_received_.load(std::memory_order_relaxed));
    metric(out, "packets_forwarded_total", "counter", "Packets forwarded to the other end.",
           packets_forwarded_.load(std::memory_order_relaxed));
    metric(out, "bytes_forwarded_total", "counter",
           "Bytes forwarded to the other end, length prefixes included.", bytes_forwarded_);
    metric(out, "audio_dropped_total", "counter",
           "AUDIO packets dropped because the receiving end's queue was full.",
           audio_dropped_.load(std::memory_order_relaxed));
    out +=
        "# HELP velmora_relay_drops_total Connections closed or refused by the relay, by "
        "reason.\n# TYPE velmora_relay_drops_total counter\n";
    for (int i = 0; i < static_cast<int>(Drop::Count); ++i) {
        out += "velmora_relay_drops_total{reason=\"";
        out += drop_name(static_cast<Drop>(i));
        out += "\"} " + std::to_string(drops_[i]) + "\n";
    }
    // Slow listeners are counted outside drops_, so their line is added by hand. It must directly
    // follow the loop, because the Prometheus format keeps all lines of one metric together.
    out += "velmora_relay_drops_total{reason=\"slow_listener\"} " +
           std::to_string(listeners_dropped_.load(std::memory_order_relaxed)) + "\n";
    metric(out, "listeners", "gauge", "HTTP listeners attached to an end.", listener_count_);
    metric(out, "listener_bytes_total", "counter", "Bytes sent to HTTP clients.", listener_bytes_);
    out +=
        "# HELP velmora_relay_http_responses_total HTTP requests answered, by status.\n"
        "# TYPE velmora_relay_http_responses_total counter\n";
    // The copy is sorted by status code so that the lines come in the same order at every scrape.
    std::vector<std::pair<int, std::uint64_t>> answers(http_answers_.begin(), http_answers_.end());
    std::sort(answers.begin(), answers.end());
    for (const auto& [code, n] : answers)
        out += "velmora_relay_http_responses_total{code=\"" + std::to_string(code) + "\"} " +
               std::to_string(n) + "\n";
    return out;
}

}  // namespace vn
