// The stream server over real loopback connections: requests, heads, fan-out to
// several clients, dropping laggards, ports, stopping and restarting.
#include "stream/stream_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "loopback_client.h"
#include "stream/l16_encoder.h"

namespace vn {
namespace {

using namespace vn::test;

// Starts an L16 server on a fresh port; the server's destructor stops it.
struct L16Server {
    // False selects L16, as encoding_name below shows for the parameterised tests. The hook is
    // installed before start so that the first change of the client count is already logged.
    L16Server() : server(false) {
        server.on_client_change = log.hook();
        server.start(free_port());
    }
    // Declared before the server so that it is destroyed after it: whatever the hook refers to in
    // the log is still there while the server shuts down.
    CountLog log;
    StreamServer server;
};

// Connects, sends the request and reads the head; the client is then counted.
std::unique_ptr<LoopbackClient> join(StreamServer& s, std::string_view request = SIMPLE_GET,
                                     int rcvbuf = 0) {
    auto c = std::make_unique<LoopbackClient>(s.port(), rcvbuf);
    // EXPECT rather than ASSERT throughout, because ASSERT can only be used in a function
    // returning void. A failed join therefore still returns its client, and the caller's next
    // check stops the test.
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send(request));
    const auto head = c->read_head();
    EXPECT_TRUE(head.has_value()) << "no response head";
    return c;
}

// One server takes the seven requests in turn, one client at a time, so a case must leave the
// client count at 0 before the next begins.
TEST(StreamServer, AnyRequestGetsTheSameHeadAndStream) {
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"GET /live", "GET /live HTTP/1.1\r\nHost: 127.0.0.1:7500\r\n\r\n"},
        {"GET / HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
        {"POST with body", "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"HEAD", "HEAD /x HTTP/1.1\r\n\r\n"},
        {"metadata asked", "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n"},
        {"unknown method", "BREW /pot HTCPCP/1.0\r\n\r\n"},
        {"bare blank line", "\r\n\r\n"},
    };
    L16Server t;
    ASSERT_TRUE(t.server.listening());
    // Each case pushes a different frame, so bytes left over from an earlier case could not pass
    // for the expected body.
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client(t.server.port());
        ASSERT_TRUE(client.send(c.request));
        const auto head = client.read_head();
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(*head, expected_head(L16_TYPE));
        // The push has to wait for the count: a frame that arrives while nobody is counted is
        // discarded, and read_body would then wait for nothing.
        ASSERT_TRUE(t.log.wait_last(1));
        const Frame f = test_frame(++seed);
        ASSERT_TRUE(push_encoded(t.server, f));
        const auto body = client.read_body(FRAME_BYTES);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, big_endian(f));
        // Nothing else: no metadata and no second copy.
        EXPECT_FALSE(client.readable_within(50ms));
        client.close();
        // Without this wait the next case's wait_last(1) could be satisfied by the client that is
        // just leaving.
        ASSERT_TRUE(t.log.wait_last(0));
    }
}

TEST(StreamServer, HeadInPiecesIsAnsweredOnlyAtItsBlankLine) {
    L16Server t;
    LoopbackClient client(t.server.port());
    // The cuts fall inside the method, between a \r and its \n, and inside the closing blank line.
    // The end of the head is thus spread over several reads and is found only by looking at the
    // bytes gathered so far, not at the latest piece alone.
    const char* pieces[] = {"GE", "T /live HTTP/1.1\r", "\nHost: a\r\n", "\r"};
    for (const char* p : pieces) {
        ASSERT_TRUE(client.send(p));
        // The four waits add up to about 400 ms, which must stay well below the server's head
        // timeout or the connection would be closed before its last byte is sent.
        EXPECT_FALSE(client.readable_within(100ms)) << "answered after \"" << p << "\"";
        EXPECT_EQ(t.server.client_count(), 0);
    }
    ASSERT_TRUE(client.send("\n"));
    const auto head = client.read_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, expected_head(L16_TYPE));
    EXPECT_TRUE(t.log.wait_last(1));
}

