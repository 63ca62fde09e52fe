// The relay connection over TLS: certificate checks with their failures told apart, data
// both ways from two threads, and the guarantees the engine leans on (bounded waits, a
// prompt wake of a blocked reader, no SIGPIPE).
#include "link/relay_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace vn::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestPki;
using test::TlsTestServer;
using Mode = TlsTestServer::Mode;

// The deadline is absolute and counts from this call, so build the Abort right where it is used.
// The stop flag is held by pointer and must outlive the attempt.
Abort within(std::chrono::milliseconds d, const std::atomic<bool>* stop = nullptr) {
    return Abort{Clock::now() + d, stop};
}

// An empty ca means the system's store. On failure the result is null and err holds the kind and a
// text.
std::unique_ptr<Connection> open_tls(const std::string& host, std::uint16_t port,
                                     const std::string& ca, ConnectError& err,
                                     std::chrono::milliseconds limit = 10s) {
    return open(host, port, TlsOptions{true, ca}, within(limit), err);
}

// Lets a failed comparison print words instead of enum numbers. The switch has no default, so
// compilers can warn when a new kind is left out.
const char* kind_name(ConnectFailure k) {
    switch (k) {
        case ConnectFailure::None:
            return "none";
        case ConnectFailure::Stopped:
            return "stopped";
        case ConnectFailure::Network:
            return "network";
        case ConnectFailure::CertUntrusted:
            return "untrusted";
        case ConnectFailure::CertWrongName:
            return "wrong name";
        case ConnectFailure::CaFile:
            return "CA file";
        case ConnectFailure::Tls:
            return "tls";
    }
    return "?";
}

