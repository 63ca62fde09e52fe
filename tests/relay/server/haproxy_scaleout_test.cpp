// Three relays behind HAProxy, started from the shipped configuration: every room's ends and
// listeners meet on one relay, the relays see the clients' own addresses, and when a relay dies
// the program's ends are back on another one within seconds while the other relays' rooms
// carry on untouched. Needs haproxy (skipped without it unless VN_REQUIRE_HAPROXY=1) and, for
// the program's ends, a JACK server (as the other real-device tests).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/listen_token.h"
#include "relay_test_client.h"
#include "support/relay_process.h"
#include "support/test_pki.h"
#include "support/ports.h"
#include "support/wait.h"
#include "link/byte_order.h"

namespace vn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Each look reads a child's whole output: every 50 ms is often enough.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit) {
    return test::wait_until(pred, limit, std::chrono::milliseconds(50));
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
}

std::string find_haproxy() {
    for (const char* p : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy", "/usr/bin/haproxy"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A child process whose output goes to a file; killed and reaped when the object goes.
class Child {
  public:
    Child(std::vector<std::string> args, const std::string& log_path,
          std::vector<std::string> env_extra = {})
        : log_(log_path) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close_range(STDERR_FILENO + 1, ~0U, 0);
            for (auto& e : env_extra)
                ::putenv(e.data());
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(SIGKILL); }

    std::string output() const { return read_file(log_); }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        const auto end = Clock::now() + std::chrono::seconds(10);
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

// An HTTP GET from a chosen loopback source; the answer is read by read_for.
class Listener {
  public:
    Listener(std::uint16_t port, const char* from, const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("listener: connect failed");
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("listener: send failed");
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    // Takes what has come, without waiting. False once the peer has closed.
    bool pump() {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                data.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) closed = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) closed = true;
            return !closed;
        }
    }
    // Reads until `pred(data)` holds, the peer closes, or `limit`.
    template <class Pred>
    bool read_for(Pred pred, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!pred(data)) {
            if (closed || Clock::now() > end) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            pump();
        }
        return true;
    }
    std::string data;
    bool closed = false;

  private:
    int fd_ = -1;
};

// What HAProxy forwards for a listener: a 200 and Ogg pages holding the room's packets.
bool has_audio(const std::string& data, const std::string& marker, std::size_t pages = 2) {
    return data.starts_with("HTTP/1.1 200") && count_of(data, "OggS") >= pages + 2 &&
           (marker.empty() || data.find(marker) != std::string::npos);
}

// One scripted room: a STUDIO sending numbered AUDIO every 20 ms, a REMOTO counting it in.
struct Room {
    std::string code;
    RoomCode rc{};
    std::string marker;  // in every AUDIO payload, so a listener can tell whose audio it got
    std::unique_ptr<TestClient> studio, remoto;
    std::string studio_addr, remoto_addr;  // as the relay logs them
    int relay = -1;
    // Written by the pump thread only, read after it has stopped.
    bool dead = false;
    std::uint32_t sent = 0, received = 0, missing = 0;
    Clock::time_point last_rx{};
    std::chrono::milliseconds worst_gap{0};
    Bytes rx;  // the REMOTO's bytes not yet cut into frames
};

// JOINs a relay logged from 127.0.0.1: the program's ends (the scripted ones come from
// other addresses, and the balancer's own checks are not logged).
std::size_t program_joins(const std::string& log) {
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" 127.0.0.1:") != std::string::npos &&
            line.find(" joined room ") != std::string::npos)
            ++n;
    return n;
}

std::string local_addr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The listening server the program is pointed at to time its JOIN: connect to first 11 bytes.
std::chrono::milliseconds time_to_join(const std::string& app, const std::string& dir) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Child end({app, "--no-window", "--relay", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
               "--room", "TIME1", "--role", "studio", "--input", "system", "--output", "system"},
              dir + "/time_join.log");
    std::chrono::milliseconds took{-1};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        const auto t0 = Clock::now();
        std::size_t have = 0;
        std::uint8_t buf[64];
        while (have < 11 && Clock::now() - t0 < std::chrono::seconds(20)) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 100) != 1) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have >= 11)
            took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        ::close(c);
    }
    ::close(fd);
    return took;
}