TEST(StreamServer, RequestHeadIsBounded) {
    const std::size_t bound = StreamServer::MAX_HEAD;
    struct Case {
        const char* name;
        std::size_t size;  // total bytes sent, blank line included when terminated
        bool terminated;
        bool served;
    };
    const Case cases[] = {
        {"ends exactly at the bound", bound, true, true},
        {"ends one byte past the bound", bound + 1, true, false},
        {"endless head", bound * 4, false, false},
    };
    L16Server t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "GET /live HTTP/1.1\r\nX-Fill: ";
        const std::size_t tail = c.terminated ? 4 : 0;
        head.append(c.size - head.size() - tail, 'a');
        if (c.terminated) head += "\r\n\r\n";
        ASSERT_EQ(head.size(), c.size);
        LoopbackClient client(t.server.port());
        // The server may close mid-way; a failed send is then expected.
        client.send(head);
        if (c.served) {
            const auto got = client.read_head();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, expected_head(L16_TYPE));
            ASSERT_TRUE(t.log.wait_last(1));
            client.close();
            ASSERT_TRUE(t.log.wait_last(0));
        } else {
            EXPECT_TRUE(client.wait_closed());
            EXPECT_EQ(client.drained(), 0u) << "a refused head got a response";
            EXPECT_EQ(t.server.client_count(), 0);
        }
    }
    // One of the three cases is served, so the log holds a single arrival and departure; the two
    // refused heads never reached the hook.
    EXPECT_EQ(t.log.seen(), (std::vector<int>{1, 0}));
}

TEST(StreamServer, SilentClientIsClosedAfterTheHeadTimeout) {
    L16Server t;
    LoopbackClient client(t.server.port());
    // A request line without the blank line, so the head stays incomplete and only the timeout can
    // end the connection.
    ASSERT_TRUE(client.send("GET /live HTTP/1.1\r\n"));
    const auto t0 = Clock::now();
    EXPECT_TRUE(client.wait_closed(std::chrono::milliseconds(StreamServer::HEAD_TIMEOUT_MS * 3)));
    // This clock starts after the connection is made, when the server's own may already be
    // running, so the measured wait can come out a little short of the timeout. The 500 ms allow
    // for that.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(StreamServer::HEAD_TIMEOUT_MS - 500));
    EXPECT_EQ(client.drained(), 0u);
    // Not even a 0 is logged: a client that never completes its head does not change the count in
    // either direction.
    EXPECT_TRUE(t.log.seen().empty());
}

TEST(StreamServer, NothingIsQueuedOrEncodedWithoutAClient) {
    L16Server t;
    for (int i = 0; i < 50; ++i)
        t.server.push_pcm(test_frame(i));
    // A client still sending its head is not a listener either.
    LoopbackClient pending(t.server.port());
    ASSERT_TRUE(pending.send("GET /live HTTP/1.1\r\n"));
    for (int i = 0; i < 50; ++i)
        t.server.push_pcm(test_frame(i));

    auto client = join(t.server);
    ASSERT_TRUE(t.log.wait_last(1));
    // Its seed lies outside the 0 to 49 used above, so a frame kept from before the join would be
    // told from it when the body is compared.
    const Frame marker = test_frame(1000);
    ASSERT_TRUE(push_encoded(t.server, marker));
    // Of 101 frames pushed so far, the 50 without a connection and the 50 with only a pending head
    // are not counted.
    EXPECT_EQ(t.server.frames_encoded(), 1u);
    const auto body = client->read_body(FRAME_BYTES);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, big_endian(marker));

    // Once the last client has left, frames stop at the door again.
    client->close();
    // The departure must have been noticed first; until the count falls, the frames pushed below
    // would still be encoded.
    ASSERT_TRUE(t.log.wait_last(0));
    for (int i = 0; i < 50; ++i)
        t.server.push_pcm(test_frame(i));
    auto late = join(t.server);
    ASSERT_TRUE(t.log.wait_last(1));
    ASSERT_TRUE(push_encoded(t.server, marker));
    // The counter runs on from one client to the next: one marker for the first, one for the late
    // one, and none of the 50 in between.
    EXPECT_EQ(t.server.frames_encoded(), 2u);
}

TEST(StreamServer, ClientConnectedDuringSilenceGetsTheHeadThenNothing) {
    L16Server t;
    auto client = join(t.server);
    ASSERT_TRUE(t.log.wait_last(1));
    // No silence is made up to fill the gap: bytes come only from pushed frames.
    EXPECT_FALSE(client->readable_within(200ms));
}

