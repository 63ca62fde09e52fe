// The guest page's side of the relay: its files over HTTP(S), and a browser's WebSocket end
// (a Beast client here) seated against a TCP studio, with every refusal and limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_client.h"
#include "relay/http/guest_files.h"
#include "relay/core/drop_report.h"
#include "relay/core/listen_token.h"
#include "relay/core/room_seats.h"
#include "relay_fixture.h"
#include "relay_test_client.h"
#include "proxy_v2_header.h"
#include "support/test_pki.h"

namespace vn::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using Tcp = net::ip::tcp;

constexpr const char* kListenKey = "guest test key";

// What a studio learns in its JOIN_ACK: the listen token, then the guest key.
struct Link {
    std::string token, key;
};

Link studio_join(TestClient& studio, const RoomCode& r) {
    if (!studio.join(r, ROLE_STUDIO)) return {};
    const Bytes ack = studio.next();
    if (ack.size() != 1 + 2 * LISTEN_TOKEN_LEN || ack[0] != PKT_JOIN_ACK) return {};
    return {std::string(ack.begin() + 1, ack.begin() + 1 + LISTEN_TOKEN_LEN),
            std::string(ack.begin() + 1 + LISTEN_TOKEN_LEN, ack.end())};
}

struct WsOptions {
    std::string ca;  // PEM file: connect with TLS and check the relay's certificate
    Bytes prefix;    // sent before the request (a PROXY header)
    int rcvbuf = 0;  // > 0: a small receive buffer, for a slow reader
};

WsOptions over_tls(const std::string& ca) {
    WsOptions o;
    o.ca = ca;
    return o;
}

// A browser's side of the guest link, every wait bounded. Over TLS when given the CA file.
class WsClient {
  public:
    using Options = WsOptions;

    WsClient(std::uint16_t port, const std::string& path, Options o = {}) {
        Tcp::socket sock(io_);
        sock.open(Tcp::v4());
        if (o.rcvbuf > 0) sock.set_option(net::socket_base::receive_buffer_size(o.rcvbuf));
        boost::system::error_code ec;
        sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return;
        if (!o.prefix.empty()) net::write(sock, net::buffer(o.prefix), ec);
        if (o.ca.empty()) {
            plain_.emplace(std::move(sock));
        } else {
            ctx_.emplace(net::ssl::context::tls_client);
            ctx_->load_verify_file(o.ca);
            tls_.emplace(net::ssl::stream<Tcp::socket>(std::move(sock), *ctx_));
            tls_->next_layer().set_verify_mode(net::ssl::verify_peer);
            tls_->next_layer().set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
            bool done = false;
            tls_->next_layer().async_handshake(net::ssl::stream_base::client,
                                               [&](boost::system::error_code e) {
                                                   done = true;
                                                   ec = e;
                                               });
            if (!run(done) || ec) return;
        }
        bool done = false;
        with([&](auto& ws) {
            ws.async_handshake("127.0.0.1", path, [&](boost::system::error_code e) {
                done = true;
                ec = e;
            });
        });
        open_ = run(done) && !ec;
    }

    bool open() const { return open_; }

    bool send_text(const std::string& text) { return write(net::buffer(text), true); }
    // Leaves as a browser's tab does when it closes.
    bool close() {
        bool done = false;
        boost::system::error_code ec;
        with([&](auto& ws) {
            ws.async_close(websocket::close_code::going_away, [&](boost::system::error_code e) {
                done = true;
                ec = e;
            });
        });
        open_ = false;
        return run(done) && !ec;
    }
    bool send(const Bytes& packet) { return write(net::buffer(packet), false); }

    struct Message {
        enum class Kind { Text, Binary, Closed, Timeout } kind = Kind::Timeout;
        std::string data;
        int close_code = 0;
        Bytes bytes() const { return Bytes(data.begin(), data.end()); }
    };

