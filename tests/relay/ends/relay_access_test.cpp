// Who may listen and how fast one may guess: listen tokens and their key, the guessing budget,
// and the per-address limits, in-process over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "link/opus_codec.h"
#include "relay/core/guess_budget.h"
#include "relay/http_test_client.h"
#include "relay/core/listen_token.h"
#include "relay/relay_fixture.h"
#include "relay/relay_test_client.h"

namespace vn::test {
namespace {

namespace fs = std::filesystem;

// The JOIN_ACK's token, after a JOIN that the relay takes.
// The listen token from the JOIN_ACK; `rest` gets whatever follows it.
std::string join_for_token(TestClient& c, const RoomCode& r, std::uint8_t role,
                           std::string* rest = nullptr) {
    // An empty result means that the JOIN failed or that something other than a JOIN_ACK came
    // next, so callers check for 20 characters before they rely on the token.
    if (!c.join(r, role)) return {};
    const Bytes ack = c.next();
    if (ack.empty() || ack[0] != PKT_JOIN_ACK) return {};
    const std::string tail(ack.begin() + 1, ack.end());
    // substr throws when its start lies past the end; the min turns an ack shorter than 20
    // characters into an empty rest.
    if (rest) *rest = tail.substr(std::min<std::size_t>(tail.size(), 20));
    return tail.substr(0, 20);
}

// One Opus frame of silence from `from`: a listener's head waits for an end's first frame.
void send_opus(TestClient& from, const RoomCode& r, std::uint32_t seq) {
    OpusCodec codec;
    Frame pcm{};
    const Bytes payload = codec.encode(pcm);
    Bytes p(HDR_AUDIO + payload.size());
    write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(p.data(), HDR_AUDIO), r, seq);
    std::copy(payload.begin(), payload.end(), p.begin() + HDR_AUDIO);
    // A failed ASSERT only leaves this helper, not the test that called it, which is why the
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(from.send(p));
}

struct TempDir {
    TempDir() {
        // mkdtemp writes the name it picked over the Xs, so this must be an array it can change
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vn-access-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The overload with an error_code reports a failed removal there instead of throwing,
        // which a destructor must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(ListenToken, IsTheHmacOfTheCodeWithoutTrailingSpaces) {
    // Reference values from an independent HMAC-SHA256 implementation.
    const struct {
        // A std::string because a key may hold a zero byte: the last case gives its length, 4,
        // since a plain C string would end at that byte.
        std::string key;
        const char* room;
        const char* token;
    } cases[] = {
        {"velmora-test-key", "radio1", "90249E0935EDCC609633"},
        {"velmora-test-key", "ab", "51AE4C814B853876B689"},  // "AB    " on the wire
        {std::string("\x00\x01k\n", 4), "a b", "D8FB4150798C87E74EC9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listen_token(c.key, encode_room(c.room)), c.token) << c.room;
    EXPECT_NE(listen_token("other key", encode_room("radio1")), "90249E0935EDCC609633");
    // The guest key: HMAC-SHA256 of "guest:" and the code, from the same independent source.
    EXPECT_EQ(guest_key("velmora-test-key", encode_room("radio1")), "2852442F8F0D2C92495F");
    EXPECT_EQ(guest_key("velmora-test-key", encode_room("ab")), "0B23FAA41DE3AB272EA7");
    EXPECT_NE(guest_key("other key", encode_room("radio1")), "2852442F8F0D2C92495F");
    EXPECT_TRUE(looks_like_listen_token("90249e0935edcc609633"));
    // In turn: a room code, one digit short, one digit long, and the right length with a character
    // that is no hex digit.
    for (const char* not_one : {"RADIO1", "90249E0935EDCC60963", "90249E0935EDCC609633A",
                                "90249E0935EDCC60963G"})
        EXPECT_FALSE(looks_like_listen_token(not_one)) << not_one;
}

TEST(ListenToken, KeyFileIsCreatedPrivateOnceAndThenReadByteForByte) {
    TempDir dir;
    const std::string path = (dir.path / "listen.key").string();
    bool created = false;
    const std::string key = load_or_create_key(path, created);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.size(), 32u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // `created` is still true from the first call, so the check after this one also shows that
    // loading an existing file sets it back to false.
    EXPECT_EQ(load_or_create_key(path, created), key);
    EXPECT_FALSE(created);

    // An operator's own key is used as it is, newline and all.
    const std::string own = (dir.path / "own.key").string();
    // The temporary stream is closed at the end of the statement, so the whole key is in the file
    // before it is loaded.
    std::ofstream(own, std::ios::binary) << "shared between relays\n";
    EXPECT_EQ(load_or_create_key(own, created), "shared between relays\n");

    const std::string empty = (dir.path / "empty.key").string();
    std::ofstream(empty, std::ios::binary).flush();
    // Caught by hand rather than with EXPECT_THROW, so that the message can be checked for the
    // path, which tells an operator which file is empty.
    try {
        load_or_create_key(empty, created);
        ADD_FAILURE() << "an empty key file was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(empty), std::string::npos) << e.what();
    }
    // The parent directory does not exist and is not to be made, so the key can be neither read
    // nor created.
    EXPECT_THROW(load_or_create_key((dir.path / "no" / "such" / "dir").string(), created),
                 std::runtime_error);
}

TEST(RelayAccess, TheJoinAckCarriesTheTokenAndOnlyTheTokenUrlListens) {
    RelayConfig cfg;
    cfg.listen_key = "velmora-test-key";
    Relay relay(cfg);
    TestClient studio(relay.port()), remoto(relay.port());
    const RoomCode r = room("radio1");
    // The studio also learns its guest link's key; the remote end only the token.
    std::string studio_rest, remoto_rest;
    EXPECT_EQ(join_for_token(studio, r, ROLE_STUDIO, &studio_rest), "90249E0935EDCC609633");
    EXPECT_EQ(studio_rest, "2852442F8F0D2C92495F");
    EXPECT_EQ(join_for_token(remoto, r, ROLE_REMOTO, &remoto_rest), "90249E0935EDCC609633");
    EXPECT_EQ(remoto_rest, "");
    ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);

    // The second URL is the token in lower case; the last differs from the real one in its final
    // digit alone. Adding a URL that gets 200 also changes the number of listeners waited for
    // below.
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/90249E0935EDCC609633/stream", 200},
        {"/90249e0935edcc609633/stream?role=studio", 200},
        {"/radio1/stream", 404},  // the room's key is no listening URL
        {"/RADIO1/stream?role=studio", 404},
        {"/90249E0935EDCC609634/stream", 404},
    };
    std::vector<std::unique_ptr<HttpClient>> open;
    for (const auto& c : cases) {
        open.push_back(std::make_unique<HttpClient>(relay.http_port()));
        ASSERT_TRUE(open.back()->get(c.path));
    }
    // The wait must come before the frames: a 200 is held until an end's first frame, and a
    // listener that came later could miss it. The first URL names no role, so both ends send.
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 2; }));
    ASSERT_NO_FATAL_FAILURE(send_opus(studio, r, 0));
    ASSERT_NO_FATAL_FAILURE(send_opus(remoto, r, 0));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(open[i]->read_status(), cases[i].status) << cases[i].path;
    // The token and the guest key are as secret as the room code: never in the log.
    for (const auto& line : relay.lines()) {
        // Five characters are enough to catch a shortened token too, and being digits they match
        // whether it was logged in upper or lower case.
        EXPECT_EQ(line.find("90249"), std::string::npos) << line;
        EXPECT_EQ(line.find("28524"), std::string::npos) << line;
    }
}

