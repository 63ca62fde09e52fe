// The relay behind a load balancer: PROXY protocol v2 headers (parsed, and taken off real
// connections so that limits and logs see the client), /healthz and the node's name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "relay/net/asio.h"

#include "relay/net/proxy_protocol.h"
#include "relay/server/options.h"
#include "relay_fixture.h"
#include "relay_test_client.h"
#include "proxy_v2_header.h"
#include "http_test_client.h"
#include "support/test_pki.h"

namespace vn::test {
namespace {

// Exercises the relay as it runs behind a balancer that puts a PROXY v2 header before each
// connection's own bytes. The first tests pass byte strings straight to parse_proxy_header and
// check when it answers Complete, NeedMore or Invalid. The next ones start a Relay with proxied
// settings, connect over loopback and send a header naming an invented client before the JOIN, the
// TLS handshake or the HTTP request. They then compare replies, counters and log lines with that
// client's address. The last tests cover the node name in the log, the metrics and the options.
std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(ProxyHeader, ParsesWhatABalancerSendsAndRefusesTheRest) {
    using S = ProxyHeader::Status;
    struct Case {
        const char* name;
        Bytes bytes;
        S status;
        std::size_t length;  // Complete only
        std::string source;  // "" = none
    };
    // The extra is one TLV: a type byte, a two-byte length of 3 and three bytes of value. The
    // header is then 16 fixed bytes, 12 of addresses and 6 of TLV, 34 in all, and the JOIN added
    // behind it must not be counted.
    Bytes with_tail = v4_header("198.51.100.7", 40000, {0x04, 0x00, 0x03, 'a', 'b', 'c'});
    const Bytes join = frame_packet(build_join(room("ABC"), ROLE_STUDIO));
    with_tail.insert(with_tail.end(), join.begin(), join.end());
    Bytes unspec = proxy_header(0x21, 0x00, {});
    Bytes big = proxy_header(0x21, 0x11, Bytes(12));
    // Bytes 14 and 15 are the body length, high byte first. Set to 65535, they must get a refusal
    // and not a request for 65551 bytes.
    big[14] = 0xFF;
    big[15] = 0xFF;
    // The lengths are the 16 fixed bytes plus the body: 28 with the 12 bytes of IPv4 addresses and
    // ports, 52 with the 36 of IPv6. LOCAL with addresses still counts its body, or those bytes
    // would be read as the connection's own, but it yields no source.
    const std::vector<Case> cases = {
        {"IPv4 TCP", v4_header("203.0.113.7", 4242), S::Complete, 28, "203.0.113.7:4242"},
        {"IPv6 TCP", v6_header("2001:db8::1", 5000), S::Complete, 52, "[2001:db8::1]:5000"},
        {"LOCAL (health check)", proxy_header(0x20, 0x00, {}), S::Complete, 16, ""},
        {"LOCAL with addresses", proxy_header(0x20, 0x11, Bytes(12, 9)), S::Complete, 28, ""},
        {"unspecified family", unspec, S::Complete, 16, ""},
        // TLVs are skipped, and the connection's own bytes after the header are not taken.
        {"TLVs then a JOIN", with_tail, S::Complete, 34, "198.51.100.7:40000"},
        {"a JOIN, no header", join, S::Invalid, 0, ""},
        {"an HTTP request", Bytes{'G', 'E', 'T', ' ', '/'}, S::Invalid, 0, ""},
        {"PROXY v1 text", Bytes{'P', 'R', 'O', 'X', 'Y', ' '}, S::Invalid, 0, ""},
        {"version 1 in a v2 frame", proxy_header(0x11, 0x11, Bytes(12)), S::Invalid, 0, ""},
        {"unknown command", proxy_header(0x22, 0x11, Bytes(12)), S::Invalid, 0, ""},
        {"UDP source", proxy_header(0x21, 0x12, Bytes(12)), S::Invalid, 0, ""},
        {"unix socket source", proxy_header(0x21, 0x31, Bytes(216)), S::Invalid, 0, ""},
        {"IPv4 too short", proxy_header(0x21, 0x11, Bytes(8)), S::Invalid, 0, ""},
        {"IPv6 too short", proxy_header(0x21, 0x21, Bytes(12)), S::Invalid, 0, ""},
        {"oversize length", big, S::Invalid, 0, ""},
        {"empty", Bytes{}, S::NeedMore, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader h = parse_proxy_header(c.bytes);
        ASSERT_EQ(h.status, c.status);
        // The reason is what the log can show for a refused connection, so it must not be empty.
        if (c.status == S::Invalid) {
            EXPECT_STRNE(h.reason, "");
        }
        // Length and source are compared for complete headers only.
        if (c.status != S::Complete) continue;
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.has_source, !c.source.empty());
        if (h.has_source) {
            // IPv6 addresses go in brackets, the form in which the relay's log shows them too.
            const auto a = h.source.address();
            const std::string text = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) +
                                     ":" + std::to_string(h.source.port());
            EXPECT_EQ(text, c.source);
        }
    }
}

TEST(ProxyHeader, EveryTruncationAsksForMoreAndNamesHowMuch) {
    // The two samples are 32 and 52 bytes long, and each is cut at every length from 0 to one byte
    // short of whole.
    for (const Bytes& whole : {v4_header("203.0.113.7", 4242, {0x04, 0x00, 0x01, 'x'}),
                               v6_header("2001:db8::2", 1)}) {
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            // Under NeedMore, length is the total wanted and not the number of bytes still
            // lacking: with 5 of 32 bytes at hand, anything from 6 to 32 passes.
            const ProxyHeader h = parse_proxy_header(std::span(whole.data(), n));
            ASSERT_EQ(h.status, ProxyHeader::Status::NeedMore);
            // What the reader asks for next never runs past the header.
            EXPECT_GT(h.length, n);
            EXPECT_LE(h.length, whole.size());
        }
        // The last byte alone must turn the answer to Complete.
        EXPECT_EQ(parse_proxy_header(whole).status, ProxyHeader::Status::Complete);
    }
}

