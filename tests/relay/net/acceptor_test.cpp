// The one acceptor every listening socket uses: a failed accept (out of descriptors) is said
// once per try and retried, and the client waiting meanwhile still gets in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "relay/net/acceptor.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

// Runs `io` until `done` holds, for at most `limit`.
template <class Pred>
bool run_until(net::io_context& io, Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

// Connects `fd`, a TCP socket, to the loopback port.
void connect_to(int fd, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

// An acceptor on a free loopback port that counts what it accepts and keeps what it logs.
struct Accepting {
    explicit Accepting(const char* name) : acceptor(io, name) {
        port = acceptor.open(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        acceptor.start([this](net::ip::tcp::socket) { ++accepted; },
                       [this](const std::string& line) { lines.push_back(line); });
    }
    net::io_context io;
    Acceptor acceptor;
    std::uint16_t port = 0;
    int accepted = 0;
    std::vector<std::string> lines;
};

TEST(Acceptor, HandsEachSocketOnUntilClosed) {
    Accepting t("TLS ");
    const int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
    connect_to(a, t.port);
    connect_to(b, t.port);
    EXPECT_TRUE(run_until(t.io, [&] { return t.accepted == 2; }));
    t.acceptor.close();
    t.io.restart();
    t.io.run_for(50ms);
    EXPECT_EQ(t.accepted, 2);
    EXPECT_TRUE(t.lines.empty());
    ::close(a);
    ::close(b);
}

TEST(Acceptor, OutOfDescriptorsItSaysSoAndTriesAgain) {
    Accepting t("HTTP ");
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);

    // Every descriptor the process may have, taken.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int highest = ::fcntl(client, F_DUPFD, 0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(client)) >= 0;)
        taken.push_back(fd);

    connect_to(client, t.port);
    const bool failed = run_until(t.io, [&] { return !t.lines.empty(); });
    // One descriptor back: the retry takes the client that waited.
    ::close(taken.back());
    taken.pop_back();
    const bool got_in = run_until(t.io, [&] { return t.accepted == 1; });
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(client);
    t.acceptor.close();

    ASSERT_TRUE(failed) << "no accept failed";
    EXPECT_EQ(t.lines.front(), "HTTP accept failed: Too many open files");
    EXPECT_TRUE(got_in);
}

}  // namespace
}  // namespace vn