    Message read(std::chrono::milliseconds timeout = 5s) {
        Message m;
        if (!open_) {
            m.kind = Message::Kind::Closed;
            return m;
        }
        bool done = false;
        boost::system::error_code ec;
        bool text = false;
        with([&](auto& ws) {
            ws.async_read(in_, [&](boost::system::error_code e, std::size_t) {
                done = true;
                ec = e;
                text = ws.got_text();
            });
        });
        if (!run(done, timeout)) return m;
        if (ec) {
            m.kind = Message::Kind::Closed;
            with([&](auto& ws) { m.close_code = ws.reason().code; });
            open_ = false;
            return m;
        }
        m.kind = text ? Message::Kind::Text : Message::Kind::Binary;
        m.data = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        return m;
    }

    // The next binary message's packet type, skipping none; -1 when none came.
    int next_type(std::chrono::milliseconds timeout = 5s) {
        const Message m = read(timeout);
        return m.kind == Message::Kind::Binary && !m.data.empty()
                   ? static_cast<std::uint8_t>(m.data[0])
                   : -1;
    }

    // The code the relay closes with, messages before it skipped; -1 when it did not close.
    int close_code(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const Message m = read(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (m.kind == Message::Kind::Closed) return m.close_code;
            if (m.kind == Message::Kind::Timeout) return -1;
        }
        return -1;
    }

    // The key, the relay's answer, and the JOIN as REMOTO: true once JOIN_ACK came.
    bool join(const std::string& key, const RoomCode& r, std::string* answer = nullptr) {
        if (!send_text(key)) return false;
        const Message ok = read();
        if (answer) *answer = ok.data;
        if (ok.kind != Message::Kind::Text) return false;
        return send(build_join(r, ROLE_REMOTO)) && next_type() == PKT_JOIN_ACK;
    }

  private:
    template <class F>
    void with(F&& f) {
        if (tls_)
            f(*tls_);
        else
            f(*plain_);
    }

    bool write(net::const_buffer b, bool text) {
        if (!open_) return false;
        bool done = false;
        boost::system::error_code ec;
        with([&](auto& ws) {
            ws.text(text);
            ws.async_write(b, [&](boost::system::error_code e, std::size_t) {
                done = true;
                ec = e;
            });
        });
        return run(done) && !ec;
    }

    bool run(bool& done, std::chrono::milliseconds timeout = 5s) {
        io_.restart();
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < end)
            io_.run_one_for(std::chrono::milliseconds(20));
        return done;
    }

    net::io_context io_;
    std::optional<net::ssl::context> ctx_;
    std::optional<websocket::stream<Tcp::socket>> plain_;
    std::optional<websocket::stream<net::ssl::stream<Tcp::socket>>> tls_;
    beast::flat_buffer in_;
    bool open_ = false;
};

RelayConfig guest_config() {
    RelayConfig cfg;
    cfg.listen_key = kListenKey;
    return cfg;
}

std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string header_of(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 2);
}

