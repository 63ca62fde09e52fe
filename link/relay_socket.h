// The relay connection: the one place where the engine speaks POSIX sockets and TLS, so that
// a port to another system replaces this file pair and nothing else of the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vn::tcp {

// Send and receive buffer of a relay connection, bytes.
inline constexpr int BUFFER_BYTES = 262144;

// Gives up when the deadline passes or when asked to (stop during a connection).
struct Abort {
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* stop;
    bool stopped() const { return stop && stop->load(); }
};

// The system's text for an error number.
std::string error_text(int err);
// The error means TCP gave up on the path (keep-alive or user time-out).
bool is_dead_path(int err);
// The error means the other side reset or closed the connection.
bool is_reset(int err);

// Connects to host:port (IPv4) with no delay, large buffers, keep-alive probes after 2 s of
// quiet and a 7 s user time-out, so a dead path ends the connection within about 9 s.
// Returns the socket in blocking mode, or -1 with err_text set (empty when stopped).
int connect(const std::string& host, std::uint16_t port, const Abort& abort, std::string& err_text);
// Reads exactly n bytes. Returns 0, or the error number of the failure (-1: closed by peer).
int recv_exact(int fd, std::uint8_t* buf, std::size_t n);
// Sends what the socket takes now, without waiting and without SIGPIPE: the bytes sent, 0 when
// the socket is full, or -1 with err set.
long send_some(int fd, const std::uint8_t* data, std::size_t n, int& err);
// Waits at most `ms` for room to write.
void wait_writable(int fd, int ms);
// Wakes a reader blocked on the socket.
void shutdown_both(int fd);
// Reads what is still pending (bounded), then closes: unread input would turn the close into
// a reset, which can cost the relay our last frames (BYE).
void drain_and_close(int fd);
void close(int fd);

// TLS to the relay: the relay's certificate must chain to the system's trust store, or to
// ca_file when one is given, and name the host the connection was made to.
struct TlsOptions {
    bool enabled = false;
    std::string ca_file;  // PEM; empty: the system's trust store
};

// Why a connection could not be made; the certificate cases are told apart so the program
// can say in its own words what is wrong.
enum class ConnectFailure {
    None,
    Stopped,        // asked to stop: nothing to report
    Network,        // name lookup, TCP or the time limit
    CertUntrusted,  // the certificate does not chain to a trusted authority (or has expired)
    CertWrongName,  // the certificate is for another name or address
    CaFile,         // the given CA file cannot be read
    Tls,            // the TLS handshake failed otherwise (e.g. a plain port)
};

struct ConnectError {
    ConnectFailure kind = ConnectFailure::None;
    std::string text;  // the system's or the TLS library's words; empty when stopped
};

// One relay connection, plain TCP or TLS. One thread may read while another writes (the
// writers take turns among themselves); shutdown() may come from any thread.
class Connection {
  public:
    virtual ~Connection() = default;  // closes at once
    // Reads exactly n bytes. Returns 0, or the error number of the failure (-1: closed by
    // peer).
    virtual int recv_exact(std::uint8_t* buf, std::size_t n) = 0;
    // Takes what can go out now, without waiting and without SIGPIPE: the number of bytes
    // taken (they go out in order before anything sent later), 0 when full, or -1 with err
    // set.
    virtual long send_some(const std::uint8_t* data, std::size_t n, int& err) = 0;
    // Waits at most `ms` until send_some may take more.
    virtual void wait_writable(int ms) = 0;
    // Wakes a reader blocked in recv_exact; every later call fails at once.
    virtual void shutdown() = 0;
    // Reads what is still pending (bounded), then closes: unread input would turn the close
    // into a reset, which can cost the relay our last frames (BYE).
    virtual void drain_and_close() = 0;
    virtual bool is_tls() const = 0;
    // Keeps at most about `bytes` unsent in the kernel (see tcp::limit_unsent).
    virtual bool limit_unsent(int bytes) = 0;
    // Waits at most `ms` until send_some may take more; true when it may now.
    virtual bool writable_within(int ms) = 0;
};

// Connects to host:port as connect() does and, with TLS on, makes the TLS handshake and
// checks the relay's certificate within the same time limit. Returns null with err set.
std::unique_ptr<Connection> open(const std::string& host, std::uint16_t port,
                                 const TlsOptions& tls, const Abort& abort, ConnectError& err);

// Keeps at most about `bytes` unsent in the kernel, so that what waits to be sent waits in
// our queue, where it can be dropped or sent at a lower bit rate, not in the socket. Where the
// system has no such limit (TCP_NOTSENT_LOWAT), false: the caller bounds the delay by the age
// of what it queues alone.
bool limit_unsent(int fd, int bytes);
// Waits at most `ms` for room to write (below that limit); true when there is room.
bool writable_within(int fd, int ms);

}  // namespace vn::tcp