// Whatever speaks to the port without a header sends a few bytes and waits for an answer: the
// parser must know from those bytes alone. Each case is refused from the byte that decides it
// on, and is never refused before.
TEST(ProxyHeader, BytesThatCannotBeginAHeaderAreRefusedAsSoonAsTheyCome) {
    const Bytes join = frame_packet(build_join(room("RADIO1"), ROLE_STUDIO));
    // A whole JOIN is shorter than the 16 fixed bytes of a header. A parser that waited for those
    // 16 before judging would leave its sender without an answer.
    ASSERT_EQ(join.size(), 12u);
    // Works on a copy of the 12-byte signature, so the first byte of more is the header's 13th.
    auto sig_then = [](Bytes more) {
        Bytes b = kProxySig;
        b.insert(b.end(), more.begin(), more.end());
        return b;
    };
    // The signature ends in 0x0A, so this one matches for 11 bytes and fails on the 12th.
    Bytes wrong_last = kProxySig;
    wrong_last.back() = 0x0B;
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t decided_at;  // bytes it takes
    };
    // The deciding byte follows the header's layout: 1 to 12 are the signature, 13 the version and
    // command, 14 the family and transport, 15 and 16 the body length. The short bodies are one
    // byte too small, 0x0B being 11 where IPv4 needs 12 and 0x23 being 35 where IPv6 needs 36. The
    // long one, 0x0401, is 1025.
    const std::vector<Case> cases = {
        {"a bare JOIN", join, 1},
        {"a TLS hello's first bytes", Bytes{0x16, 0x03, 0x01}, 1},
        {"an HTTP method", Bytes{'G', 'E', 'T'}, 1},
        {"PROXY v1 text", Bytes{'P', 'R', 'O', 'X', 'Y'}, 1},
        {"CR LF CR LF then text", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 'x'}, 5},
        {"the signature but its last byte", wrong_last, 12},
        {"version 1", sig_then({0x11, 0x11}), 13},
        {"version 3", sig_then({0x31}), 13},
        {"unknown command", sig_then({0x2F}), 13},
        {"unix socket family", sig_then({0x21, 0x31, 0x00}), 14},
        {"UDP over IPv4", sig_then({0x21, 0x12}), 14},
        {"unknown transport over IPv6", sig_then({0x21, 0x20}), 14},
        {"IPv4 with a body too short for its addresses", sig_then({0x21, 0x11, 0x00, 0x0B}), 16},
        {"IPv6 with a body too short for its addresses", sig_then({0x21, 0x21, 0x00, 0x23}), 16},
        {"a body longer than the bound", sig_then({0x21, 0x11, 0x04, 0x01}), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs from no bytes up to the whole case, so a refusal that comes one byte early fails as
        // surely as one that comes late.
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            SCOPED_TRACE(n);
            const ProxyHeader h = parse_proxy_header(std::span(c.bytes.data(), n));
            if (n < c.decided_at) {
                ASSERT_EQ(h.status, ProxyHeader::Status::NeedMore);
            } else {
                ASSERT_EQ(h.status, ProxyHeader::Status::Invalid);
                EXPECT_STRNE(h.reason, "");
            }
        }
    }
    // What a balancer may send stays open until its length is known: LOCAL's family is no
    // concern, nor is a transport for the unspecified family.
    for (const Bytes& open : {sig_then({0x20, 0x31}), sig_then({0x21, 0x05}),
                              sig_then({0x20, 0x11, 0x00}), sig_then({0x21, 0x11, 0x00, 0x0C})}) {
        // The first of these has the family byte 0x31, which is refused above under command 0x21
        // but not here under LOCAL. The last declares a body of exactly 12 bytes, the least that
        // IPv4 takes.
        const ProxyHeader h = parse_proxy_header(open);
        EXPECT_EQ(h.status, ProxyHeader::Status::NeedMore) << open.size();
        EXPECT_GT(h.length, open.size());
    }
}

