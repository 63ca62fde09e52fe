// A TCP proxy for tests and benches that impairs one direction of every connection through
// it, the way a cellular or busy Wi-Fi path does: a stall (everything held for N ms, then
// released at once, as TCP does after a lost segment), jitter (each chunk held 0..N ms, order
// kept) or a squeeze (a rate with a small queue, so that the sender's socket backs up). The
// impairment can change while connections run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

struct Impairment {
    enum class Kind { None, Stall, Jitter, Squeeze } kind = Kind::None;
    int stall_ms = 150;          // Stall: hold this long ...
    int stall_every_ms = 2000;   // ... once per this period
    int jitter_ms = 100;         // Jitter: each chunk held 0..jitter_ms
    int squeeze_kbps = 64;       // Squeeze: the rate ...
    int squeeze_queue = 2048;    // ... and the bytes it queues before it stops reading
};

class ImpairmentProxy {
  public:
    // Listens on a free loopback port and forwards every connection to 127.0.0.1:to_port.
    // `uplink`: the impairment applies from the connecting client to the target (true) or
    // back (false).
    explicit ImpairmentProxy(int to_port, bool uplink = true);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    int port() const { return port_; }
    void set(const Impairment& im);
    Impairment get() const;

  private:
    void accept_loop();
    void pump(int from, int to, bool impaired);

    int to_port_;
    bool uplink_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    Impairment im_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::thread acceptor_;
};

}  // namespace vn::test