std::string get(std::uint16_t port, const std::string& path) {
    HttpClient c(port);
    if (!c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    if (c.read_status() < 0) return {};
    c.read_to_close(5s);
    return c.head() + c.body();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The room names of `count` loops, one whose rooms live on each.
std::vector<std::string> names_per_loop(std::size_t loops) {
    std::vector<std::string> names(loops);
    for (int i = 0, found = 0; found < static_cast<int>(loops); ++i) {
        const std::string name = "G" + std::to_string(i);
        auto& slot = names[room_loop(pack_room(encode_room(name)), loops)];
        if (slot.empty()) {
            slot = name;
            ++found;
        }
    }
    return names;
}

// The studio's and the guest's packets both ways: AUDIO, CUE, CHAT and REPORT.
void expect_carries_both_ways(TestClient& studio, WsClient& guest, const RoomCode& r) {
    Bytes audio(HDR_AUDIO + 40, 0x5A);
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(audio.data(), HDR_AUDIO), r, 7);
    ASSERT_TRUE(studio.send(audio));
    auto m = guest.read();
    ASSERT_EQ(m.kind, WsClient::Message::Kind::Binary);
    EXPECT_EQ(m.bytes(), audio);
    ASSERT_TRUE(studio.send(build_cue(r, true)));
    EXPECT_EQ(guest.read().bytes(), build_cue(r, true));
    const Bytes from_studio = *build_chat(r, "Regia", "in onda tra 10 secondi");
    ASSERT_TRUE(studio.send(from_studio));
    EXPECT_EQ(guest.read().bytes(), from_studio);
    const Bytes report_to_guest = build_report(r, Report{Report::From::FarEnd, 0, 1000, 126, 0, 50, 0});
    ASSERT_TRUE(studio.send(report_to_guest));
    EXPECT_EQ(guest.read().bytes(), report_to_guest);

    Bytes back(HDR_AUDIO + 33, 0xA5);
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(back.data(), HDR_AUDIO), r, 0);
    ASSERT_TRUE(guest.send(back));
    EXPECT_EQ(studio.next(), back);
    const Bytes from_guest = *build_chat(r, "Ospite", "ci sono");
    ASSERT_TRUE(guest.send(from_guest));
    EXPECT_EQ(studio.next(), from_guest);
    const Bytes report_to_studio =
        build_report(r, Report{Report::From::FarEnd, Report::kDraining, 1000, 40, 120, 49, 1});
    ASSERT_TRUE(guest.send(report_to_studio));
    EXPECT_EQ(studio.next(), report_to_studio);
}

// Seats a guest against a studio: the key answered "ok ROOM", both ends told of the other.
void expect_pairs(Relay& relay, std::uint16_t ws_port, const std::string& code,
                  WsClient::Options o = {}) {
    SCOPED_TRACE("room " + code);
    const RoomCode r = room(code);
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    ASSERT_EQ(link.key.size(), LISTEN_TOKEN_LEN);
    WsClient guest(ws_port, "/" + link.token + "/ws", o);
    ASSERT_TRUE(guest.open());
    std::string answer;
    ASSERT_TRUE(guest.join(link.key, r, &answer));
    EXPECT_EQ(answer, "ok " + code);
    EXPECT_EQ(guest.next_type(), PKT_PEER_READY);
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
    expect_carries_both_ways(studio, guest, r);
    for (const auto& line : relay.lines())
        EXPECT_EQ(line.find(link.key), std::string::npos) << line;
}

TEST(RelayGuestPage, EveryFileIsServedAsItIsOnDisk) {
    Relay relay(guest_config());
    const std::string token = listen_token(kListenKey, room("ANY"));  // no room needed
    const fs::path dir = fs::path(VN_SOURCE_DIR) / "relay" / "web" / "guest";
    const std::vector<std::pair<std::string, std::string>> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}};
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string got = get(relay.http_port(), "/" + token + "/guest/" + name);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
        const std::string head = header_of(got);
        EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
        for (const auto& [ext, type] : types) {
            if (name.ends_with(ext)) {
                EXPECT_NE(head.find("Content-Type: " + type + "\r\n"), std::string::npos) << head;
            }
        }
        std::string want = read_file(entry.path());
        if (name == "index.html") {
            // No HTTPS here: the meta element is left empty.
            const auto at = want.find("__VN_HTTPS_PORT__");
            ASSERT_NE(at, std::string::npos);
            want.erase(at, std::string_view("__VN_HTTPS_PORT__").size());
        }
        EXPECT_EQ(body_of(got), want);
        ++files;
    }
    EXPECT_GE(files, 5);
    // The page itself, at the address the guest link holds, in either case of the token.
    std::string lower = token;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& t : {token, lower}) {
        const std::string page = get(relay.http_port(), "/" + t + "/guest");
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_NE(page.find("<meta name=\"vn-https-port\" content=\"\">"), std::string::npos);
    }
}

