// Ends over TLS: the handshake with the relay's certificate, TLS and plain ends in one room, the
// certificate swapped under a running link, and bad files refused at start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay/net/asio.h"

#include "relay/relay_fixture.h"
#include "relay/core/room_seats.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"
#include "relay/relay_tls_support.h"

namespace vn::test {
namespace {

namespace fs = std::filesystem;

// A blocking TLS end for tests.
class TlsEnd : public LocalTlsStream {
  public:
    using LocalTlsStream::LocalTlsStream;

    // The OU of the certificate the relay showed.
    std::string peer_ou() {
        // The get1 call hands over a reference of its own, so it has to be freed here; the name is
        // copied into buf first, and the returned string doesn't depend on the certificate.
        X509* cert = ::SSL_get1_peer_certificate(stream_.native_handle());
        if (!cert) return {};
        // Zero-filled, so a subject without an OU comes back as an empty string. A longer OU is
        // cut to 255 characters.
        char buf[256] = {};
        ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert), NID_organizationalUnitName,
                                    buf, sizeof buf);
        ::X509_free(cert);
        return buf;
    }

    // Blocks until the length-prefixed packet is written whole. True means the local stream took
    // it, not that the relay has read it.
    bool send(std::span<const std::uint8_t> pkt) {
        boost::system::error_code ec;
        net::write(stream_, net::buffer(frame_packet(pkt)), ec);
        return !ec;
    }
    bool join(const RoomCode& r, std::uint8_t role) { return send(build_join(r, role)); }
    // While corked, records queue in the kernel and leave together, in one segment.
    void cork(bool on) {
        // Set on the TCP socket under the TLS stream: each packet is still encrypted by its own
        // write, and clearing the option pushes out what has queued.
        const int v = on ? 1 : 0;
        ::setsockopt(stream_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    // The next packet, or empty on close or after the socket's time-out.
    Bytes next() {
        boost::system::error_code ec;
        std::uint8_t prefix[HDR_LEN];
        // Fills the whole prefix even if it arrives in pieces, so the stream stays aligned on
        // packet boundaries.
        net::read(stream_, net::buffer(prefix), ec);
        if (ec) return {};
        // A length that parse_length refuses also ends as an empty packet, so callers can't tell
        // it from a close or a time-out.
        const auto len = parse_length(std::span<const std::uint8_t, HDR_LEN>(prefix, HDR_LEN));
        if (!len) return {};
        Bytes out(*len);
        net::read(stream_, net::buffer(out), ec);
        // A body cut short is dropped whole, never returned in part.
        return ec ? Bytes{} : out;
    }
    // -1 lies outside the range of a byte, so a failed read can't match a packet type.
    int next_type() {
        const Bytes p = next();
        return p.empty() ? -1 : p[0];
    }
};

RelayConfig tls_config(const RelayPki& pki, const std::string& cert = "server") {
    RelayConfig cfg;
    cfg.tls_cert = pki.file(cert + ".pem");
    cfg.tls_key = pki.file(cert + ".key");
    cfg.http_port = 0;
    return cfg;
}

TEST(RelayTls, ATlsEndAndAPlainEndMeetInOneRoom) {
    RelayPki pki;
    Relay relay(tls_config(pki));
    ASSERT_NE(relay.tls_port(), 0);
    ASSERT_NE(relay.port(), 0) << "the plain port stays with TLS on";

    TlsEnd studio(relay.tls_port(), pki.file("ca.pem"));
    ASSERT_FALSE(studio.handshake_error()) << studio.handshake_error().message();
    TestClient remoto(relay.port());
    const RoomCode r = room("mixed");
    ASSERT_TRUE(studio.join(r, ROLE_STUDIO));
    const Bytes ack = studio.next();
    ASSERT_EQ(ack.size(), 41u) << "the type byte, the listen token and the guest key";
    EXPECT_EQ(ack[0], PKT_JOIN_ACK);
    ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
    // Both ends read off their control packets before any AUDIO is sent. A PEER_READY left unread
    // would be what the first comparison below gets.
    ASSERT_EQ(remoto.next_type(), PKT_JOIN_ACK);
    ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);

    // One packet each way per round, compared byte for byte. The two directions differ in size and
    // last argument, so an end handed its own packet back would fail the comparison.
    for (std::uint32_t seq = 0; seq < 50; ++seq) {
        const Bytes up = audio_packet(r, seq, 300, 1), down = audio_packet(r, seq, 200, 2);
        ASSERT_TRUE(studio.send(up));
        ASSERT_TRUE(remoto.send(down));
        ASSERT_EQ(remoto.next(), up) << seq;
        ASSERT_EQ(studio.next(), down) << seq;
    }
    const Bytes cue = packet(PKT_CUE, r, {1});
    ASSERT_TRUE(studio.send(cue));
    EXPECT_EQ(remoto.next(), cue);
}

// Rooms on every event loop: a TLS end starts on the loop that accepted it and moves, session
// and all, to its room's loop once its JOIN is read.
TEST(RelayTls, TlsEndsCarryOnAfterMovingToTheirRoomsLoop) {
    RelayPki pki;
    RelayConfig cfg = tls_config(pki);
    // Has to agree with the loop bound and with the count given to room_loop below.
    cfg.threads = 3;
    Relay relay(cfg);
    for (std::size_t loop = 0; loop < 3; ++loop) {
        RoomCode r{};
        // Tries tls0, tls1 and so on until a name maps to the wanted loop, so each pass covers a
        // different one instead of leaving it to chance.
        for (int i = 0;; ++i) {
            r = room("tls" + std::to_string(i));
            if (room_loop(pack_room(r), 3) == loop) break;
        }
        SCOPED_TRACE("loop " + std::to_string(loop));
        TlsEnd studio(relay.tls_port(), pki.file("ca.pem"));
        TlsEnd remoto(relay.tls_port(), pki.file("ca.pem"));
        ASSERT_FALSE(studio.handshake_error());
        ASSERT_FALSE(remoto.handshake_error());
        // Records right behind the JOIN, read with it, move along with the session.
        const auto received = relay.stats().packets_received;
        studio.cork(true);
        ASSERT_TRUE(studio.join(r, ROLE_STUDIO));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(studio.send(build_keepalive(r)));
        // Uncorked before the ACK is awaited; otherwise the kernel could hold back the JOIN for a
        // while, as it does with a part-filled segment.
        studio.cork(false);
        ASSERT_EQ(studio.next_type(), PKT_JOIN_ACK);
        // Six is the JOIN plus five keepalives, counted from a baseline because the counter also
        // holds earlier passes. The second end joins after this check, so its JOIN can't disturb
        // the sum.
        EXPECT_TRUE(relay.wait_stats(
            [&](const auto& s) { return s.packets_received == received + 6; }))
            << relay.stats().packets_received - received;
        ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
        ASSERT_EQ(remoto.next_type(), PKT_JOIN_ACK);
        ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
        ASSERT_EQ(studio.next_type(), PKT_PEER_READY);
        for (std::uint32_t seq = 0; seq < 20; ++seq) {
            const Bytes up = audio_packet(r, seq, 300, 1), down = audio_packet(r, seq, 200, 2);
            ASSERT_TRUE(studio.send(up));
            ASSERT_TRUE(remoto.send(down));
            ASSERT_EQ(remoto.next(), up) << seq;
            ASSERT_EQ(studio.next(), down) << seq;
        }
    }
    // Waits 100 ms for a line that must not appear, once for all three loops.
    EXPECT_FALSE(relay.wait_log("could not move", 100ms));
}

TEST(RelayTls, ClientsRefuseACertificateTheirCaDidNotSign) {
    RelayPki pki;
    Relay relay(tls_config(pki, "stranger"));
    TlsEnd end(relay.tls_port(), pki.file("ca.pem"));
    // The failure is on the client's side, since it trusts a different CA. The second end,
    // trusting the other CA, shows that the same certificate does work.
    EXPECT_TRUE(end.handshake_error());
    // And the relay carries on for the next one.
    TlsEnd other(relay.tls_port(), pki.file("other-ca.pem"));
    EXPECT_FALSE(other.handshake_error()) << other.handshake_error().message();
}

TEST(RelayTls, AReloadSwapsTheCertificateWhileALinkRuns) {
    RelayPki pki;
    // The relay reads the files it was given: renewals replace them in place.
    const std::string cert = pki.file("live.pem"), key = pki.file("live.key");
    // Copied to names of their own, so the test can overwrite them and leave the originals as they
    // were.
    fs::copy_file(pki.file("server.pem"), cert);
    fs::copy_file(pki.file("server.key"), key);
    RelayConfig cfg;
    cfg.tls_cert = cert;
    cfg.tls_key = key;
    cfg.http_port = 0;
    Relay relay(cfg);

    TlsEnd studio(relay.tls_port(), pki.file("ca.pem"));
    ASSERT_FALSE(studio.handshake_error());
    EXPECT_EQ(studio.peer_ou(), "first");
    TestClient remoto(relay.port());
    const RoomCode r = room("renew");
    // An ASSERT inside pair_up leaves just that helper; the wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));

    // A broken renewal is refused and the current certificate stays.
    std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
    // The temporary stream above closes at the end of its statement, so the broken text is in the
    // file before the reload reads it.
    EXPECT_FALSE(relay.server().reload_tls());
    EXPECT_TRUE(relay.wait_log("TLS reload failed"));
    {
        // Takes a new connection to see what is served now: studio keeps the certificate from its
        // own handshake.
        TlsEnd probe(relay.tls_port(), pki.file("ca.pem"));
        ASSERT_FALSE(probe.handshake_error());
        EXPECT_EQ(probe.peer_ou(), "first");
    }

    // Both files are replaced before the reload, because a certificate paired with another's key
    // is refused. Without overwrite_existing the copy would fail on the existing file.
    fs::copy_file(pki.file("renewed.pem"), cert, fs::copy_options::overwrite_existing);
    fs::copy_file(pki.file("renewed.key"), key, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(relay.server().reload_tls());
    TlsEnd newcomer(relay.tls_port(), pki.file("ca.pem"));
    ASSERT_FALSE(newcomer.handshake_error());
    EXPECT_EQ(newcomer.peer_ou(), "second");

    // The link that began before goes on, both ways.
    for (std::uint32_t seq = 0; seq < 20; ++seq) {
        const Bytes up = audio_packet(r, seq, 300, 3), down = audio_packet(r, seq, 200, 4);
        ASSERT_TRUE(studio.send(up));
        ASSERT_TRUE(remoto.send(down));
        ASSERT_EQ(remoto.next(), up) << seq;
        ASSERT_EQ(studio.next(), down) << seq;
    }
}

TEST(RelayTls, BadFilesAreRefusedAtStartNamingTheFile) {
    RelayPki pki;
    const std::string garbage = pki.file("garbage.pem");
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n";
    // In the last case both files are sound alone but don't belong together, and the key is the
    // one to be named.
    const struct {
        std::string cert, key, named;
    } cases[] = {
        {pki.file("missing.pem"), pki.file("server.key"), "missing.pem"},
        {garbage, pki.file("server.key"), "garbage.pem"},
        {pki.file("server.pem"), pki.file("missing.key"), "missing.key"},
        {pki.file("server.pem"), garbage, "garbage.pem"},
        {pki.file("server.pem"), pki.file("renewed.key"), "renewed.key"},  // not its key
    };
    for (const auto& c : cases) {
        RelayConfig cfg;
        cfg.tls_cert = c.cert;
        cfg.tls_key = c.key;
        try {
            // Built directly, because the constructor itself has to throw; the log callback
            // discards its lines.
            RelayServer server(cfg, [](std::string_view) {});
            // Reached when the constructor returns normally. It records a failure without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "started with " << c.cert << " and " << c.key;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vn::test