// Sends the whole buffer through the non-blocking send_some, advancing by however much was taken.
// Returns false on a connection error or when the connection is still full after the limit.
bool write_all(Connection& c, const std::uint8_t* p, std::size_t n) {
    // One limit for the whole buffer, not for each wait, and looked at only when nothing could be
    // sent.
    const auto limit = Clock::now() + 20s;
    while (n > 0) {
        int err = 0;
        const long w = c.send_some(p, n, err);
        if (w < 0) return false;
        // Zero means full for now, not closed, so wait up to 20 ms and offer the same bytes again.
        if (w == 0) {
            if (Clock::now() > limit) return false;
            c.wait_writable(20);
            continue;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A TLS connection to a test server of the given mode, its certificate for localhost.
struct LocalTls {
    // A constructor cannot use ASSERT macros, since they return a value-less result from the
    // function. The error text is kept instead, and tests check conn first.
    explicit LocalTls(Mode mode)
        : files(pki.issue("localhost", {"localhost"}, {})), server(files.cert, files.key, mode) {
        ConnectError err;
        conn = open_tls("localhost", server.port(), pki.ca_file(), err);
        error = err.text;
    }
    // The order of these members matters. pki must exist before files are issued from it, and
    // files before the server loads them; destruction runs backwards, so the connection goes
    // before its server.
    TestPki pki;
    TestPki::Files files;
    TlsTestServer server;
    std::unique_ptr<Connection> conn;
    std::string error;
};

// Bytes that show any loss, repeat or reordering.
std::vector<std::uint8_t> noise_bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods, which could hide a shifted block.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return data;
}

TEST(RelaySocketTls, CertificateChecks) {
    TestPki pki;
    TestPki other("Other CA");
    const auto for_localhost = pki.issue("localhost", {"localhost"}, {});
    const auto for_ip = pki.issue("ip", {}, {"127.0.0.1"});
    // Carries a wrong name and a wrong address, so it serves both mismatch cases.
    const auto for_other_name = pki.issue("other", {"relay.example.org"}, {"10.1.2.3"});
    const auto wildcard = pki.issue("wild", {"*.example.org"}, {});
    // Names and address are right and only the signer is not, so a failure can come from nothing
    // but the chain of trust.
    const auto foreign = other.issue("foreign", {"localhost"}, {"127.0.0.1"});
    const std::string missing_ca = pki.dir() + "/no-such-ca.pem";

    const struct {
        const char* name;
        TestPki::Files server;
        std::string host;
        std::string ca;
        ConnectFailure want;
    } cases[] = {
        {"name matches", for_localhost, "localhost", pki.ca_file(), ConnectFailure::None},
        {"address matches an IP entry", for_ip, "127.0.0.1", pki.ca_file(),
         ConnectFailure::None},
        {"certificate for another name", for_other_name, "localhost", pki.ca_file(),
         ConnectFailure::CertWrongName},
        {"certificate for another address", for_other_name, "127.0.0.1", pki.ca_file(),
         ConnectFailure::CertWrongName},
        {"a name in the certificate does not stand for the address", for_localhost,
         "127.0.0.1", pki.ca_file(), ConnectFailure::CertWrongName},
        {"wildcard does not cover another domain", wildcard, "localhost", pki.ca_file(),
         ConnectFailure::CertWrongName},
        {"signed by another CA", foreign, "localhost", pki.ca_file(),
         ConnectFailure::CertUntrusted},
        {"our CA is not in the system's store", for_localhost, "localhost", "",
         ConnectFailure::CertUntrusted},
        {"CA file missing", for_localhost, "localhost", missing_ca, ConnectFailure::CaFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so a failed handshake cannot affect the next one.
        TlsTestServer server(c.server.cert, c.server.key, Mode::Echo);
        ConnectError err;
        auto conn = open_tls(c.host, server.port(), c.ca, err);
        // The std::string makes this compare text; two const char* would be compared as pointers.
        EXPECT_EQ(kind_name(err.kind), std::string(kind_name(c.want))) << err.text;
        if (c.want == ConnectFailure::None) {
            ASSERT_TRUE(conn);
            EXPECT_TRUE(conn->is_tls());
            // An echo there and back shows that the connection carries data, not just that the
            // handshake ended well.
            const std::uint8_t hello[] = {1, 2, 3, 4, 5};
            ASSERT_TRUE(write_all(*conn, hello, sizeof hello));
            std::uint8_t back[5] = {};
            ASSERT_EQ(conn->recv_exact(back, sizeof back), 0);
            EXPECT_TRUE(std::equal(std::begin(hello), std::end(hello), back));
        } else {
            EXPECT_FALSE(conn);
            EXPECT_FALSE(err.text.empty()) << "a failure says what went wrong";
        }
    }
}

TEST(RelaySocketTls, PlainPortOrSilentServerFailsClearlyWithinTheLimit) {
    {
        TlsTestServer plain("", "", Mode::NoTls);
        ConnectError err;
        EXPECT_FALSE(open_tls("127.0.0.1", plain.port(), "", err));
        // The TCP connection itself succeeds here, so the failure must be put down to TLS and not
        // to the network.
        EXPECT_EQ(kind_name(err.kind), std::string("tls")) << err.text;
        EXPECT_FALSE(err.text.empty());
    }
    {
        TlsTestServer silent("", "", Mode::Silent);
        ConnectError err;
        const auto t0 = Clock::now();
        EXPECT_FALSE(open_tls("127.0.0.1", silent.port(), "", err, 600ms));
        // Running out of time in the handshake counts as a network failure, unlike the answer that
        // is not TLS above.
        EXPECT_EQ(kind_name(err.kind), std::string("network")) << err.text;
        // Generous: setting up OpenSSL takes seconds under a sanitizer on a loaded machine.
        EXPECT_LT(Clock::now() - t0, 20s);
    }
    {
        // Stop during the handshake ends the attempt without an error to show.
        TlsTestServer silent("", "", Mode::Silent);
        // Declared before attempt, so it outlives it: the future of std::async waits in its
        // destructor for the task, which still reads this flag.
        std::atomic<bool> stop{false};
        auto attempt = std::async(std::launch::async, [&] {
            ConnectError err;
            auto c = open("127.0.0.1", silent.port(), TlsOptions{true, ""}, within(60s, &stop),
                          err);
            // Only the outcome leaves the task; a connection, if there were one, would be closed
            // here.
            return std::pair{c == nullptr, err.kind};
        });
        std::this_thread::sleep_for(100ms);  // let it reach the handshake; either way is fine
        const auto t0 = Clock::now();
        stop.store(true);
        // 20 s is far below the attempt's own 60 s deadline, so finishing in time shows that the
        // flag ended it.
        ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
        const auto [failed, kind] = attempt.get();
        EXPECT_TRUE(failed);
        EXPECT_EQ(kind_name(kind), std::string("stopped"));
        EXPECT_LT(Clock::now() - t0, 20s) << "well before the 60 s limit";
    }
}

TEST(RelaySocketTls, PlainConnectionStillPlain) {
    TlsTestServer plain("", "", Mode::NoTls);
    ConnectError err;
    // Default options mean no TLS, so there is no certificate to check.
    auto conn = open("127.0.0.1", plain.port(), TlsOptions{}, within(10s), err);
    ASSERT_TRUE(conn) << err.text;
    EXPECT_FALSE(conn->is_tls());
    EXPECT_EQ(err.kind, ConnectFailure::None);
}

// A reader and a writer on one connection at once, with more data than the socket buffers
// hold, so both sides wait on each other many times.
TEST(RelaySocketTls, ReaderAndWriterThreadsMoveMegabytesIntact) {
    TestPki pki;
    const auto files = pki.issue("localhost", {"localhost"}, {"127.0.0.1"});
    TlsTestServer server(files.cert, files.key, Mode::Echo);
    ConnectError err;
    auto conn = open_tls("127.0.0.1", server.port(), pki.ca_file(), err);
    ASSERT_TRUE(conn) << err.text;

    constexpr std::size_t kTotal = 4 << 20;
    const auto data = noise_bytes(kTotal, 12345);
    std::vector<std::uint8_t> got(kTotal);
    auto reader = std::async(std::launch::async, [&] {
        std::size_t at = 0;
        while (at < kTotal) {
            // Read sizes run from 1000 to 7999 bytes and do not match the write sizes, so reads
            // start and end in the middle of what was written. The last one is cut to what
            // remains.
            const std::size_t n = std::min<std::size_t>(1000 + at % 7000, kTotal - at);
            // Handing back the position reached lets the final comparison show how far the echo
            // got.
            if (conn->recv_exact(got.data() + at, n) != 0) return at;
            at += n;
        }
        return at;
    });
    // Frames of many sizes, as the engine writes them, from two writers taking turns.
    std::mutex turn;
    std::atomic<bool> ok{true};
    // Guarded by turn: both writers take their next piece of data from here.
    std::size_t next = 0;
    const auto writer = [&] {
        for (;;) {
            // Held for the whole write, not just while picking the piece. send_some may take only
            // part of a frame, and a second writer stepping in then would mix two frames in the
            // stream.
            std::lock_guard g(turn);
            if (next >= kTotal) return;
            const std::size_t n = std::min<std::size_t>(37 + next % 3000, kTotal - next);
            if (!write_all(*conn, data.data() + next, n)) {
                ok.store(false);
                return;
            }
            next += n;
        }
    };
    std::thread w1(writer), w2(writer);
    w1.join();
    w2.join();
    // The future's destructor waits for the reader, so leaving through a failed ASSERT while it is
    // still blocked would hang the test program.
    const bool done = reader.wait_for(60s) == std::future_status::ready;
    if (!done) conn->shutdown();  // wake the reader so the test ends
    ASSERT_TRUE(ok.load());
    ASSERT_TRUE(done) << "the reader got no more echo";
    EXPECT_EQ(reader.get(), kTotal);
    EXPECT_TRUE(data == got);
}

// What send_some took goes out even when nothing more is sent: the last frame before a
// pause must not wait in the connection for the next one.
TEST(RelaySocketTls, BytesTakenWhileTheSocketWasFullGoOutWithoutAnotherSend) {
    LocalTls link(Mode::EchoLater);
    ASSERT_TRUE(link.conn) << link.error;
    auto& conn = link.conn;

    // Far more than the connection is expected to take, so the loop below ends by filling it and
    // not by running out of data.
    constexpr std::size_t kRoom = 64 << 20;
    const auto data = noise_bytes(kRoom, 777);
    // Until the connection says it is full: then part of the last frame is held back.
    std::size_t taken = 0;
    for (;;) {
        // Also keeps the 4000 bytes offered next inside data.
        ASSERT_LT(taken + 4000, kRoom) << "the connection never filled up";
        int e = 0;
        const long n = conn->send_some(data.data() + taken, 4000, e);
        ASSERT_GE(n, 0) << e;
        // The refused frame is neither counted nor offered again. From here on nothing is sent, so
        // bytes still held back have to leave without help from another send_some.
        if (n == 0) break;
        taken += static_cast<std::size_t>(n);
    }
    std::vector<std::uint8_t> got(taken);
    // Asks for exactly the bytes that were taken. If even one stayed behind in the connection,
    // this read would not finish.
    auto reader = std::async(std::launch::async,
                             [&] { return conn->recv_exact(got.data(), got.size()); });
    // The server held off until now, which is what let the connection fill up. From here it reads
    // and echoes.
    link.server.release();
    const bool done = reader.wait_for(30s) == std::future_status::ready;
    if (!done) conn->shutdown();  // wake the reader so the test ends
    ASSERT_TRUE(done) << "the echo of " << taken << " bytes taken never came back whole";
    EXPECT_EQ(reader.get(), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(RelaySocketTls, ShutdownWakesABlockedReaderPromptly) {
    LocalTls link(Mode::Echo);
    ASSERT_TRUE(link.conn) << link.error;
    auto& conn = link.conn;
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t b[4];
        return conn->recv_exact(b, sizeof b);
    });
    // Still waiting after 200 ms, so the reader is taken to be blocked when shutdown comes.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "nothing was sent";
    const auto t0 = Clock::now();
    conn->shutdown();
    // The wait is longer than the 2 s allowed below, so a slow wake is reported as slow and not as
    // a hang.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_NE(reader.get(), 0);
    EXPECT_LT(Clock::now() - t0, 2s);
    int e = 0;
    const std::uint8_t one = 1;
    // It must be -1 and not 0: zero would tell a writer to wait and try again.
    EXPECT_EQ(conn->send_some(&one, 1, e), -1) << "nothing goes out after shutdown";
    // Comes after the reader has returned, so no other thread is using the connection while it
    // closes.
    conn->drain_and_close();
}

TEST(RelaySocketTls, ARelayThatStopsReadingFillsUpWithoutBlockingTheWriter) {
    LocalTls link(Mode::NoRead);
    ASSERT_TRUE(link.conn) << link.error;
    auto& conn = link.conn;
    std::vector<std::uint8_t> frame(4000, 0x5a);
    std::size_t taken = 0;
    // A single zero may pass as the system moves data along, so only five in a row, with a wait
    // after each, count as full.
    int zero_in_a_row = 0;
    const auto limit = Clock::now() + 30s;
    while (zero_in_a_row < 5 && Clock::now() < limit) {
        int e = 0;
        const auto t0 = Clock::now();
        const long n = conn->send_some(frame.data(), frame.size(), e);
        EXPECT_LT(Clock::now() - t0, 1s) << "send_some never waits";
        ASSERT_GE(n, 0) << e;
        if (n == 0) {
            ++zero_in_a_row;
            const auto w0 = Clock::now();
            // The server does not read, so room may never come; the call must still return after
            // about its 50 ms.
            conn->wait_writable(50);
            EXPECT_LT(Clock::now() - w0, 2s) << "the wait is bounded";
        } else {
            // Any progress starts the count again.
            zero_in_a_row = 0;
            taken += static_cast<std::size_t>(n);
        }
    }
    EXPECT_EQ(zero_in_a_row, 5) << "the connection reports itself full";
    // Socket buffers of a few hundred KB at most, plus one frame held back.
    EXPECT_GT(taken, 0u);
    // A connection that queued without bound would go on accepting data and pass 64 MiB, or use up
    // the 30 s.
    EXPECT_LT(taken, 64u << 20);
}

TEST(RelaySocketTls, AResetIsAnErrorNotASignal) {
    LocalTls link(Mode::Reset);
    ASSERT_TRUE(link.conn) << link.error;
    auto& conn = link.conn;
    // The reader sees the end (as a close or a reset)...
    std::uint8_t b[4];
    EXPECT_NE(conn->recv_exact(b, sizeof b), 0);
    // ...and writes fail with an error number; a SIGPIPE would end this test program.
    std::vector<std::uint8_t> frame(1000, 1);
    long r = 0;
    int e = 0;
    // The first writes after a reset may still be taken before the error shows, so it tries up to
    // 50 times, with a short wait whenever the connection is full, and stops at the first failure.
    for (int i = 0; i < 50 && r >= 0; ++i) {
        r = conn->send_some(frame.data(), frame.size(), e);
        if (r == 0) conn->wait_writable(20);
    }
    EXPECT_EQ(r, -1);
    EXPECT_NE(e, 0);
}

}  // namespace
}  // namespace vn::tcp