TEST(RelayAccess, ListenByCodeServesOlderConsolesToo) {
    RelayConfig cfg;
    cfg.listen_by_code = true;
    Relay relay(cfg);
    TestClient studio(relay.port());
    const std::string token = join_for_token(studio, room("old"), ROLE_STUDIO);
    ASSERT_EQ(token.size(), 20u);
    HttpClient by_code(relay.http_port()), by_token(relay.http_port());
    ASSERT_TRUE(by_code.get("/old/stream?role=studio"));
    ASSERT_TRUE(by_token.get("/" + token + "/stream?role=studio"));
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 2; }));
    ASSERT_NO_FATAL_FAILURE(send_opus(studio, room("old"), 0));
    EXPECT_EQ(by_code.read_status(), 200);
    EXPECT_EQ(by_token.read_status(), 200);
}

TEST(GuessBudget, SpendsThenSlowsThenRefusesAndEarnsItBack) {
    using namespace std::chrono_literals;
    GuessBudget budget({.burst = 4, .refill = 1000ms, .delay = 500ms, .lockout = 10s});
    using V = GuessBudget::Verdict;
    auto t = GuessBudget::Clock::time_point{} + 1h;
    std::string report;
    std::vector<std::string> reports;
    std::vector<V> got;
    for (int i = 0; i < 10; ++i) {
        // All ten failures come at one instant, so nothing is earned back between them: a burst of
        // 4 is answered, the next 3 are delayed and the last 3 refused.
        got.push_back(budget.fail("192.0.2.1", t, report));
        // A call with nothing to say must leave `report` empty, or the line of an earlier call
        // would be counted again and there would be more than two.
        if (!report.empty()) reports.push_back(report);
    }
    const std::vector<V> want = {V::Answer, V::Answer, V::Answer, V::Answer, V::Delay,
                                 V::Delay,  V::Delay,  V::Refuse, V::Refuse, V::Refuse};
    EXPECT_EQ(got, want);
    ASSERT_EQ(reports.size(), 2u) << "one line when slowed, one when refused";
    EXPECT_NE(reports[1].find("192.0.2.1"), std::string::npos);
    // The lockout began at t with the eighth failure and lasts 10 s, so 9 s later it still holds.
    EXPECT_TRUE(budget.refused("192.0.2.1", t + 9s));
    EXPECT_FALSE(budget.refused("192.0.2.9", t));
    EXPECT_EQ(budget.fail("192.0.2.9", t, report), V::Answer) << "another address has its own";

    // After the lockout the budget comes back at its pace, nothing earned during it.
    t += 11s;
    EXPECT_FALSE(budget.refused("192.0.2.1", t));
    // The lockout ended 1 s ago, and one second earns one answer. Had the 10 s of lockout counted
    // as well, the next failure would be answered too instead of delayed.
    EXPECT_EQ(budget.fail("192.0.2.1", t, report), V::Answer);
    EXPECT_EQ(budget.fail("192.0.2.1", t, report), V::Delay);
    t += 10s;
    // Ten more seconds earn enough for an answer with something left over, so the address is no
    // longer slowed afterwards.
    EXPECT_EQ(budget.fail("192.0.2.1", t, report), V::Answer);
    EXPECT_FALSE(budget.slowed("192.0.2.1", t));
}