TEST(RelayGuestPage, NamesOutsideThePageAreRefused) {
    Relay relay(guest_config());
    const std::string token = listen_token(kListenKey, room("ANY"));
    const struct {
        std::string path;
        int status;
    } cases[] = {
        {"/" + token + "/guest/nothing.js", 404},
        {"/" + token + "/guest/relay_server.cpp", 404},
        {"/" + token + "/guest/..", 400},
        {"/" + token + "/guest/%2e%2e", 400},
        {"/" + token + "/guest/..%2F..%2Frelay_server.cpp", 400},
        {"/" + token + "/guest/../../etc/passwd", 400},
        {"/" + token + "/guest/app.js/x", 404},
        {"/" + token + "/guest/", 400},
        {"/NOTATOKEN/guest", 404},
        {"/" + token.substr(1) + "/guest", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got = get(relay.http_port(), c.path);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
        EXPECT_EQ(got.find("import "), std::string::npos);
    }
    // The table the relay serves from holds the page and nothing else.
    EXPECT_NE(find_guest_file("app.js"), nullptr);
    EXPECT_EQ(find_guest_file("../app.js"), nullptr);
    EXPECT_EQ(find_guest_file(""), nullptr);
}

TEST(RelayGuestLink, PairsWithTheStudioAndCarriesEverythingBothWays) {
    Relay relay(guest_config());
    expect_pairs(relay, relay.http_port(), "GST");
    EXPECT_TRUE(relay.wait_log("(WebSocket) joined room"));
}

TEST(RelayGuestLink, RefusalsCloseWithTheirCodes) {
    RelayConfig cfg = guest_config();
    cfg.holder_quiet_paired = std::chrono::seconds(30);
    cfg.holder_quiet_alone = std::chrono::seconds(30);
    Relay relay(cfg);
    const RoomCode r = room("REF");
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    ASSERT_EQ(link.key.size(), LISTEN_TOKEN_LEN);
    const std::string ws = "/" + link.token + "/ws";

    {
        WsClient wrong(relay.http_port(), ws);
        ASSERT_TRUE(wrong.open());
        std::string bad = link.key;
        bad[0] = bad[0] == 'A' ? 'B' : 'A';
        ASSERT_TRUE(wrong.send_text(bad));
        EXPECT_EQ(wrong.close_code(), 4401);
    }
    {
        WsClient binary(relay.http_port(), ws);
        ASSERT_TRUE(binary.open());
        ASSERT_TRUE(binary.send(Bytes(link.key.begin(), link.key.end())));
        EXPECT_EQ(binary.close_code(), 4401);
    }
    {
        WsClient nobody(relay.http_port(), "/" + listen_token(kListenKey, room("NONE")) + "/ws");
        ASSERT_TRUE(nobody.open());
        ASSERT_TRUE(nobody.send_text(link.key));
        EXPECT_EQ(nobody.close_code(), 4404);
    }
    WsClient first(relay.http_port(), ws);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.join(link.key, r));
    {
        WsClient second(relay.http_port(), ws);
        ASSERT_TRUE(second.open());
        ASSERT_TRUE(second.send_text(link.key));
        EXPECT_EQ(second.close_code(), 4409);
    }
    // The live guest keeps its place and its link.
    EXPECT_EQ(first.next_type(), PKT_PEER_READY);
    ASSERT_TRUE(studio.send(build_cue(r, true)));
    EXPECT_EQ(first.read().bytes(), build_cue(r, true));

    // A JOIN for another room or role than the key's is refused.
    TestClient other(relay.port());
    const Link other_link = studio_join(other, room("OTH"));
    for (const auto& join : {build_join(r, ROLE_REMOTO), build_join(room("OTH"), ROLE_STUDIO)}) {
        WsClient g(relay.http_port(), "/" + other_link.token + "/ws");
        ASSERT_TRUE(g.open());
        ASSERT_TRUE(g.send_text(other_link.key));
        ASSERT_EQ(g.read().data, "ok OTH");
        ASSERT_TRUE(g.send(join));
        EXPECT_NE(g.close_code(), -1);
    }
    EXPECT_EQ(other.next_type(200ms), -1);  // nothing came into that room
    for (const auto& line : relay.lines()) {
        EXPECT_EQ(line.find(link.key), std::string::npos) << line;
        EXPECT_EQ(line.find(other_link.key), std::string::npos) << line;
    }
}