// The parameter goes straight to the server's constructor: true for MP3, false for L16.
class StreamEncodings : public ::testing::TestWithParam<bool> {};

std::string encoding_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Mp3" : "L16";
}

TEST_P(StreamEncodings, ClientsGetIdenticalBytesFromWhenEachJoined) {
    CountLog log;
    StreamServer server(GetParam());
    server.on_client_change = log.hook();
    server.start(free_port());

    auto a = join(server);
    ASSERT_TRUE(log.wait_last(1));
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(push_encoded(server, test_frame(i)));
    // The size of the MP3 output is not known from the number of frames, so the server's byte
    // counter tells how much to read. For L16 it is simply 60 times FRAME_BYTES.
    const std::uint64_t before_b = server.bytes_encoded();
    ASSERT_GT(before_b, 0u);
    // Reads exactly what was encoded before b joined, so that a's next read starts at the same
    // point of the stream as b's first.
    const auto a_first = a->read_body(before_b);
    ASSERT_TRUE(a_first.has_value());

    auto b = join(server);
    // Both must be counted before frame 60 is pushed, or b would miss the start of the part that
    // is compared.
    ASSERT_TRUE(log.wait_last(2));
    for (int i = 60; i < 120; ++i)
        ASSERT_TRUE(push_encoded(server, test_frame(i)));
    const std::uint64_t since_b = server.bytes_encoded() - before_b;
    ASSERT_GT(since_b, 0u);
    const auto a_rest = a->read_body(since_b);
    const auto b_all = b->read_body(since_b);
    ASSERT_TRUE(a_rest.has_value());
    ASSERT_TRUE(b_all.has_value());
    EXPECT_EQ(*a_rest, *b_all);
    // L16 output can be computed from the frames themselves. For MP3 only the equality of the two
    // clients is checked.
    if (!GetParam()) {
        std::vector<std::uint8_t> expected;
        for (int i = 60; i < 120; ++i) {
            const auto be = big_endian(test_frame(i));
            expected.insert(expected.end(), be.begin(), be.end());
        }
        EXPECT_EQ(*b_all, expected);
    }
    EXPECT_FALSE(b->readable_within(50ms)) << "more bytes than were encoded";

    // Leaving during silence is noticed without waiting for the next chunk.
    b->close();
    ASSERT_TRUE(log.wait_last(1));
    a->close();
    ASSERT_TRUE(log.wait_last(0));
    EXPECT_EQ(log.seen(), (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(server.client_count(), 0);
}

TEST_P(StreamEncodings, ClientThatStopsReadingIsDroppedWithoutHoldingUpTheOther) {
    CountLog log;
    StreamServer server(GetParam());
    server.on_client_change = log.hook();
    server.start(free_port());

    // The small receive buffer makes the connection back up after few frames; nothing reads from
    // this client until the end of the test.
    auto slow = join(server, SIMPLE_GET, 4096);
    auto fast = join(server);
    ASSERT_TRUE(log.wait_last(2));

    // The fast client reads everything as it comes.
    std::atomic<std::size_t> fast_bytes{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            // The short limit lets the thread look at the flag about every 20 ms, so the join at
            // the end is not held up while no data comes.
            const long n = fast->read_discard(20ms);
            if (n < 0) return;
            fast_bytes += static_cast<std::size_t>(n);
        }
    });
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the program. This guard is declared after the thread, so it is destroyed
    // first; it clears the flag before joining, otherwise the join would not return.
    struct Join {
        std::atomic<bool>& flag;
        std::thread& t;
        ~Join() {
            flag = false;
            t.join();
        }
    } join_reader{reading, reader};

    int pushed = 0;
    // The loop ends with the first drop. The cap of 5000 frames keeps a server that never drops
    // from looping for ever and leaves the failure to the check below.
    while (server.client_count() == 2 && pushed < 5000) {
        ASSERT_TRUE(push_encoded(server, test_frame(pushed)));
        ++pushed;
    }
    ASSERT_EQ(server.client_count(), 1) << "the slow client was never dropped";
    // At least the 200 queued chunks lay behind the slow client's socket buffers.
    EXPECT_GT(pushed, static_cast<int>(StreamServer::CLIENT_QUEUE));
    // Taken after the last push, so the total no longer grows while the reader catches up with it.
    const std::uint64_t total = server.bytes_encoded();
    EXPECT_TRUE(eventually([&] { return fast_bytes.load() == total; }))
        << "fast client has " << fast_bytes.load() << " of " << total << " bytes";
    EXPECT_TRUE(slow->wait_closed(10s));
    EXPECT_LT(slow->drained(), total);
    EXPECT_EQ(log.seen(), (std::vector<int>{1, 2, 1}));
}

