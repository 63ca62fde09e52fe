// A TCP proxy for tests and benches that impairs either direction of every connection through
// it, the way a cellular or busy Wi-Fi path does: a stall (everything held for N ms, then
// released at once, as TCP does after a lost segment), jitter (each chunk held 0..N ms, order
// kept) or a squeeze (a narrow rate with a buffer in front of it). The impairment can change
// while connections run.
//
// A squeeze's buffer fills the way a router's queue does: the proxy takes whatever the sender
// sends until that buffer is full, and only then stops reading, so the sender's socket backs
// up only once the path holds the whole buffer. The proxy's own sockets are as small as the
// kernel allows, so that no second queue hides behind the one configured.
#pragma once

#include <atomic>
#include <cstddef>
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
    int squeeze_queue = 2048;    // ... and the bytes it queues before it stops reading,
    int path_buffer_bytes = 0;   // unless a path buffer is given: in bytes,
    int path_buffer_ms = 0;      // or in time at the squeeze's rate (this one wins)

    // The bytes a squeeze holds in front of its narrow link.
    std::size_t queue_bytes() const;
};

class ImpairmentProxy {
  public:
    // Listens on a free loopback port and forwards every connection to 127.0.0.1:to_port.
    // `uplink`: set(im) impairs the direction from the connecting client to the target (true)
    // or the one back (false).
    explicit ImpairmentProxy(int to_port, bool uplink = true);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    int port() const { return port_; }
    void set(const Impairment& im) { set(uplink_, im); }
    // Impairs one direction: toward the target (true) or back to the client (false).
    void set(bool toward_target, const Impairment& im);
    Impairment get() const { return get(uplink_); }
    Impairment get(bool toward_target) const;

  private:
    void accept_loop();
    void pump(int from, int to, bool toward_target);

    int to_port_;
    bool uplink_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    mutable std::mutex mu_;
    Impairment toward_;  // client -> target
    Impairment back_;    // target -> client
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::thread acceptor_;
};

}  // namespace vn::test
