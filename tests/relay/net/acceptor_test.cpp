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

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

TEST(Acceptor, HandsEachSocketOnUntilClosed) {
    net::io_context io;
    Acceptor acceptor(io, "TLS ");
    const auto port = acceptor.open(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    int accepted = 0;
    std::vector<std::string> lines;
    acceptor.start([&](net::ip::tcp::socket) { ++accepted; },
                   [&](const std::string& line) { lines.push_back(line); });
    const int a = connect_to(port), b = connect_to(port);
    EXPECT_TRUE(run_until(io, [&] { return accepted == 2; }));
    acceptor.close();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(accepted, 2);
    EXPECT_TRUE(lines.empty());
    ::close(a);
    ::close(b);
}

TEST(Acceptor, OutOfDescriptorsItSaysSoAndTriesAgain) {
    net::io_context io;
    Acceptor acceptor(io, "HTTP ");
    const auto port = acceptor.open(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    int accepted = 0;
    std::vector<std::string> lines;
    acceptor.start([&](net::ip::tcp::socket) { ++accepted; },
                   [&](const std::string& line) { lines.push_back(line); });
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

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const bool failed = run_until(io, [&] { return !lines.empty(); });
    // One descriptor back: the retry takes the client that waited.
    ::close(taken.back());
    taken.pop_back();
    const bool got_in = run_until(io, [&] { return accepted == 1; });
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(client);
    acceptor.close();

    ASSERT_TRUE(failed) << "no accept failed";
    EXPECT_EQ(lines.front(), "HTTP accept failed: Too many open files");
    EXPECT_TRUE(got_in);
}

}  // namespace
}  // namespace vn