INSTANTIATE_TEST_SUITE_P(Both, StreamEncodings, ::testing::Bool(), encoding_name);

TEST(StreamServer, NextFreePortIsChosenWhenTheRequestedOneIsTaken) {
    const PortHolder taken(0);
    ASSERT_GT(taken.port(), 0);
    StreamServer server(false);
    server.start(taken.port());
    ASSERT_TRUE(server.listening());
    // The search goes upward from the requested port. With 40000 taken and 20 tries, the server
    // may end up on 40001 to 40019.
    EXPECT_GT(server.port(), taken.port());
    EXPECT_LT(server.port(), taken.port() + StreamServer::PORT_TRIES);
    auto client = join(server);
    EXPECT_TRUE(eventually([&] { return server.client_count() == 1; }));
}

TEST(StreamServer, WhenNoPortOfTwentyBindsTheServerRunsServingNobody) {
    // Twenty consecutive ports held by someone else.
    const PortBlock held = hold_port_block(StreamServer::PORT_TRIES);
    ASSERT_TRUE(held.ok()) << "no block of " << StreamServer::PORT_TRIES
                           << " free ports outside the ephemeral range";
    const int base = held.base;

    CountLog log;
    StreamServer server(false);
    server.on_client_change = log.hook();
    server.start(base);
    EXPECT_FALSE(server.listening());
    // With nothing bound, port() still reports the port that was asked for.
    EXPECT_EQ(server.port(), base);
    server.push_pcm(test_frame(1));
    EXPECT_EQ(server.client_count(), 0);
    server.stop();
    // stop reports 0 even though no client ever joined, and that is the hook's only call.
    EXPECT_EQ(log.seen(), (std::vector<int>{0}));
    EXPECT_EQ(server.frames_encoded(), 0u);
}

TEST(StreamServer, PortOutsideTheValidRangeStandsForTheDefault) {
    // Both sides of the valid range: 65536 is the first value past the largest port, and 0 is not
    // passed on to bind, where it would mean any free port.
    for (int requested : {0, -1, 65536, 100000}) {
        SCOPED_TRACE(requested);
        StreamServer server(false);
        server.start(requested);
        ASSERT_TRUE(server.listening());
        // A range rather than the default port itself, since another program on the machine may
        // hold it and the usual search then moves on.
        EXPECT_GE(server.port(), STREAM_PORT);
        EXPECT_LT(server.port(), STREAM_PORT + StreamServer::PORT_TRIES);
        auto client = join(server);
        EXPECT_TRUE(eventually([&] { return server.client_count() == 1; }));
    }
}

TEST(StreamServer, PortSearchStopsAtTheTopOfTheRange) {
    StreamServer server(false);
    // Only six ports, 65530 to 65535, are left, fewer than the search would otherwise try. Going
    // on to 65536 would wrap to 0 in a 16-bit port number.
    server.start(65530);
    // Either outcome is allowed, since the test does not control whether those six ports are free.
    if (server.listening()) {
        EXPECT_GE(server.port(), 65530);
        EXPECT_LE(server.port(), 65535);
    } else {
        EXPECT_EQ(server.port(), 65530);
    }
}