// Takes the settings by value and overwrites three of them. A test sets its own limits before the
// call, but a different header timeout has to be set afterwards, as
// ABareJoinIsRefusedAtOnceAndAHeaderInPiecesStillPasses does.
RelayConfig proxied(RelayConfig c = {}) {
    c.proxy_protocol = true;
    c.http_port = 1;  // the fixture makes it any free port
    // Short, so that the client that never sends a header is dropped well within its test's three
    // seconds.
    c.proxy_header_timeout = 300ms;
    return c;
}

// An end behind the balancer: the header first, then the relay protocol.
struct ProxiedEnd {
    TestClient c;
    // The member connects first, then the header goes out before any test code can send. EXPECT is
    // used because a gtest ASSERT returns from the function, which a constructor does not allow.
    ProxiedEnd(std::uint16_t port, const char* src, std::uint16_t sport) : c(port) {
        EXPECT_TRUE(c.send_raw(v4_header(src, sport)));
    }
};

TEST(RelayBehindProxy, EndsPairAndTheLogNamesTheClientsNotTheBalancer) {
    Relay relay(proxied());
    ProxiedEnd studio(relay.port(), "203.0.113.7", 4242);
    ASSERT_TRUE(studio.c.join(room("PXY1"), ROLE_STUDIO));
    ASSERT_EQ(studio.c.next_type(), PKT_JOIN_ACK);
    // The other end's client is an IPv6 host.
    TestClient v6(relay.port());
    ASSERT_TRUE(v6.send_raw(v6_header("2001:db8::9", 6000)));
    ASSERT_TRUE(v6.join(room("PXY1"), ROLE_REMOTO));
    ASSERT_EQ(v6.next_type(), PKT_JOIN_ACK);
    ASSERT_EQ(v6.next_type(), PKT_PEER_READY);
    // The first end hears of its peer only once the second has joined, so this packet is read
    // after the second end's own replies.
    ASSERT_EQ(studio.c.next_type(), PKT_PEER_READY);
    // Audio that arrives at the other end shows that the stream is still framed correctly once the
    // headers are taken off.
    ASSERT_TRUE(studio.c.send(audio_packet(room("PXY1"), 1, 40)));
    EXPECT_EQ(v6.next_type(), PKT_AUDIO);
    EXPECT_TRUE(relay.wait_log("203.0.113.7:4242 connected"));
    EXPECT_TRUE(relay.wait_log("[2001:db8::9]:6000 connected"));
    for (const auto& l : relay.lines()) {
        if (!l.starts_with("listening")) {
            EXPECT_EQ(l.find("127.0.0.1:"), std::string::npos) << l;
        }
    }
}

