// Ends over TLS: the handshake with the relay's certificate, TLS and plain ends in one room, the
// certificate swapped under a running link, and bad files refused at start. The test makes its
// own CA and certificates with the openssl command.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "relay/net.h"
#include "relay/net.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "relay/relay_fixture.h"
#include "relay/relay_room.h"
#include "relay/relay_test_client.h"
#include "relay/relay_test_steps.h"

namespace vn::test {
namespace {

namespace fs = std::filesystem;

// A CA and two server certificates for 127.0.0.1 signed by it, and one from another CA.
class Pki {
  public:
    // Builds the folder and its files in order: each CA comes before the certificates it signs,
    // because make_cert reads the CA's .pem and .key. The && chain stops at the first openssl
    // command that fails and leaves ok_ false.
    Pki() {
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char tmpl[] = "/tmp/vn-tls-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ok_ = make_ca("ca") && make_ca("other-ca") && make_cert("server", "ca", "first") &&
              make_cert("renewed", "ca", "second") && make_cert("stranger", "other-ca", "third");
    }
    ~Pki() {
        // With an error_code, remove_all reports a failure through ec instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A constructor cannot use ASSERT_TRUE, so the result is kept here and each test asserts it
    // before it uses a file.
    bool ok() const { return ok_; }
    // Only joins the path and does not look for the file, so tests also use it for files they
    // write themselves (live.pem, garbage.pem) and for ones that must not exist (missing.pem).
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

  private:
    // The cd happens in the shell that system() starts, so the test's own working directory stays
    // as it was and cmd can use bare file names. True only when the whole line exits with 0;
    // openssl's output is dropped.
    bool sh(const std::string& cmd) {
        return std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()) ==
               0;
    }
    // -x509 makes the certificate self-signed in one step, and -nodes leaves the key without a
    // passphrase, so no command stops to ask for one.
    bool make_ca(const std::string& name) {
        return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj /CN=" +
                  name + " -keyout " + name + ".key -out " + name + ".pem");
    }
    bool make_cert(const std::string& name, const std::string& ca, const std::string& ou) {
        std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        // Two steps: a key with a signing request, then the CA's signature over it. The OU is the
        // mark that peer_ou reads back to tell one certificate from another.
        return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                  "/CN=localhost/OU=" +
                  ou + " -keyout " + name + ".key -out " + name + ".csr") &&
               sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
    }

    fs::path dir_;
    bool ok_ = false;
};

// A blocking TLS end for tests, checking the relay's certificate against `ca` and 127.0.0.1.
class TlsEnd {
  public:
    // The verify settings must be in place before the handshake that uses them. A failed connect
    // throws, but a failed handshake is stored in ec_, so a test can expect a refused certificate.
    TlsEnd(std::uint16_t port, const std::string& ca)
        : ctx_(net::ssl::context::tls_client), stream_(io_, ctx_) {
        ctx_.load_verify_file(ca);
        stream_.set_verify_mode(net::ssl::verify_peer);
        stream_.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
        stream_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        // Bounded: the relay closes a connection that does not join in time.
        ::timeval tv{5, 0};
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stream_.handshake(net::ssl::stream_base::client, ec_);
    }
    const boost::system::error_code& handshake_error() const { return ec_; }