// Stops the server with three kinds of connection open: one idle after its head, one whose socket
// is backed up, and one still sending its request.
TEST(StreamServer, StopEndsEveryClientPromptly) {
    L16Server t;
    auto reading = join(t.server);
    auto stalled = join(t.server, SIMPLE_GET, 4096);
    LoopbackClient half(t.server.port());
    ASSERT_TRUE(half.send("GET /live HTTP/1.1\r\n"));
    // Two, not three: the half-sent request is connected but not counted.
    ASSERT_TRUE(t.log.wait_last(2));
    // Enough to fill the stalled client's socket buffers, so a write to it is
    // pending when stop comes, but not enough to drop it.
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(push_encoded(t.server, test_frame(i)));
    // The 120 frames stay below the client queue's 200 chunks, so the stalled client must still be
    // there; had it been dropped, stop would not be tested against a blocked write.
    ASSERT_EQ(t.server.client_count(), 2);

    const int port = t.server.port();
    const auto t0 = Clock::now();
    t.server.stop();
    EXPECT_LT(Clock::now() - t0, 2s) << "stop waited for its threads too long";
    EXPECT_EQ(t.server.client_count(), 0);
    // Read without waiting: the hook must have been called with 0 by the time stop returns.
    EXPECT_EQ(t.log.seen().back(), 0);
    EXPECT_TRUE(reading->wait_closed());
    EXPECT_TRUE(stalled->wait_closed());
    EXPECT_TRUE(half.wait_closed());

    // Nothing of the run is left: no listener, no encoding.
    LoopbackClient refused(port);
    EXPECT_FALSE(refused.connected());
    const std::uint64_t encoded = t.server.frames_encoded();
    t.server.push_pcm(test_frame(1));
    EXPECT_EQ(t.server.frames_encoded(), encoded);
}

TEST(StreamServer, StartRightAfterStopServesFromTheNewRunOnly) {
    CountLog log;
    StreamServer server(false);
    server.on_client_change = log.hook();
    const int port = free_port();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        server.start(port);
        // The previous run's listener is gone, or the new one would have moved on.
        ASSERT_EQ(server.port(), port);
        auto client = join(server);
        // The previous round ended with stop reporting 0, so this 1 can only come from the client
        // just joined.
        ASSERT_TRUE(log.wait_last(1));
        // Compared as a difference, so the check does not depend on whether a start resets the
        // counter.
        const std::uint64_t before = server.frames_encoded();
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < 5; ++i) {
            // Round 3 uses seeds 30 to 34, and no two rounds share one, so a frame surviving a
            // restart would show up as a mismatch in the body.
            const Frame f = test_frame(round * 10 + i);
            ASSERT_TRUE(push_encoded(server, f));
            const auto be = big_endian(f);
            expected.insert(expected.end(), be.begin(), be.end());
        }
        EXPECT_EQ(server.frames_encoded() - before, 5u);
        const auto body = client->read_body(expected.size());
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, expected);
        server.stop();
        EXPECT_TRUE(client->wait_closed());
        EXPECT_EQ(client->drained(), 0u) << "bytes from something other than this run";
    }
}

TEST(StreamServer, StartWhileRunningAndStopWhileStoppedChangeNothing) {
    CountLog log;
    StreamServer server(false);
    server.on_client_change = log.hook();
    // Stopping a server that was never started still calls the hook once, with 0.
    server.stop();
    EXPECT_EQ(log.seen(), (std::vector<int>{0}));
    EXPECT_EQ(server.client_count(), 0);

    server.start(free_port());
    const int first = server.port();
    // Asks for another port while the first is in use; the unchanged port() shows that the call
    // was ignored, and the join below that the first run still serves.
    server.start(free_port());
    EXPECT_EQ(server.port(), first);
    auto client = join(server);
    EXPECT_TRUE(log.wait_last(1));
}

TEST(StreamServer, DestructionEndsClientsWithoutCallingTheHook) {
    // The hook holds its own reference to the counter, so the counter lives on both in the
    // server's copy of the hook and here after the server is gone.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Declared outside the block so that it outlives the server and can see its connection being
    // closed.
    std::unique_ptr<LoopbackClient> client;
    {
        StreamServer server(false);
        server.on_client_change = [calls](int) { ++*calls; };
        server.start(free_port());
        client = join(server);
        ASSERT_TRUE(eventually([&] { return calls->load() == 1; }));
    }
    // Still the one call for the join: unlike stop, the destructor does not report the fall to 0.
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(client->wait_closed());
}

TEST(StreamServer, FailingHookIsIgnored) {
    std::atomic<int> calls{0};
    StreamServer server(false);
    // Captures the counter by reference, which is valid because it is declared before the server
    // and so destroyed after it.
    server.on_client_change = [&](int) {
        ++calls;
        throw std::runtime_error("hook failed");
    };
    server.start(free_port());
    auto client = join(server);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    const Frame f = test_frame(3);
    ASSERT_TRUE(push_encoded(server, f));
    const auto body = client->read_body(FRAME_BYTES);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, big_endian(f));
    server.stop();
    // One call for the join and one for stop: a hook that has thrown is still called the next
    // time.
    EXPECT_EQ(calls.load(), 2);
}