TEST(RelayGuestLink, AGuestThatLeavesFreesThePlaceAtOnce) {
    Relay relay(guest_config());
    const RoomCode r = room("BYE");
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    WsClient first(relay.http_port(), "/" + link.token + "/ws");
    ASSERT_TRUE(first.join(link.key, r));
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
    ASSERT_TRUE(first.close());
    EXPECT_TRUE(relay.wait_log("(WebSocket) left room"));
    WsClient second(relay.http_port(), "/" + link.token + "/ws");
    ASSERT_TRUE(second.join(link.key, r));
    EXPECT_EQ(second.next_type(), PKT_PEER_READY);
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
}

TEST(RelayGuestLink, MessagesThatAreNoPacketsClose) {
    Relay relay(guest_config());
    const RoomCode r = room("MSG");
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    const struct {
        const char* what;
        bool text;
        std::size_t size;
        int code;
    } cases[] = {
        {"text after the key", true, 10, 1003},
        {"an empty message", false, 0, 1003},
        {"larger than any packet", false, MAX_PACKET + 1, 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WsClient g(relay.http_port(), "/" + link.token + "/ws");
        ASSERT_TRUE(g.join(link.key, r));
        EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
        const std::string body(c.size, 'x');
        ASSERT_TRUE(c.text ? g.send_text(body) : g.send(Bytes(body.begin(), body.end())));
        EXPECT_EQ(g.close_code(), c.code);
    }
}

TEST(RelayGuestLink, AQuietGuestIsReplacedByTheNextOne) {
    RelayConfig cfg = guest_config();
    cfg.holder_quiet_paired = std::chrono::milliseconds(300);
    cfg.holder_quiet_alone = std::chrono::milliseconds(300);
    Relay relay(cfg);
    const RoomCode r = room("RPL");
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    WsClient first(relay.http_port(), "/" + link.token + "/ws");
    ASSERT_TRUE(first.join(link.key, r));
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
    std::this_thread::sleep_for(400ms);  // past the quiet bound: no packet from the first
    WsClient second(relay.http_port(), "/" + link.token + "/ws");
    ASSERT_TRUE(second.join(link.key, r));
    EXPECT_EQ(second.next_type(), PKT_PEER_READY);
    EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
    EXPECT_NE(first.close_code(), -1);
    expect_carries_both_ways(studio, second, r);
}

TEST(RelayGuestLink, WrongKeysSpendTheAddressesGuessingBudget) {
    RelayConfig cfg = guest_config();
    cfg.guess_burst = 3;
    cfg.guess_delay = std::chrono::milliseconds(50);
    Relay relay(cfg);
    TestClient studio(relay.port());
    const Link link = studio_join(studio, room("BDG"));
    int code = 0, tries = 0;
    while (code != 4429 && tries < 10) {
        WsClient g(relay.http_port(), "/" + link.token + "/ws");
        if (!g.open()) break;  // refused at the door once locked out
        ASSERT_TRUE(g.send_text(std::string(LISTEN_TOKEN_LEN, '0')));
        code = g.close_code();
        ++tries;
        if (code != 4429) {
            EXPECT_EQ(code, 4401);
        }
    }
    EXPECT_EQ(code, 4429);
    EXPECT_LE(tries, 2 * 3 + 1);
    // The right key from that address is not let in either while it is locked out.
    WsClient late(relay.http_port(), "/" + link.token + "/ws");
    EXPECT_FALSE(late.open() && late.join(link.key, room("BDG")));
}

TEST(RelayGuestLink, CountsInTheConnectionLimits) {
    {
        RelayConfig cfg = guest_config();
        cfg.max_connections = 2;
        Relay relay(cfg);
        TestClient studio(relay.port());
        const Link link = studio_join(studio, room("LIM"));
        WsClient guest(relay.http_port(), "/" + link.token + "/ws");
        ASSERT_TRUE(guest.join(link.key, room("LIM")));
        EXPECT_EQ(relay.stats().connections_open, 2u);
        TestClient third(relay.port());
        EXPECT_TRUE(third.closed_by_relay());
        WsClient fourth(relay.http_port(), "/" + link.token + "/ws");
        EXPECT_FALSE(fourth.open());  // answered 503 instead of the upgrade
    }
    {
        RelayConfig cfg = guest_config();
        cfg.max_per_ip = 2;
        Relay relay(cfg);
        TestClient studio(relay.port());
        const Link link = studio_join(studio, room("PIP"));
        WsClient guest(relay.http_port(), "/" + link.token + "/ws");
        ASSERT_TRUE(guest.join(link.key, room("PIP")));
        WsClient more(relay.http_port(), "/" + link.token + "/ws");
        EXPECT_FALSE(more.open());
        TestClient end(relay.port());
        EXPECT_TRUE(end.closed_by_relay());
    }
}

TEST(RelayGuestLink, ASlowGuestHasAudioDroppedNotQueuedWithoutBound) {
    RelayConfig cfg = guest_config();
    cfg.send_buffer = 4096;
    cfg.queue_audio_packets = 20;
    Relay relay(cfg);
    const RoomCode r = room("SLW");
    TestClient studio(relay.port());
    const Link link = studio_join(studio, r);
    WsOptions slow;
    slow.rcvbuf = 4096;
    WsClient guest(relay.http_port(), "/" + link.token + "/ws", slow);
    ASSERT_TRUE(guest.join(link.key, r));
    ASSERT_EQ(guest.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);
    // The guest reads nothing more while the studio sends far more than any buffer holds.
    Bytes audio(HDR_AUDIO + 1000, 0x11);
    const auto before = relay.stats().packets_received;
    for (std::uint32_t seq = 0; seq < 2000; ++seq) {
        write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(audio.data(), HDR_AUDIO), r, seq);
        ASSERT_TRUE(studio.send(audio));
    }
    // Counted once the relay has taken in every packet, not while it still reads them.
    EXPECT_TRUE(relay.wait_stats(
        [&](const auto& s) { return s.packets_received >= before + 2000; }));
    const auto s = relay.stats();
    EXPECT_LE(s.queue_high_water, cfg.queue_audio_packets * audio.size() + 64 * 1024);
    EXPECT_GT(s.audio_dropped, 1000u);
    // The relay reports at most four times a second: one more packet a quarter second on,
    // dropped as well, is due a REPORT.
    std::this_thread::sleep_for(DropReport::kGap);
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(audio.data(), HDR_AUDIO), r, 2000);
    ASSERT_TRUE(studio.send(audio));
    // A cue still goes through, ahead of the audio.
    ASSERT_TRUE(studio.send(build_cue(r, true)));
    bool cue = false;
    for (int i = 0; i < 200 && !cue; ++i) {
        const auto m = guest.read(2s);
        if (m.kind != WsClient::Message::Kind::Binary) break;
        cue = !m.data.empty() && static_cast<std::uint8_t>(m.data[0]) == PKT_CUE;
    }
    EXPECT_TRUE(cue);
    // The studio was told, by the relay, of what its guest missed.
    const Bytes told = studio.next();
    ASSERT_FALSE(told.empty());
    const Received rep = parse_packet(told);
    ASSERT_EQ(rep.kind, Received::Kind::Report);
    EXPECT_EQ(rep.report.from, Report::From::Relay);
    EXPECT_GT(rep.report.lost, 0);
}

