// Load figures for the local stream server: N clients on loopback for 10 s of audio
// pushed in real time; the server's CPU per second of audio, its memory, and how
// many times each frame was encoded. Clients run in a child process, so the CPU and
// memory measured here are the server's (plus a pusher that mostly sleeps).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SECONDS = 10;
constexpr int FRAMES = SECONDS * 1000 / vn::FRAME_MS;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool write_all(int fd, const void* p, std::size_t n) {
    return ::write(fd, p, n) == static_cast<ssize_t>(n);
}
bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Child: connect `clients` listeners one after the other (each answered before the
// next, so the listen backlog never overflows), read all until the server ends
// them, then report the smallest and largest byte count.
int run_clients(int port, int clients, int report_fd) {
    std::vector<pollfd> fds;
    std::vector<long long> got;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
        const char req[] = "GET /live HTTP/1.0\r\n\r\n";
        if (!write_all(fd, req, sizeof req - 1)) return 1;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
            head += c;
        fds.push_back({fd, POLLIN, 0});
        got.push_back(0);
    }
    int open = clients;
    std::vector<char> buf(1 << 16);
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
            if (r > 0) {
                got[i] += r;
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    long long lo = got.empty() ? 0 : got[0], hi = lo;
    for (long long g : got) {
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
    const long long report[2] = {lo, hi};
    return write_all(report_fd, report, sizeof report) ? 0 : 1;
}

vn::Frame sine_frame(long first) {
    vn::Frame f;
    for (int i = 0; i < vn::FRAME_SAMP; ++i) {
        const double t = static_cast<double>(first + i) / vn::SR;
        const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
        f[2 * i] = s;
        f[2 * i + 1] = s;
    }
    return f;
}

void scenario(bool mp3, int clients) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    // Fork before the server has any thread.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int port = 0;
        if (!read_all(to_child[0], &port, sizeof port)) _exit(1);
        _exit(run_clients(port, clients, from_child[1]));
    }

    const long rss_before = rss_kib();
    vn::StreamServer server(mp3);
    server.start(vn::STREAM_PORT);
    const int port = server.port();
    write_all(to_child[1], &port, sizeof port);

    const auto deadline = Clock::now() + 60s;
    while (server.client_count() < clients && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (server.client_count() < clients) {
        std::printf("only %d of %d clients connected\n", server.client_count(), clients);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    const long rss_connected = rss_kib();

    // Real time: one frame every 20 ms, as the output callback would hand them over.
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    long rss_peak = rss_connected;
    for (int i = 0; i < FRAMES; ++i) {
        std::this_thread::sleep_until(t0 + i * std::chrono::milliseconds(vn::FRAME_MS));
        server.push_pcm(sine_frame(static_cast<long>(i) * vn::FRAME_SAMP));
        if (i % 50 == 0) rss_peak = std::max(rss_peak, rss_kib());
    }
    // Let the encoder and the writes finish the last frames before measuring.
    const auto settle = Clock::now() + 2s;
    while (server.frames_encoded() < static_cast<std::uint64_t>(FRAMES) && Clock::now() < settle)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    const double cpu = cpu_seconds() - cpu0;
    rss_peak = std::max(rss_peak, rss_kib());
    const int still = server.client_count();
    const std::uint64_t encoded = server.frames_encoded();
    const std::uint64_t bytes = server.bytes_encoded();
    server.stop();

    long long report[2] = {-1, -1};
    read_all(from_child[0], report, sizeof report);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        ::close(fd);

    std::printf(
        "%-4s %3d clients | CPU %6.1f ms per s of audio | RSS +%5ld KiB connected, +%5ld KiB "
        "peak | frames pushed %d, encoded %llu | bytes encoded %llu, per client %lld..%lld | "
        "clients at end %d\n",
        mp3 ? "MP3" : "L16", clients, cpu * 1000.0 / SECONDS, rss_connected - rss_before,
        rss_peak - rss_before, FRAMES, static_cast<unsigned long long>(encoded),
        static_cast<unsigned long long>(bytes), report[0], report[1], still);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf("%d s of audio per run, pushed in real time (one frame per 20 ms)\n", SECONDS);
    std::fflush(stdout);
    const struct {
        bool mp3;
        int clients;
    } runs[] = {{true, 1}, {true, 100}, {false, 1}, {false, 100}};
    for (const auto& r : runs) {
        // A fresh process per run, so that memory freed by one run cannot hide the
        // next one's growth.
        const pid_t pid = ::fork();
        if (pid == 0) {
            scenario(r.mp3, r.clients);
            _exit(0);
        }
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
