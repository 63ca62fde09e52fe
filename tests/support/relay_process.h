// Runs the real relay binary for a test: starts it on an ephemeral port, learns the port from
// its "listening on" line, keeps its stderr, and kills and reaps it when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

// Event loops for a relay started by a test: VN_RELAY_LOOPS (the test's run sets 1, 2 or 16),
// else 2, never the machine's core count.
inline std::size_t relay_loops_for_tests() {
    const char* v = std::getenv("VN_RELAY_LOOPS");
    if (v == nullptr || *v == '\0') return 2;
    const unsigned long n = std::strtoul(v, nullptr, 10);
    return n >= 1 && n <= 256 ? n : 2;
}

class RelayProcess {
  public:
    // Starts `binary --port 0 --http-port any <extra_args...>` and waits (bounded) until it
    // listens; a fixed HTTP port would clash between tests run side by side.
    // Throws std::runtime_error, with whatever the relay printed, when it does not.
    explicit RelayProcess(std::vector<std::string> extra_args = {},
                          std::chrono::milliseconds ready_timeout = std::chrono::seconds(10),
                          std::string binary = default_binary()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
        read_fd_ = fds[0];

        std::vector<std::string> args{binary, "--port", "0", "--http-port", "any"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        bool loops_given = false;
        for (const auto& a : extra_args)
            loops_given = loops_given || a == "--threads" || a.starts_with("--threads=");
        if (!loops_given) {
            args.emplace_back("--threads");
            args.push_back(std::to_string(relay_loops_for_tests()));
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // fork + exec rather than posix_spawn, so the child can ask to die with the test:
        // a crashed or killed test must not leave a relay holding its output pipe open.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(fds[1], STDERR_FILENO);
            // Sockets of the test must not leak into the relay, or closing them would not
            // close the connection.
            ::close_range(STDERR_FILENO + 1, ~0U, 0);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(read_fd_);
            throw std::runtime_error("relay: cannot start " + binary);
        }
        pid_ = pid;
        reader_ = std::thread([this] { read_loop(); });

        std::unique_lock lock(mu_);
        const bool ok = cv_.wait_for(lock, ready_timeout, [this] {
            return (port_ != 0 &&
                    (http_port_ != 0 || log_.find("HTTP endpoint off") != std::string::npos)) ||
                   eof_;
        });
        if (!ok || port_ == 0) {
            const std::string text = log_;
            lock.unlock();
            shutdown();
            throw std::runtime_error("relay did not report its port; stderr:\n" + text);
        }
    }

    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    ~RelayProcess() { shutdown(); }

    std::uint16_t port() const { return port_; }
    // The HTTP endpoint's port, 0 when it is off.
    std::uint16_t http_port() const {
        std::lock_guard lock(mu_);
        return http_port_;
    }
    pid_t pid() const { return pid_; }
    // The port of a "<what><addr>:<port>" line the relay has printed ("listening for TLS on "),
    // 0 when none has come.
    std::uint16_t reported_port(const char* what) const {
        std::lock_guard lock(mu_);
        return parse_port(what);
    }

    // Ends the relay now (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
    // Every connection to it is closed by the kernel. Idempotent.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!reap_within(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            reap_within(std::chrono::seconds(30));
        }
        pid_ = -1;
    }

    // Kills the relay at once with SIGKILL, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap_within(std::chrono::seconds(30));
        pid_ = -1;
    }

    // Exit status as returned by waitpid, once stopped; -1 while it runs.
    int wait_status() const { return status_; }

    // Everything the relay has written to stderr so far (the first 4 MiB).
    std::string log() const {
        std::lock_guard lock(mu_);
        return log_;
    }

    // Waits (bounded) until the relay's stderr contains `text`.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return log_.find(text) != std::string::npos || eof_;
        }) && log_.find(text) != std::string::npos;
    }

    static std::string default_binary() {
#ifdef VN_RELAY_BIN
        return VN_RELAY_BIN;
#else
        return "velmora-relay";
#endif
    }

  private:
    static constexpr std::size_t kLogCap = 4u << 20;

    void read_loop() {
        char buf[4096];
        std::string line;
        for (;;) {
            pollfd p{read_fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno != EINTR) break;
            if (stop_reader_.load()) break;
            if (n <= 0) continue;
            const ssize_t got = ::read(read_fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::lock_guard lock(mu_);
            if (log_.size() < kLogCap) log_.append(buf, static_cast<std::size_t>(got));
            if (port_ == 0) port_ = parse_port("listening on ");
            if (http_port_ == 0) http_port_ = parse_port("listening for HTTP on ");
            cv_.notify_all();
        }
        std::lock_guard lock(mu_);
        eof_ = true;
        cv_.notify_all();
    }

    // Looks for "<what><addr>:<port>" on a whole line; 0 until it has come.
    std::uint16_t parse_port(const char* what) const {
        const auto at = log_.find(what);
        if (at == std::string::npos) return 0;
        const auto eol = log_.find('\n', at);
        if (eol == std::string::npos) return 0;
        const auto colon = log_.rfind(':', eol);
        if (colon == std::string::npos || colon < at) return 0;
        unsigned long value = 0;
        for (auto i = colon + 1; i < eol; ++i) {
            const char c = log_[i];
            if (c < '0' || c > '9') break;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return 0;
        }
        return static_cast<std::uint16_t>(value);
    }

    bool reap_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                status_ = st;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void shutdown() {
        stop();
        stop_reader_.store(true);
        if (reader_.joinable()) reader_.join();
        if (read_fd_ >= 0) ::close(read_fd_);
        read_fd_ = -1;
    }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    int status_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    std::thread reader_;
    std::atomic<bool> stop_reader_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string log_;
    bool eof_ = false;
};

}  // namespace vn::test