TEST(RelayAccess, GuessingFromOneAddressIsSlowedAndRefusedWhileOthersLinkOn) {
    RelayConfig cfg;
    cfg.guess_burst = 5;
    cfg.guess_refill = std::chrono::hours(1);  // nothing earned back during the test
    cfg.guess_delay = std::chrono::milliseconds(300);
    // Must outlast the JOIN loop: the GETs after it expect an address that is refused already and
    // allow for no 404.
    cfg.guess_lockout = std::chrono::seconds(30);
    Relay relay(cfg);
    // A paired room from another address, carrying audio throughout.
    const RoomCode good = room("good");
    // Budgets go by address, so the pair needs one of its own, or the probes would spend its
    // budget along with theirs.
    TestClient studio(relay.port(), 0, "127.0.0.2"), remoto(relay.port(), 0, "127.0.0.2");
    ASSERT_EQ(join_for_token(studio, good, ROLE_STUDIO).size(), 20u);
    ASSERT_EQ(join_for_token(remoto, good, ROLE_REMOTO).size(), 20u);
    ASSERT_EQ(remoto.next_type(), PKT_PEER_READY);
    ASSERT_EQ(studio.next_type(), PKT_PEER_READY);
    const std::size_t lines_before = relay.lines().size();

    // 200 JOINs taking a place that is held, then 200 GETs of unknown tokens, from 127.0.0.1.
    const auto started = std::chrono::steady_clock::now();
    // A probe may end in two ways: join() fails, or the relay closes the connection within 5 s.
    // One that ends in neither makes the sum below fall short of 200.
    int refused_at_once = 0, answered = 0;
    std::uint32_t seq = 0;
    for (int i = 0; i < 200; ++i) {
        TestClient probe(relay.port());
        if (!probe.join(good, ROLE_STUDIO)) {
            ++refused_at_once;
        } else if (probe.closed_by_relay(std::chrono::seconds(5))) {
            ++answered;
        }
        // On every twentieth probe, ten times in all, a packet must cross the paired room
        // unchanged, which shows that holding back one address does not stall another.
        if (i % 20 == 0) {
            const Bytes a = audio_packet(good, seq++, 60);
            ASSERT_TRUE(studio.send(a));
            ASSERT_EQ(remoto.next(), a) << "the paired room stalled at probe " << i;
        }
    }
    int not_found = 0, too_many = 0, shut = 0;
    for (int i = 0; i < 200; ++i) {
        HttpClient probe(relay.http_port());
        const int status = probe.get("/0000000000000000" + std::to_string(1000 + i) + "/stream")
                               ? probe.read_status()
                               : 0;
        (status == 404 ? not_found : status == 429 ? too_many : shut)++;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(refused_at_once + answered, 200);
    // Only the budget's worth was answered promptly: 5 at once, 4 held back, then refusals
    // (the GETs come after the address is refused).
    EXPECT_EQ(not_found, 0) << "unknown tokens still answered one by one";
    EXPECT_EQ(not_found + too_many + shut, 200);
    // The probes run one after another, so their delays add up: four held back for 300 ms each
    // make at least 1200 ms.
    EXPECT_GE(took, std::chrono::milliseconds(4 * 300)) << "nothing was held back";
    EXPECT_GT(relay.stats().connections_refused, 100u);

    const Bytes a = audio_packet(good, seq++, 60);
    ASSERT_TRUE(studio.send(a));
    EXPECT_EQ(remoto.next(), a);
    const auto lines = relay.lines();
    const std::size_t logged = lines.size() - lines_before;
    // The 400 probes may add at most 20 lines. Two of them name the address: one when it is
    // slowed, one when it is refused.
    EXPECT_LE(logged, 20u) << "one line per probe, not a summary";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("127.0.0.1: too many failed") != std::string::npos;
                            }),
              2);
}

