// TLS handshakes against the real relay: how many a second it completes, which of its threads
// do the work, and what half-open handshakes cost in memory and give back.
//
//   relay_handshake_harness [--threads N] [--clients N] [--seconds S] [--half-open N]
//                           [--rounds N] [--settle S] [--relay-bin PATH]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "relay/loopback_socket.h"
#include "support/relay_process.h"
#include "support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

int tcp_connect(std::uint16_t port, int index) {
    // Every client its own loopback host, as handshakes from across the internet would be.
    const std::string from = "127.1.0." + std::to_string(1 + index % 250);
    try {
        return vn::test::connect_loopback(port, 0, from.c_str());
    } catch (const std::exception&) {
        return -1;
    }
}

// CPU seconds of each thread of a process, by thread id.
std::map<int, double> thread_cpu(pid_t pid) {
    std::map<int, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    // A process that has gone yields an empty map, and main then reports no busiest thread.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        // The entries "." and ".." turn into 0 here and are skipped, as is anything else that is
        // not a thread id.
        if (tid <= 0) continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A thread's name may itself hold spaces and brackets, so fields are counted from the last
        // closing bracket.
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        std::string field;
        unsigned long long ticks = 0;
        // The first field after the name is number 3, so the loop reaches user time at 14 and
        // system time at 15 and adds both.
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stoull(field);
        // Clock ticks become seconds: at 100 ticks a second, 250 ticks are 2.5 s.
        out[tid] = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 4, clients = 8, seconds = 5, half_open = 1000, rounds = 4, settle = 11;
    std::string relay_bin = VN_RELAY_BIN;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the index on to the value it returns, so that the loop does not take the value for
        // an option. With no argument left it returns an empty string, which atoi reads as 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--clients") clients = std::atoi(next().c_str());
        else if (a == "--seconds") seconds = std::atoi(next().c_str());
        else if (a == "--half-open") half_open = std::atoi(next().c_str());
        else if (a == "--rounds") rounds = std::atoi(next().c_str());
        else if (a == "--settle") settle = std::atoi(next().c_str());
        else if (a == "--relay-bin") relay_bin = next();
        else {
            std::fprintf(stderr,
                         "usage: relay_handshake_harness [--threads N] [--clients N] [--seconds S] "
                         "[--half-open N] [--rounds N] [--settle S] [--relay-bin PATH]\n");
            return 2;
        }
    }
    vn::test::TestPki pki;
    const auto files = pki.issue("relay", {"localhost"}, {"127.0.0.1"});
    vn::test::RelayProcess relay({"--port", "any", "--tls-cert", files.cert, "--tls-key", files.key, "--tls-port",
                                  "any", "--https-port", "0", "--threads", std::to_string(threads),
                                  "--max-per-ip", "0", "--max-connections", "8000"},
                                 std::chrono::seconds(10), relay_bin);
    std::uint16_t tls_port = 0;
    // The port is known only once the relay has logged it, so the log is polled up to 100 times,
    // 20 ms apart: about 2 s in all.
    for (int i = 0; i < 100 && tls_port == 0; ++i) {
        tls_port = relay.reported_port("listening for TLS on ");
        if (tls_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (tls_port == 0) {
        std::fprintf(stderr, "the relay reported no TLS port:\n%s\n", relay.log().c_str());
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The relay's certificate is issued by the test's own authority, and the client has no need to
    // check it: the relay's side is what is measured.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    // Phase 1: whole handshakes, as fast as `clients` threads can make them.
    std::printf("relay with %d event loops; %d clients making TLS handshakes for %d s\n", threads,
                clients, seconds);
    // Both readings are taken before the first client starts, so that what the relay spent on
    // starting up is left out of the differences below.
    const auto cpu_before = thread_cpu(relay.pid());
    const double total_before = vn::bench::process_cpu_seconds(relay.pid());
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        workers.emplace_back([&, c] {
            // The flag is looked at between handshakes only. One under way when time runs out is
            // finished and counted, which is why the elapsed time is taken after the joins.
            for (int n = 0; !stop.load(); ++n) {
                const int fd = tcp_connect(tls_port, c * 31 + n);
                if (fd < 0) {
                    failed.fetch_add(1);
                    continue;
                }
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1)
                    done.fetch_add(1);
                else
                    failed.fetch_add(1);
                // Freeing the session does not close the socket, because SSL_set_fd leaves the
                // descriptor with the caller.
                SSL_free(ssl);
                ::close(fd);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpu_after = thread_cpu(relay.pid());
    const double total = vn::bench::process_cpu_seconds(relay.pid()) - total_before;
    std::vector<double> per_thread;
    // A thread missing from the first reading started during the run, so all its CPU time counts.
    for (const auto& [tid, s] : cpu_after) {
        const auto b = cpu_before.find(tid);
        per_thread.push_back(s - (b == cpu_before.end() ? 0.0 : b->second));
    }
    // Sorting through reverse iterators puts the largest value first, where the report takes the
    // busiest thread from.
    std::sort(per_thread.rbegin(), per_thread.rend());
    int busy = 0;
    // Over a run of 5 s, a thread counts as busy above 0.5 s of CPU.
    for (double s : per_thread)
        if (s > 0.1 * elapsed) ++busy;
    std::printf("  %.0f handshakes/s (%ld failed); relay CPU %.0f %% of one core, busiest thread "
                "%.0f %%, %d threads above 10 %%\n",
                static_cast<double>(done.load()) / elapsed, failed.load(), 100 * total / elapsed,
                per_thread.empty() ? 0.0 : 100 * per_thread.front() / elapsed, busy);

    // Phase 2: handshakes begun and never finished, then dropped; memory after each round.
    std::printf("%d half-open handshakes per round, %d rounds; relay RSS before: %ld KiB\n",
                half_open, rounds, vn::bench::rss_kib(relay.pid()));
    // Each round opens a fresh batch and drops it again. Memory that rises from round to round is
    // kept by the relay, while a level that stays flat is being reused.
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::pair<int, SSL*>> open;
        for (int i = 0; i < half_open; ++i) {
            const int fd = tcp_connect(tls_port, i);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // The ClientHello goes out; the client never reads the server's answer.
            BIO* wb = BIO_new(BIO_s_mem());
            // With memory buffers in place of the socket, SSL_connect writes its first message,
            // finds nothing to read and returns at once, where on a blocking socket it would wait
            // for the answer.
            BIO* rb = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, rb, wb);
            SSL_connect(ssl);
            char buf[4096];
            // Takes the message out of the write buffer so that it can be sent by hand on the real
            // socket.
            const int n = BIO_read(wb, buf, sizeof buf);
            if (n > 0) ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            // Socket and session are both kept, so the relay sees an open connection until the
            // batch is dropped.
            open.emplace_back(fd, ssl);
        }
        // Gives the relay time to take in the last messages before its memory is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long held = vn::bench::rss_kib(relay.pid());
        for (auto& [fd, ssl] : open) {
            // This also frees the two memory buffers, which the session has owned since
            // SSL_set_bio. The socket needs its own close.
            SSL_free(ssl);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long gone = vn::bench::rss_kib(relay.pid());
        // The third reading comes after the settling time, to tell memory given back late from
        // memory not given back.
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        std::printf("  round %d: RSS %ld KiB while held, %ld KiB 0.5 s after they went, %ld KiB "
                    "%d s later\n",
                    r + 1, held, gone, vn::bench::rss_kib(relay.pid()), settle);
    }
    SSL_CTX_free(ctx);
    return 0;
}