    // The OU of the certificate the relay showed.
    std::string peer_ou() {
        // get1 hands over a reference of its own, which is why the certificate is freed below.
        X509* cert = ::SSL_get1_peer_certificate(stream_.native_handle());
        if (!cert) return {};
        // Zeroed, so a subject without an OU gives an empty string.
        char buf[256] = {};
        ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert), NID_organizationalUnitName,
                                    buf, sizeof buf);
        ::X509_free(cert);
        return buf;
    }

    bool send(std::span<const std::uint8_t> pkt) {
        boost::system::error_code ec;
        // net::write returns only when the whole frame is written or an error occurs, so the
        // temporary frame lives long enough.
        net::write(stream_, net::buffer(frame_packet(pkt)), ec);
        return !ec;
    }
    bool join(const RoomCode& r, std::uint8_t role) { return send(build_join(r, role)); }
    // While corked, records queue in the kernel and leave together, in one segment.
    void cork(bool on) {
        const int v = on ? 1 : 0;
        ::setsockopt(stream_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    // The next packet, or empty on close or after the socket's time-out.
    Bytes next() {
        boost::system::error_code ec;
        std::uint8_t prefix[HDR_LEN];
        net::read(stream_, net::buffer(prefix), ec);
        if (ec) return {};
        // A prefix that parse_length rejects ends the read here, before a buffer is sized from it.
        const auto len = parse_length(std::span<const std::uint8_t, HDR_LEN>(prefix, HDR_LEN));
        if (!len) return {};
        Bytes out(*len);
        net::read(stream_, net::buffer(out), ec);
        // A packet cut short is dropped whole, so callers never compare half-filled bytes.
        return ec ? Bytes{} : out;
    }
    int next_type() {
        const Bytes p = next();
        return p.empty() ? -1 : p[0];
    }

  private:
    // The order matters: members are destroyed in reverse, so the stream goes before the context
    // and the io_context it was built on.
    net::io_context io_;
    net::ssl::context ctx_;
    net::ssl::stream<net::ip::tcp::socket> stream_;
    boost::system::error_code ec_;
};

// Certificate and key share one stem, so they always belong together. The paths point into pki's
// folder, so the tests declare the Pki before the relay and it is removed last.
RelayConfig tls_config(const Pki& pki, const std::string& cert = "server") {
    RelayConfig cfg;
    cfg.tls_cert = pki.file(cert + ".pem");
    cfg.tls_key = pki.file(cert + ".key");
    cfg.http_port = 0;
    return cfg;
}

TEST(RelayTls, ATlsEndAndAPlainEndMeetInOneRoom) {
    Pki pki;
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
    Relay relay(tls_config(pki));
    ASSERT_NE(relay.tls_port(), 0);
    ASSERT_NE(relay.port(), 0) << "the plain port stays with TLS on";

    TlsEnd studio(relay.tls_port(), pki.file("ca.pem"));
    ASSERT_FALSE(studio.handshake_error()) << studio.handshake_error().message();
    TestClient remoto(relay.port());
    const RoomCode r = room("mixed");
    ASSERT_TRUE(studio.join(r, ROLE_STUDIO));
    // Reading the ack before the other end joins fixes the order: the studio is in the room first,
    // and its next packet is PEER_READY.
    const Bytes ack = studio.next();
    // 1 type byte + 20 of token + 20 of key = 41.
    ASSERT_EQ(ack.size(), 41u) << "the type byte, the listen token and the guest key";
    EXPECT_EQ(ack[0], PKT_JOIN_ACK);
    ASSERT_TRUE(remoto.join(r, ROLE_REMOTO));
    ASSERT_EQ(remoto.next_type(), PKT_JOIN_ACK);
    ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);

    for (std::uint32_t seq = 0; seq < 50; ++seq) {
        // The two directions differ in length and fill, so a packet sent back to its own sender
        // would not compare equal. With fill 1 the payload runs 1, 8, 15 and so on, wrapping at
        // 256. The comparison covers the header too.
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
    Pki pki;
    ASSERT_TRUE(pki.ok());
    RelayConfig cfg = tls_config(pki);
    cfg.threads = 3;
    Relay relay(cfg);
    for (std::size_t loop = 0; loop < 3; ++loop) {
        RoomCode r{};
        // Tries tls0, tls1 and so on until a code falls on the wanted loop. The key is the code's
        // bytes folded with the first one highest: 0x01 then 0x02 gives 0x0102.
        for (int i = 0;; ++i) {
            r = room("tls" + std::to_string(i));
            std::uint64_t key = 0;
            for (auto b : r)
                key = (key << 8) | b;
            if (room_loop(key, 3) == loop) break;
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
        studio.cork(false);
        ASSERT_EQ(studio.next_type(), PKT_JOIN_ACK);
        // 6 is the JOIN plus five keepalives, counted from the figure taken before them because
        // the relay's total also holds earlier rounds. The remote end joins only after this, so
        // its JOIN cannot upset the exact match.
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
    // Checked once after all three rounds, so a failed move in any of them shows here.
    EXPECT_FALSE(relay.wait_log("could not move", 100ms));
}

TEST(RelayTls, ClientsRefuseACertificateTheirCaDidNotSign) {
    Pki pki;
    ASSERT_TRUE(pki.ok());
    Relay relay(tls_config(pki, "stranger"));
    TlsEnd end(relay.tls_port(), pki.file("ca.pem"));
    // The stranger certificate has the same names as the usual one and differs in its signer. The
    // second end, which trusts that signer, gets through, so the refusal comes from the CA.
    EXPECT_TRUE(end.handshake_error());
    // And the relay carries on for the next one.
    TlsEnd other(relay.tls_port(), pki.file("other-ca.pem"));
    EXPECT_FALSE(other.handshake_error()) << other.handshake_error().message();
}

TEST(RelayTls, AReloadSwapsTheCertificateWhileALinkRuns) {
    Pki pki;
    ASSERT_TRUE(pki.ok());
    // The relay reads the files it was given: renewals replace them in place.
    const std::string cert = pki.file("live.pem"), key = pki.file("live.key");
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
    // An ASSERT inside pair_up only returns from pair_up; this wrapper makes the test stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(pair_up(studio, remoto, r));

    // A broken renewal is refused and the current certificate stays.
    std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
    // Only the certificate is spoiled; live.key still holds the first key.
    EXPECT_FALSE(relay.server().reload_tls());
    EXPECT_TRUE(relay.wait_log("TLS reload failed"));
    {
        // A certificate is shown during the handshake, so it takes a new connection to see which
        // one the relay now uses.
        TlsEnd probe(relay.tls_port(), pki.file("ca.pem"));
        ASSERT_FALSE(probe.handshake_error());
        EXPECT_EQ(probe.peer_ou(), "first");
    }

    // Both files are replaced before the reload is asked for, so the relay reads a matching pair.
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
    Pki pki;
    ASSERT_TRUE(pki.ok());
    const std::string garbage = pki.file("garbage.pem");
    // Unlike the broken renewal above, this has proper PEM markers around a body that is no
    // certificate.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n";
    // Each row gives the pair to start with and the file the error must name. When the key is at
    // fault the certificate is a good one, and in the last row both files are sound but do not
    // match, so the key is named.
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
            // Built directly so the constructor's exception arrives here. Reaching the next line
            // means the server accepted the pair, which fails the test.
            RelayServer server(cfg, [](std::string_view) {});
            ADD_FAILURE() << "started with " << c.cert << " and " << c.key;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vn::test