TEST(RelayBehindProxy, TheHeaderComesBeforeTheTlsHandshake) {
    TestPki pki;
    const auto files = pki.issue("relay", {"localhost"}, {"127.0.0.1"});
    RelayConfig c;
    c.tls_cert = files.cert;
    c.tls_key = files.key;
    Relay relay(proxied(c));
    // A port of 0 would mean that there is no TLS listener to connect to below.
    ASSERT_NE(relay.tls_port(), 0);

    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    // Only the test's own CA is loaded, and verify_peer makes the handshake fail unless the
    // relay's certificate was issued by it.
    ctx.load_verify_file(pki.ca_file());
    net::ssl::stream<net::ip::tcp::socket> tls(io, ctx);
    tls.set_verify_mode(net::ssl::verify_peer);
    tls.next_layer().connect({net::ip::make_address("127.0.0.1"), relay.tls_port()});
    ::timeval tv{5, 0};
    ::setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Written to the socket beneath the TLS stream, so the header travels in clear. Sent through
    // tls it could not come before the handshake.
    net::write(tls.next_layer(), net::buffer(v4_header("192.0.2.44", 4444)));
    boost::system::error_code ec;
    tls.handshake(net::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    net::write(tls, net::buffer(frame_packet(build_join(room("PXT"), ROLE_STUDIO))), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Room for the framing header and one byte more, which is the packet's type.
    std::uint8_t ack[HDR_LEN + 1];
    net::read(tls, net::buffer(ack), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(ack[HDR_LEN], PKT_JOIN_ACK);
    EXPECT_TRUE(relay.wait_log("192.0.2.44:4444 (TLS) connected"));
}

TEST(RelayBehindProxy, PerAddressLimitCountsTheRealClient) {
    RelayConfig c;
    c.max_per_ip = 2;
    Relay relay(proxied(c));
    // All from 127.0.0.1 (the balancer), but only 198.51.100.1 is over its limit.
    ProxiedEnd a(relay.port(), "198.51.100.1", 1), b(relay.port(), "198.51.100.1", 2);
    // The constructor returns once the header is sent, perhaps before the relay has read it.
    // Without this wait the third connection could be counted before one of the first two, and the
    // wrong one would be refused.
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_open == 2; }));
    ProxiedEnd over(relay.port(), "198.51.100.1", 3);
    EXPECT_TRUE(over.c.closed_by_relay());
    EXPECT_TRUE(relay.wait_log("refused connection from 198.51.100.1:3: limit of 2"));
    // Same loopback peer, different address in the header: it is admitted while the first client
    // is still at its limit.
    ProxiedEnd other(relay.port(), "198.51.100.2", 4);
    ASSERT_TRUE(other.c.join(room("PXY2"), ROLE_STUDIO));
    EXPECT_EQ(other.c.next_type(), PKT_JOIN_ACK);
}