TEST(RelayGuestLink, WorksOnEveryLoop) {
    RelayConfig cfg = guest_config();
    cfg.threads = 2;
    Relay relay(cfg);
    for (const auto& name : names_per_loop(2))
        expect_pairs(relay, relay.http_port(), name);
}

// On a relay of four loops every kind of client is handed to its room's loop: the log must
// still name the client its PROXY header named, never the balancer.
TEST(RelayGuestLink, BehindABalancerEveryKindIsNamedByItsHeaderOnEveryLoop) {
    RelayConfig cfg = guest_config();
    cfg.proxy_protocol = true;
    cfg.threads = 4;
    Relay relay(cfg);
    const auto names = names_per_loop(4);
    std::vector<std::unique_ptr<TestClient>> studios;
    std::vector<std::unique_ptr<WsClient>> guests;
    std::vector<std::unique_ptr<HttpClient>> listeners;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const RoomCode r = room(names[i]);
        const std::string n = std::to_string(10 + i);
        auto& studio = *studios.emplace_back(std::make_unique<TestClient>(relay.port()));
        ASSERT_TRUE(studio.send_raw(v4_header(("192.0.2." + n).c_str(), 1000)));
        const Link link = studio_join(studio, r);
        ASSERT_EQ(link.key.size(), LISTEN_TOKEN_LEN);
        WsOptions proxied;
        proxied.prefix = v4_header(("198.51.100." + n).c_str(), 5555);
        auto& guest = *guests.emplace_back(
            std::make_unique<WsClient>(relay.http_port(), "/" + link.token + "/ws", proxied));
        ASSERT_TRUE(guest.join(link.key, r));
        EXPECT_EQ(guest.next_type(), PKT_PEER_READY);
        EXPECT_EQ(studio.next_type(), PKT_PEER_READY);
        expect_carries_both_ways(studio, guest, r);
        auto& listener = *listeners.emplace_back(std::make_unique<HttpClient>(relay.http_port()));
        const Bytes header = v4_header(("203.0.113." + n).c_str(), 7000);
        ASSERT_TRUE(listener.send(std::string(header.begin(), header.end()) + "GET /" +
                                  link.token + "/stream?role=studio HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(relay.wait_log("192.0.2." + n + ":1000 connected"));
        EXPECT_TRUE(relay.wait_log("198.51.100." + n + ":5555 (WebSocket) joined"));
        EXPECT_TRUE(relay.wait_log("203.0.113." + n + ":7000 listening to STUDIO"));
    }
    for (const auto& l : relay.lines()) {
        if (!l.starts_with("listening")) {
            EXPECT_EQ(l.find("127.0.0.1:"), std::string::npos) << l;
        }
    }
}

TEST(RelayGuestLink, OverTlsOnEveryLoop) {
    TestPki pki;
    const auto files = pki.issue("server", {"localhost"}, {"127.0.0.1"});
    RelayConfig cfg = guest_config();
    cfg.tls_cert = files.cert;
    cfg.tls_key = files.key;
    cfg.threads = 2;
    Relay relay(cfg);
    const std::uint16_t https = relay.server().https_port();
    ASSERT_NE(https, 0);
    for (const auto& name : names_per_loop(2))
        expect_pairs(relay, https, name, over_tls(pki.ca_file()));
    EXPECT_TRUE(relay.wait_log("(WebSocket, TLS) joined"));
    // The page opened over plain HTTP learns where the HTTPS one is.
    const std::string page =
        get(relay.http_port(), "/" + listen_token(kListenKey, room("X")) + "/guest");
    EXPECT_NE(page.find("content=\"" + std::to_string(https) + "\""), std::string::npos);
}

}  // namespace
}  // namespace vn::test