class HaproxyScaleOut : public ::testing::Test {
  protected:
    void SetUp() override {
        haproxy_ = find_haproxy();
        if (haproxy_.empty()) {
            if (env_set("VN_REQUIRE_HAPROXY"))
                FAIL() << "VN_REQUIRE_HAPROXY=1 but haproxy is not installed";
            GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh installs it)";
        }
        if (!std::getenv("JACK_DEFAULT_SERVER")) {
            if (env_set("VN_REQUIRE_JACK")) FAIL() << "VN_REQUIRE_JACK=1 but no JACK server is named";
            GTEST_SKIP() << "no JACK server for the program's ends (the test script starts one)";
        }
        char tmpl[] = "/tmp/vn-scaleout-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        else if (!dir_.empty()) std::printf("logs kept in %s\n", dir_.c_str());
    }

    std::string haproxy_, dir_;
};

TEST_F(HaproxyScaleOut, RoomsMeetOnOneRelayAndMoveWhenItDies) {
    const std::string app = VN_APP_BIN;
    const std::string cfg_template =
        read_file(std::string(VN_SOURCE_DIR) + "/packaging/haproxy/velmora-relay.cfg");
    ASSERT_FALSE(cfg_template.empty());

    // How long the program takes from connecting to its JOIN (it opens its devices between):
    // the shipped inspect delay must outlast it with a wide margin.
    const auto join_after = time_to_join(app, dir_);
    ASSERT_GE(join_after.count(), 0) << "the program sent no JOIN";
    std::printf("program: JOIN %lld ms after connecting\n",
                static_cast<long long>(join_after.count()));
    RecordProperty("join_after_connect_ms", static_cast<int>(join_after.count()));
    const auto delay_at = cfg_template.find("tcp-request inspect-delay ");
    ASSERT_NE(delay_at, std::string::npos);
    const int inspect_s = std::atoi(cfg_template.c_str() + delay_at + 26);
    EXPECT_GE(inspect_s * 1000, 3 * join_after.count())
        << "the shipped inspect delay leaves too little margin";

    // The relays' shared key, and the certificate HAProxy ends TLS with.
    const std::string key = random_key();
    write_file(dir_ + "/key", key);
    TestPki pki;
    const auto files = pki.issue("haproxy", {"localhost"}, {"127.0.0.1"});
    write_file(dir_ + "/haproxy.pem", read_file(files.cert) + read_file(files.key));

    std::vector<std::unique_ptr<RelayProcess>> relays;
    for (int i = 1; i <= 3; ++i)
        relays.push_back(std::make_unique<RelayProcess>(std::vector<std::string>{
            "--bind", "127.0.0.1", "--proxy-protocol", "--node", "relay" + std::to_string(i),
            "--key-file", dir_ + "/key", "--tls-port", "0", "--https-port", "0"}));

    const auto ends_port = static_cast<std::uint16_t>(free_port()),
               tls_port = static_cast<std::uint16_t>(free_port()),
               http_port = static_cast<std::uint16_t>(free_port()),
               https_port = static_cast<std::uint16_t>(free_port());
    std::string cfg = cfg_template;
    auto put = [&](const std::string& name, const std::string& value) {
        for (auto at = cfg.find(name); at != std::string::npos; at = cfg.find(name, at))
            cfg.replace(at, name.size(), value);
    };
    // base64 of the key, as `base64 -w0` would write it.
    {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        std::size_t i = 0;
        for (; i + 2 < key.size(); i += 3) {
            const unsigned v = (std::uint8_t(key[i]) << 16) | (std::uint8_t(key[i + 1]) << 8) |
                               std::uint8_t(key[i + 2]);
            for (int s : {18, 12, 6, 0})
                b64 += t[(v >> s) & 63];
        }
        if (i + 1 == key.size()) {
            const unsigned v = std::uint8_t(key[i]) << 16;
            b64 += std::string{t[(v >> 18) & 63], t[(v >> 12) & 63], '=', '='};
        } else if (i + 2 == key.size()) {
            const unsigned v = (std::uint8_t(key[i]) << 16) | (std::uint8_t(key[i + 1]) << 8);
            b64 += std::string{t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
        }
        put("@KEY_BASE64@", b64);
    }
    put("@ENDS_BIND@", "127.0.0.1:" + std::to_string(ends_port));
    put("@ENDS_TLS_BIND@", "127.0.0.1:" + std::to_string(tls_port));
    put("@HTTP_BIND@", "127.0.0.1:" + std::to_string(http_port));
    put("@HTTPS_BIND@", "127.0.0.1:" + std::to_string(https_port));
    put("@CERT_PEM@", dir_ + "/haproxy.pem");
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        put("@RELAY" + n + "_HOST@", "127.0.0.1");
        put("@RELAY" + n + "_PORT@", std::to_string(relays[i]->port()));
        put("@RELAY" + n + "_HTTP_PORT@", std::to_string(relays[i]->http_port()));
    }
    {
        std::istringstream lines(cfg);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("#")) {
                ASSERT_EQ(line.find('@'), std::string::npos) << line;
            }
        }
    }
    write_file(dir_ + "/haproxy.cfg", cfg);
    Child haproxy({haproxy_, "-f", dir_ + "/haproxy.cfg", "-db"}, dir_ + "/haproxy.log");
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                TestClient probe(ends_port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(10)))
        << haproxy.output();

    // 60 scripted rooms, from client addresses other than the balancer's.
    std::vector<Room> rooms(60);
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        Room& r = rooms[i];
        r.code = "S" + std::to_string(100 + i);
        r.rc = room(r.code);
        r.marker = "vn-marker-" + r.code + "-";
        const std::string a = "127.0.1." + std::to_string(10 + i % 20);
        const std::string b = "127.0.2." + std::to_string(10 + i % 20);
        r.studio = std::make_unique<TestClient>(ends_port, 0, a.c_str());
        r.remoto = std::make_unique<TestClient>(ends_port, 0, b.c_str());
        r.studio_addr = local_addr(r.studio->fd());
        r.remoto_addr = local_addr(r.remoto->fd());
        ASSERT_TRUE(r.studio->join(r.rc, ROLE_STUDIO));
        ASSERT_TRUE(r.remoto->join(r.rc, ROLE_REMOTO));
    }
    for (auto& r : rooms) {
        SCOPED_TRACE(r.code);
        // The token in the JOIN_ACK is the one the balancer hashed: HAProxy's HMAC agrees.
        const Bytes ack = r.studio->next(10s);
        ASSERT_FALSE(ack.empty());
        ASSERT_EQ(ack[0], PKT_JOIN_ACK);
        // The studio's JOIN_ACK goes on with the guest link's key.
        ASSERT_GE(ack.size(), 21u);
        EXPECT_EQ(std::string(ack.begin() + 1, ack.begin() + 21), listen_token(key, r.rc));
        ASSERT_EQ(r.remoto->next_type(10s), PKT_JOIN_ACK);
        ASSERT_EQ(r.studio->next_type(10s), PKT_PEER_READY);
        ASSERT_EQ(r.remoto->next_type(10s), PKT_PEER_READY);
    }
    // Each room on exactly one relay, which logged both ends by their own addresses.
    int per_relay[3] = {0, 0, 0};
    for (auto& r : rooms) {
        for (int i = 0; i < 3; ++i) {
            const std::string log = relays[i]->log();
            const bool s = log.find(r.studio_addr + " joined") != std::string::npos;
            const bool m = log.find(r.remoto_addr + " joined") != std::string::npos;
            EXPECT_EQ(s, m) << r.code << " split over relays";
            if (s && m) {
                EXPECT_EQ(r.relay, -1) << r.code << " on two relays";
                r.relay = i;
            }
        }
        ASSERT_NE(r.relay, -1) << r.code << ": no relay logged its ends' addresses";
        ++per_relay[r.relay];
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(per_relay[i], 0) << "relay" << i + 1 << " got no room";

    // Every studio sends numbered audio every 20 ms from here to the end; every remoto counts
    // what arrives, and the longest silence.
    std::atomic<bool> stop_pump{false};
    std::mutex pump_mu;
    std::thread pump([&] {
        std::uint32_t tick = 0;
        auto next = Clock::now();
        while (!stop_pump.load()) {
            // Held for the round only, never across the sleep: the test reads the counts in
            // between, and a mutex held all but a moment is never handed over.
            std::unique_lock lock(pump_mu);
            ++tick;
            for (auto& r : rooms) {
                if (r.dead) continue;
                Bytes p(HDR_AUDIO + 1 + r.marker.size());
                write_audio_header(std::span<std::uint8_t, HDR_AUDIO>(p.data(), HDR_AUDIO), r.rc,
                                   ++r.sent);
                p[HDR_AUDIO] = 0xFC;  // an Opus TOC: one 20 ms CELT frame
                std::copy(r.marker.begin(), r.marker.end(), p.begin() + HDR_AUDIO + 1);
                if (!r.studio->send(p, 2s)) r.dead = true;
                if (tick % 100 == 0 && !r.remoto->send(build_ctrl(PKT_KEEPALIVE, r.rc), 2s))
                    r.dead = true;
            }
            for (auto& r : rooms) {
                if (r.dead) continue;
                // Whatever has come, cut into frames here: a frame split by the balancer and
                // delayed by a loaded machine must not lose the count.
                std::uint8_t buf[8192];
                for (;;) {
                    const ssize_t n = ::recv(r.remoto->fd(), buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        r.rx.insert(r.rx.end(), buf, buf + n);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) r.dead = true;
                    break;
                }
                std::size_t at = 0;
                while (r.rx.size() - at >= HDR_LEN) {
                    const std::uint32_t len = get_be32(r.rx.data() + at);
                    if (r.rx.size() - at - HDR_LEN < len) break;
                    const Bytes got(r.rx.begin() + static_cast<std::ptrdiff_t>(at + HDR_LEN),
                                    r.rx.begin() + static_cast<std::ptrdiff_t>(at + HDR_LEN + len));
                    at += HDR_LEN + len;
                    if (got.empty() || got[0] != PKT_AUDIO) continue;
                    const auto now = Clock::now();
                    const std::uint32_t seq = audio_seq(got);
                    if (r.received != 0) {
                        r.missing += seq - r.received - 1;
                        r.worst_gap = std::max(r.worst_gap,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   now - r.last_rx));
                    }
                    r.received = seq;
                    r.last_rx = now;
                }
                r.rx.erase(r.rx.begin(), r.rx.begin() + static_cast<std::ptrdiff_t>(at));
            }
            lock.unlock();
            next += 20ms;
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + 200ms) next = Clock::now();
        }
    });
    struct StopPump {
        std::atomic<bool>& flag;
        std::thread& t;
        ~StopPump() {
            flag = true;
            if (t.joinable()) t.join();
        }
    } stop_pump_guard{stop_pump, pump};

    // A listener per room on its token URL, through the balancer: each gets its own room's audio.
    {
        std::vector<std::unique_ptr<Listener>> listeners;
        for (std::size_t i = 0; i < rooms.size(); ++i)
            listeners.push_back(std::make_unique<Listener>(
                http_port, ("127.0.3." + std::to_string(10 + i % 20)).c_str(),
                "/" + listen_token(key, rooms[i].rc) + "/stream?role=studio"));
        const auto end = Clock::now() + 30s;
        std::size_t done = 0;
        while (done < rooms.size() && Clock::now() < end) {
            done = 0;
            for (auto& l : listeners) {
                l->pump();
                done += has_audio(l->data, "") ? 1 : 0;
            }
            std::this_thread::sleep_for(50ms);
        }
        for (std::size_t i = 0; i < rooms.size(); ++i) {
            SCOPED_TRACE(rooms[i].code);
            EXPECT_TRUE(has_audio(listeners[i]->data, rooms[i].marker))
                << listeners[i]->data.substr(0, 200);
            for (std::size_t j = 0; j < rooms.size(); ++j) {
                if (j != i) {
                    EXPECT_EQ(listeners[i]->data.find(rooms[j].marker), std::string::npos);
                }
            }
        }
        // Listeners, too, are logged by their own addresses.
        std::string all;
        for (auto& r : relays)
            all += r->log();
        EXPECT_NE(all.find(" 127.0.3."), std::string::npos);
    }

    // The program's two ends, window-less on the JACK server, through the balancer.
    const std::string relay_arg = "127.0.0.1:" + std::to_string(ends_port);
    std::unique_ptr<Child> ends[2];
    const char* roles[2] = {"studio", "remoto"};
    for (int i = 0; i < 2; ++i)
        ends[i] = std::make_unique<Child>(
            std::vector<std::string>{app, "--no-window", "--relay", relay_arg, "--room", "PGM1",
                                     "--role", roles[i], "--input", "system", "--output",
                                     "system", "--report-every", "1"},
            dir_ + "/end_" + roles[i] + ".log");
    // Paired, then each hears the other: a buffer report with frames after the pairing.
    auto carrying = [&](int i, std::size_t pairing) {
        const std::string out = ends[i]->output();
        std::size_t at = 0;
        for (std::size_t n = 0; n < pairing; ++n) {
            at = out.find("link: peer connected", at);
            if (at == std::string::npos) return false;
            ++at;
        }
        for (auto b = out.find(", buffer ", at); b != std::string::npos;
             b = out.find(", buffer ", b + 1))
            if (std::atoi(out.c_str() + b + 9) > 0) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return carrying(0, 1) && carrying(1, 1); }, 30s))
        << ends[0]->output() << ends[1]->output();
    int program_relay = -1;
    for (int i = 0; i < 3; ++i)
        if (program_joins(relays[i]->log()) >= 2) program_relay = i;
    ASSERT_NE(program_relay, -1) << "no relay logged both of the program's ends";

    const std::string pgm_url = "/" + listen_token(key, room("PGM1")) + "/stream?role=studio";
    Listener pgm_listener(http_port, "127.0.4.1", pgm_url);
    ASSERT_TRUE(pgm_listener.read_for([](const std::string& d) { return has_audio(d, ""); }, 20s))
        << pgm_listener.data.substr(0, 300);

    // The relay holding the program's room dies as a crash would.
    const auto alive_before = [&] {
        std::lock_guard lock(pump_mu);
        std::vector<std::uint32_t> got;
        for (auto& r : rooms)
            got.push_back(r.received);
        return got;
    }();
    const auto killed_at = Clock::now();
    const std::uint16_t dead_port = relays[program_relay]->port(),
                        dead_http_port = relays[program_relay]->http_port();
    relays[program_relay]->kill();

    // Both ends back, paired and hearing each other, on another relay, within 15 s.
    const bool back = wait_until([&] { return carrying(0, 2) && carrying(1, 2); }, 15s);
    const auto back_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
    ASSERT_TRUE(back) << ends[0]->output() << ends[1]->output();
    std::printf("program ends paired and carrying audio again %lld ms after the relay died\n",
                static_cast<long long>(back_after.count()));
    RecordProperty("failover_ms", static_cast<int>(back_after.count()));
    int new_relay = -1;
    for (int i = 0; i < 3; ++i)
        if (i != program_relay && program_joins(relays[i]->log()) >= 2) new_relay = i;
    EXPECT_NE(new_relay, -1) << "the program's ends rejoined on no other relay";

    // Its listener's stream ended with the relay; the same URL plays again.
    EXPECT_TRUE(pgm_listener.read_for([](const std::string&) { return false; }, 5s) ||
                pgm_listener.closed);
    EXPECT_TRUE(pgm_listener.closed);
    Listener again(http_port, "127.0.4.1", pgm_url);
    EXPECT_TRUE(again.read_for([](const std::string& d) { return has_audio(d, ""); }, 15s))
        << again.data.substr(0, 300);

    // A scripted room of the dead relay rejoins (its ends reconnecting), then the dead relay
    // comes back on its ports. An end of that room that reconnects now must still find its
    // peer where the room went, not on the relay its token hashes to again.
    const Room* moved = nullptr;
    for (const auto& r : rooms)
        if (r.relay == program_relay) moved = &r;
    ASSERT_NE(moved, nullptr);
    TestClient studio2(ends_port, 0, "127.0.5.1"), remoto2(ends_port, 0, "127.0.5.2");
    ASSERT_TRUE(studio2.join(moved->rc, ROLE_STUDIO));
    ASSERT_TRUE(remoto2.join(moved->rc, ROLE_REMOTO));
    ASSERT_EQ(studio2.next_type(10s), PKT_JOIN_ACK);
    ASSERT_EQ(remoto2.next_type(10s), PKT_JOIN_ACK);
    ASSERT_EQ(studio2.next_type(10s), PKT_PEER_READY);
    relays[program_relay] = std::make_unique<RelayProcess>(std::vector<std::string>{
        "--bind", "127.0.0.1", "--proxy-protocol", "--node",
        "relay" + std::to_string(program_relay + 1), "--key-file", dir_ + "/key", "--tls-port",
        "0", "--https-port", "0", "--port", std::to_string(dead_port), "--http-port",
        std::to_string(dead_http_port)});
    const std::string back_up =
        "relays_ends/relay" + std::to_string(program_relay + 1) + " is UP";
    ASSERT_TRUE(wait_until([&] { return haproxy.output().find(back_up) != std::string::npos; },
                           20s))
        << haproxy.output();
    remoto2.reset();
    // The reset reaches the relay through HAProxy's own connection, a moment later: until
    // then the place has a live holder and a new end is refused, as any end would be.
    std::unique_ptr<TestClient> remoto3;
    bool seated = false;
    for (int attempt = 0; attempt < 20 && !seated; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(250ms);
        remoto3 = std::make_unique<TestClient>(ends_port, 0, "127.0.5.3");
        ASSERT_TRUE(remoto3->join(moved->rc, ROLE_REMOTO));
        seated = remoto3->next_type(10s) == PKT_JOIN_ACK;
    }
    ASSERT_TRUE(seated) << "the remote place never came free";
    EXPECT_EQ(remoto3->next_type(10s), PKT_PEER_READY) << "the room split over two relays";
    EXPECT_EQ(relays[program_relay]->log().find("127.0.5.3:"), std::string::npos);

    // Another two seconds of the other relays' rooms, then their record: nothing lost, no gap.
    std::this_thread::sleep_for(2s);
    stop_pump = true;
    pump.join();
    int checked = 0;
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        const Room& r = rooms[i];
        SCOPED_TRACE(r.code);
        if (r.relay == program_relay) {
            EXPECT_TRUE(r.dead) << "a room on the dead relay still carried audio";
            continue;
        }
        ++checked;
        EXPECT_FALSE(r.dead);
        EXPECT_GT(r.received, alive_before[i] + 50) << "audio stopped after the kill";
        EXPECT_EQ(r.missing, 0u);
        // 20 ms apart when sent; a loaded CI machine stretches that, never to seconds.
        EXPECT_LT(r.worst_gap.count(), 2000) << r.worst_gap.count() << " ms without audio";
    }
    EXPECT_GT(checked, 0);

    for (auto& e : ends)
        e->stop(SIGTERM);
    haproxy.stop(SIGTERM);
}

}  // namespace
}  // namespace vn::test