TEST(StreamServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    L16Server t;
    std::vector<std::unique_ptr<LoopbackClient>> held;
    // One at a time, each served before the next: a burst would overrun the small
    // listen backlog and wait for the system's connect retries instead.
    for (std::size_t i = 0; i < StreamServer::MAX_CONNECTIONS; ++i)
        held.push_back(join(t.server));
    ASSERT_TRUE(eventually([&] {
        return t.server.client_count() == static_cast<int>(StreamServer::MAX_CONNECTIONS);
    }));
    LoopbackClient extra(t.server.port());
    ASSERT_TRUE(extra.send(SIMPLE_GET));
    EXPECT_TRUE(extra.wait_closed(3s));
    EXPECT_EQ(extra.drained(), 0u);
    // No frame has been pushed, so the only thing that could make this socket readable is its
    // being closed.
    EXPECT_FALSE(held.front()->readable_within(0ms)) << "an admitted connection was closed";

    // Room again once they leave.
    held.clear();
    // Each try opens a new connection, because one that arrives before the places are freed is
    // closed and cannot be used again.
    EXPECT_TRUE(eventually([&] {
        LoopbackClient c(t.server.port());
        return c.send(SIMPLE_GET) && c.read_head(500ms).has_value();
    }));
}

// Fails every frame whose first sample is FAIL; counts how many were made.
class FlakyEncoder : public L16Encoder {
  public:
    static constexpr std::int16_t FAIL = -12345;
    bool encode(const Frame& f, std::vector<std::uint8_t>& out) override {
        // Fails before touching the output, so no part of a failed frame can reach the clients.
        if (f[0] == FAIL) return false;
        return L16Encoder::encode(f, out);
    }
};

TEST(StreamServer, EncoderFailureLosesOnlyThatFrame) {
    // Atomic because the factory may be called from one of the server's threads while the test
    // reads the count from its own.
    std::atomic<int> made{0};
    CountLog log;
    StreamServer server(EncoderFactory([&] {
        ++made;
        return std::make_unique<FlakyEncoder>();
    }));
    server.on_client_change = log.hook();
    server.start(free_port());
    auto client = join(server);
    ASSERT_TRUE(log.wait_last(1));

    Frame bad = test_frame(0);
    bad[0] = FlakyEncoder::FAIL;
    const Frame good[] = {test_frame(1), test_frame(2), test_frame(3)};
    // The first failure stands alone, and the good frame after it ends that run. The next three
    // come in a row and replace the encoder, so the last good frame is encoded by the second one.
    const Frame sequence[] = {good[0], bad, good[1], bad, bad, bad, good[2]};
    for (const Frame& f : sequence)
        ASSERT_TRUE(push_encoded(server, f));
    // Failed frames are counted too: three good and four bad.
    EXPECT_EQ(server.frames_encoded(), 7u);
    // Three failures in a row get a fresh encoder; a single one does not.
    EXPECT_EQ(made.load(), 2);

    std::vector<std::uint8_t> expected;
    for (const Frame& f : good) {
        const auto be = big_endian(f);
        expected.insert(expected.end(), be.begin(), be.end());
    }
    const auto body = client->read_body(expected.size());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, expected);
    EXPECT_FALSE(client->readable_within(50ms));
}

TEST(StreamServer, EncoderThatCannotBeMadeFallsBackToL16) {
    StreamServer server(EncoderFactory(
        []() -> std::unique_ptr<ChunkEncoder> { throw std::runtime_error("no encoder"); }));
    server.start(free_port());
    // Connects by hand instead of through join, which discards the head: here the head itself must
    // name L16, so the fallback has to be settled before the response is sent.
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(SIMPLE_GET));
    const auto head = client.read_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, expected_head(L16_TYPE));
    ASSERT_TRUE(eventually([&] { return server.client_count() == 1; }));
    const Frame f = test_frame(9);
    ASSERT_TRUE(push_encoded(server, f));
    const auto body = client.read_body(FRAME_BYTES);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, big_endian(f));
}

}  // namespace
}  // namespace vn