TEST(RelayBehindProxy, ConnectionsWithoutAValidHeaderAreClosedAndLoggedOnce) {
    Relay relay(proxied());
    {
        // Straight to the relay, past the balancer: a JOIN where the header should be.
        TestClient direct(relay.port());
        ASSERT_TRUE(direct.join(room("PXY3"), ROLE_STUDIO));
        ASSERT_TRUE(direct.send(build_ctrl(PKT_KEEPALIVE, room("PXY3"))));
        EXPECT_TRUE(direct.closed_by_relay());
    }
    // The HTTP port expects the header too. A status of 0 here means that the connection ended
    // without any HTTP answer.
    for (int i = 0; i < 5; ++i) {
        HttpClient http(relay.http_port());
        ASSERT_TRUE(http.send("GET /metrics HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(http.read_status(), 0);
        EXPECT_TRUE(http.closed());
    }
    {
        // A header that never comes is given up within the bound.
        TestClient silent(relay.port());
        EXPECT_TRUE(silent.closed_by_relay(3s));
    }
    // One direct JOIN, five HTTP requests and one silent client make seven. The count is waited
    // for because it may change after the client sees the close.
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.connections_refused >= 7; }));
    int logged = 0;
    for (const auto& l : relay.lines())
        if (l.find("--proxy-protocol is on") != std::string::npos) ++logged;
    // Seven refusals but one line: repeated bad connections must not fill the log.
    EXPECT_EQ(logged, 1);
    // Refused connections must give back their place in the open count.
    EXPECT_EQ(relay.stats().connections_open, 0u);

    // The balancer's own check (LOCAL) reads the metrics, which counted every refusal.
    HttpClient check(relay.http_port());
    // The header and the request go out in one send, so the relay has to hand what follows the
    // header on to the HTTP side.
    ASSERT_TRUE(check.send(as_text(proxy_header(0x20, 0x00, {})) + "GET /metrics HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(check.read_status(), 200);
    ASSERT_TRUE(check.read_to_close(5s));
    // Still 7: the check's own LOCAL header is valid and adds no refusal.
    EXPECT_NE(check.body().find("velmora_relay_drops_total{reason=\"bad_proxy_header\"} 7"),
              std::string::npos)
        << check.body();
}

TEST(RelayBehindProxy, ABareJoinIsRefusedAtOnceAndAHeaderInPiecesStillPasses) {
    RelayConfig c = proxied();
    // Far past the test's own bounds: a refusal within them cannot be the timeout's.
    c.proxy_header_timeout = 120s;
    Relay relay(c);
    TestClient direct(relay.port());
    ASSERT_TRUE(direct.join(room("RADIO1"), ROLE_STUDIO));
    // Thirty seconds is generous for a slow machine, yet far below the 120 of the header timeout.
    EXPECT_TRUE(direct.closed_by_relay(30s));
    EXPECT_TRUE(relay.wait_log("no PROXY v2 signature"));

    // A header that comes a few bytes at a time is read whole, and nothing past it is taken.
    const Bytes header = v4_header("198.51.100.77", 7700);
    TestClient end(relay.port());
    // The 28 bytes go out in six sends, five of 5 bytes and a last one of 3.
    for (std::size_t at = 0; at < header.size(); at += 5) {
        const std::size_t n = std::min<std::size_t>(5, header.size() - at);
        ASSERT_TRUE(end.send_raw(std::span(header.data() + at, n)));
    }
    // The JOIN comes right behind the last piece. An acknowledgement shows that none of its bytes
    // were read as part of the header.
    ASSERT_TRUE(end.join(room("PXY5"), ROLE_STUDIO));
    EXPECT_EQ(end.next_type(), PKT_JOIN_ACK);
    EXPECT_TRUE(relay.wait_log("198.51.100.77:7700 connected"));
}

TEST(RelayBehindProxy, HealthzAnswersWithoutSpendingGuessesOrMakingListeners) {
    RelayConfig c;
    // With a budget of one, a single health check that spent a guess would leave nothing for the
    // stream request below.
    c.guess_burst = 1;
    Relay relay(proxied(c));
    for (const char* method : {"GET", "HEAD", "GET", "GET", "HEAD", "GET"}) {
        SCOPED_TRACE(method);
        HttpClient http(relay.http_port());
        // All six checks name one client address, the same that later asks for a stream, so
        // anything charged per address would show there.
        ASSERT_TRUE(http.send(as_text(v4_header("198.51.100.50", 80)) + method +
                              " /healthz HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(http.read_status(), 200);
        ASSERT_TRUE(http.read_to_close(5s));
        // HEAD gets the same 200 as GET but no body.
        EXPECT_EQ(http.body(), std::string(method) == "GET" ? "ok\n" : "");
    }
    EXPECT_EQ(relay.stats().listeners, 0u);
    // The budget of one is still whole: a first unknown stream is answered at once.
    HttpClient guess(relay.http_port());
    ASSERT_TRUE(guess.send(as_text(v4_header("198.51.100.50", 81)) +
                           "GET /0123456789ABCDEF0123/stream HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(guess.read_status(1s), 404);
    // And the listener side logs the client the header named.
    EXPECT_TRUE(relay.wait_log("HTTP #"));
    // Port 81 was used for the stream request only, so this line cannot come from one of the
    // health checks on port 80.
    EXPECT_TRUE(relay.wait_log("198.51.100.50:81 404"));
}

TEST(RelayNode, NamesEveryLogLineAndEveryMetricsSeries) {
    RelayConfig c;
    // The name has a hyphen, a dot and an underscore, so each must pass unchanged into log lines
    // and metric labels.
    c.node = "edge-2.b_x";
    c.http_port = 1;
    Relay relay(c);
    TestClient end(relay.port());
    ASSERT_TRUE(end.join(room("NODE"), ROLE_STUDIO));
    ASSERT_EQ(end.next_type(), PKT_JOIN_ACK);
    HttpClient http(relay.http_port());
    // Asked for before the metrics, so that the 404 counter already stands at one when they are
    // read.
    ASSERT_TRUE(http.get("/nope"));
    ASSERT_EQ(http.read_status(), 404);
    HttpClient metrics(relay.http_port());
    ASSERT_TRUE(metrics.get("/metrics"));
    ASSERT_EQ(metrics.read_status(), 200);
    ASSERT_TRUE(metrics.read_to_close(5s));
    // The log is waited for before it is copied, so the copy holds the join as well as the
    // start-up lines.
    ASSERT_TRUE(relay.wait_log("joined"));
    const auto lines = relay.lines();
    ASSERT_GT(lines.size(), 3u);
    for (const auto& l : lines)
        EXPECT_TRUE(l.starts_with("[edge-2.b_x] ")) << l;
    const std::string body = metrics.body();
    std::size_t series = 0;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t nl = body.find('\n', at);
        const std::string line = body.substr(at, nl - at);
        // A last line without a newline moves the position to the end of the body, which stops the
        // loop.
        at = nl == std::string::npos ? body.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        ++series;
        // The opening brace is part of the search, so node has to be the first label of each
        // series.
        EXPECT_NE(line.find("{node=\"edge-2.b_x\""), std::string::npos) << line;
    }
    // Guards the loop: a body with no series would otherwise pass it.
    EXPECT_GT(series, 10u);
    EXPECT_NE(body.find("velmora_relay_rooms{node=\"edge-2.b_x\"} 1\n"), std::string::npos);
    EXPECT_NE(body.find("velmora_relay_http_responses_total{node=\"edge-2.b_x\",code=\"404\"} 1"),
              std::string::npos);
}

TEST(RelayNode, OptionsTakeOnlyShortPlainNames) {
    auto parse = [](std::vector<std::string_view> args) { return parse_relay_options(args); };
    EXPECT_EQ(parse({"--node", "relay-1.fra_a"}).config.node, "relay-1.fra_a");
    EXPECT_TRUE(parse({"--proxy-protocol"}).config.proxy_protocol);
    EXPECT_FALSE(parse({}).config.proxy_protocol);
    const std::string long_name(65, 'a');
    // The refused names are an empty one, a space, a slash, a quote, a newline, a letter outside
    // ASCII and 65 letters. A quote or a newline would break the metrics labels or the log lines
    // that carry the name.
    for (const std::string& bad : {std::string(), std::string("a b"), std::string("x/y"),
                                   std::string("r\"1"), std::string("n\nx"), std::string("é"),
                                   long_name}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse({"--node", bad}), RelayOptionError);
    }
    EXPECT_THROW(parse({"--proxy-protocol=yes"}), RelayOptionError);
    RelayConfig c;
    c.node = "bad name";
    // Settings filled in by code never pass the option parser, so the server's constructor has to
    // check the name itself.
    EXPECT_THROW(RelayServer(c, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace vn::test