TEST(RelayAccess, UnknownListeningUrlsAreAnsweredThenHeldBackThenRefused) {
    RelayConfig cfg;
    cfg.guess_burst = 3;
    cfg.guess_refill = std::chrono::hours(1);
    cfg.guess_delay = std::chrono::milliseconds(400);
    Relay relay(cfg);
    struct Answer {
        int status;
        bool held;
    };
    std::vector<Answer> got;
    for (int i = 0; i < 9; ++i) {
        HttpClient probe(relay.http_port());
        const auto t0 = std::chrono::steady_clock::now();
        const int status = probe.get("/AAAAAAAAAAAAAAAAAAA" + std::to_string(i) + "/stream")
                               ? probe.read_status()
                               : 0;
        got.push_back({status, std::chrono::steady_clock::now() - t0 >= cfg.guess_delay});
    }
    // With a burst of 3 there are three prompt answers, two held for 400 ms, one 429, and after
    // that no reply at all, which counts as status 0.
    const Answer want[] = {{404, false}, {404, false}, {404, false}, {404, true}, {404, true},
                           {429, false}, {0, false},   {0, false},   {0, false}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << "probe " << i;
        // Timing is checked one way only: a loaded machine may be slow, never early.
        if (want[i].held) {
            EXPECT_TRUE(got[i].held) << "probe " << i << " answered at once";
        }
    }
}

TEST(RelayAccess, PerAddressCountsComeBackToZeroWhateverTheClientsDo) {
    RelayConfig cfg;
    cfg.max_per_ip = 3;
    Relay relay(cfg);
    // Resets right after connecting, some before the relay has looked at them at all.
    for (int i = 0; i < 60; ++i) {
        TestClient c(relay.port());
        c.reset();
        HttpClient h(relay.http_port());
    }
    // The relay notices closed connections in its own time. Connecting before both counts are 0
    // could run into the cap of 3 and fail the test by chance.
    ASSERT_TRUE(relay.wait_stats(
        [](const auto& s) { return s.connections_open == 0 && s.http_open == 0; }));
    // Every place is free again: three ends from this address are taken, a fourth is not.
    TestClient a(relay.port()), b(relay.port()), c(relay.port());
    EXPECT_EQ(join_for_token(a, room("x1"), ROLE_STUDIO).size(), 20u);
    EXPECT_EQ(join_for_token(b, room("x2"), ROLE_STUDIO).size(), 20u);
    EXPECT_EQ(join_for_token(c, room("x3"), ROLE_STUDIO).size(), 20u);
    TestClient d(relay.port());
    EXPECT_TRUE(d.closed_by_relay());
}

TEST(RelayAccess, RoomsAndListenersPerAddressAreCapped) {
    RelayConfig cfg;
    cfg.max_rooms_per_ip = 2;
    cfg.max_listeners_per_ip = 2;
    Relay relay(cfg);
    TestClient a(relay.port()), b(relay.port()), c(relay.port()), b2(relay.port());
    const std::string token = join_for_token(a, room("r1"), ROLE_STUDIO);
    ASSERT_EQ(token.size(), 20u);
    ASSERT_EQ(join_for_token(b, room("r2"), ROLE_STUDIO).size(), 20u);
    // join() returns true even though r3 is one room too many; the refusal shows only in the close
    // that follows.
    ASSERT_TRUE(c.join(room("r3"), ROLE_STUDIO));
    EXPECT_TRUE(c.closed_by_relay()) << "a third room opened from one address";
    // Joining a room that is open already opens nothing.
    EXPECT_EQ(join_for_token(b2, room("r2"), ROLE_REMOTO).size(), 20u);

    std::vector<std::unique_ptr<HttpClient>> listeners;
    const std::string path = "/" + token + "/stream?role=studio";
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<HttpClient>(relay.http_port()));
        ASSERT_TRUE(listeners.back()->get(path));
    }
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.listeners == 2; }));
    ASSERT_NO_FATAL_FAILURE(send_opus(a, room("r1"), 0));
    std::vector<int> statuses;
    for (auto& l : listeners)
        statuses.push_back(l->read_status());
    // Which of the three is turned away depends on the order in which the relay takes them, so the
    // statuses are sorted before comparing.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
    // A room closed gives its place back.
    b.close();
    // Both ends of r2 must go: while one is left the room stays open and keeps its place under the
    // cap of 2.
    b2.close();
    ASSERT_TRUE(relay.wait_stats([](const auto& s) { return s.rooms_open == 1; }));
    TestClient d(relay.port());
    EXPECT_EQ(join_for_token(d, room("r4"), ROLE_STUDIO).size(), 20u);
}

}  // namespace
}  // namespace vn::test
