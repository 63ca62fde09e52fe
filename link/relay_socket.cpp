// POSIX sockets and OpenSSL for the relay connection.
#include "link/relay_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vn::tcp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a connection attempt looks whether it should give up.
constexpr int kPollSliceMs = 20;
// TCP gives up on a dead path within about 9 s: probes start after 2 s of quiet, and any data
// or probe left unacknowledged for 7 s ends the connection.
constexpr int kKeepIdleS = 2;
constexpr int kKeepIntvlS = 1;
constexpr int kKeepCnt = 5;
constexpr unsigned kUserTimeoutMs = 7000;

// Resolves IPv4 addresses for host. Returns an empty list and sets err_text on failure.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port,
                                      const Abort& abort, std::string& err_text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return {a};

    // getaddrinfo has no time limit of its own, so it runs on a thread of its own that the
    // connect limit can give up on. That thread touches nothing but the state it shares.
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<sockaddr_in> addrs;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<sockaddr_in> addrs;
        for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in s{};
                std::memcpy(&s, ai->ai_addr, sizeof s);
                s.sin_port = htons(port);
                addrs.push_back(s);
            }
        }
        if (res) ::freeaddrinfo(res);
        std::lock_guard g(lookup->mu);
        lookup->done = true;
        lookup->rc = rc;
        lookup->addrs = std::move(addrs);
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
        if (abort.stopped()) return {};
        if (Clock::now() >= abort.deadline) {
            err_text = error_text(ETIMEDOUT);
            return {};
        }
        lookup->cv.wait_for(lock, milliseconds(kPollSliceMs));
    }
    if (lookup->rc != 0) {
        err_text = ::gai_strerror(lookup->rc);
        return {};
    }
    if (lookup->addrs.empty()) err_text = ::gai_strerror(EAI_NONAME);
    return lookup->addrs;
}

// Options of a relay connection: no delay, large buffers, and TCP's own detection of a
// dead path (keep-alive probes while quiet, a user time-out on unacknowledged data).
void set_socket_options(int fd) {
    const int one = 1;
    const int size = BUFFER_BYTES;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntvlS, sizeof kKeepIntvlS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCnt, sizeof kKeepCnt);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// One connection attempt. Returns the fd, or -1 with err set (0 when stopped).
int try_connect(const sockaddr_in& addr, const Abort& abort, int& err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // Buffers are set before connecting so the window scale is negotiated for them.
    set_socket_options(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            ::close(fd);
            return -1;
        }
        for (;;) {
            if (abort.stopped()) {
                err = 0;
                ::close(fd);
                return -1;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(abort.deadline - Clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r =
                ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, kPollSliceMs)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = errno;
                ::close(fd);
                return -1;
            }
            if (r > 0) break;
        }
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        if (so != 0) {
            err = so;
            ::close(fd);
            return -1;
        }
    }
    // From here on reads block; the writes bound themselves (write_whole).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::string error_text(int err) {
    return std::system_category().message(err);
}

bool is_dead_path(int err) {
    return err == ETIMEDOUT;
}

bool is_reset(int err) {
    return err == ECONNRESET || err == EPIPE;
}

// Returns the fd, or -1 with err_text set (empty when stopped).
int connect(const std::string& host, std::uint16_t port, const Abort& abort,
            std::string& err_text) {
    const auto addrs = resolve_ipv4(host, port, abort, err_text);
    if (addrs.empty()) return -1;
    int err = ETIMEDOUT;
    for (const auto& a : addrs) {
        const int fd = try_connect(a, abort, err);
        if (fd >= 0) return fd;
        if (err == 0 || Clock::now() >= abort.deadline) break;
    }
    err_text = err == 0 ? std::string() : error_text(err);
    return -1;
}

// Reads exactly n bytes. Returns 0, or the errno of the failure (-1: closed by the peer).
int recv_exact(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return r == 0 ? -1 : errno;
        }
    }
    return 0;
}

long send_some(int fd, const std::uint8_t* data, std::size_t n, int& err) {
    for (;;) {
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        err = r < 0 ? errno : EPIPE;
        return -1;
    }
}

void wait_writable(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, ms);
}

void shutdown_both(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

void drain_and_close(int fd) {
    std::uint8_t sink[4096];
    for (int i = 0; i < 2 * BUFFER_BYTES / static_cast<int>(sizeof sink); ++i) {
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

void close(int fd) {
    ::close(fd);
}

namespace {

class PlainConnection final : public Connection {
  public:
    explicit PlainConnection(int fd) : fd_(fd) {}
    ~PlainConnection() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int recv_exact(std::uint8_t* buf, std::size_t n) override {
        return tcp::recv_exact(fd_, buf, n);
    }
    long send_some(const std::uint8_t* data, std::size_t n, int& err) override {
        return tcp::send_some(fd_, data, n, err);
    }
    void wait_writable(int ms) override { tcp::wait_writable(fd_, ms); }
    bool limit_unsent(int bytes) override { return tcp::limit_unsent(fd_, bytes); }
    bool writable_within(int ms) override { return tcp::writable_within(fd_, ms); }
    void shutdown() override { shutdown_both(fd_); }
    void drain_and_close() override {
        tcp::drain_and_close(fd_);
        fd_ = -1;
    }
    bool is_tls() const override { return false; }

  private:
    int fd_;
};

// The socket under a TLS connection, written with MSG_NOSIGNAL: OpenSSL's own socket BIO
// writes with write(), which raises SIGPIPE on a connection the relay has reset.
struct SocketBio {
    int fd = -1;
    int last_errno = 0;  // of the last failed call, for an error to report
};

int bio_write(BIO* b, const char* data, int len) {
    auto* sb = static_cast<SocketBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t r = ::send(sb->fd, data, static_cast<std::size_t>(len),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        sb->last_errno = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int bio_read(BIO* b, char* out, int len) {
    auto* sb = static_cast<SocketBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t r = ::recv(sb->fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        sb->last_errno = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vn socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

// OpenSSL's queued errors as one line (and the queue emptied).
std::string ssl_error_text() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

bool is_ip_address(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// OpenSSL's SSL object may not be read and written from two threads at once, so every call
// into it holds mu_; a reader waits for input in poll() without the lock, so a writer is
// never held up by a quiet relay. The socket is non-blocking throughout.
class TlsConnection final : public Connection {
  public:
    TlsConnection(int fd, SSL* ssl, std::unique_ptr<SocketBio> bio)
        : fd_(fd), ssl_(ssl), bio_(std::move(bio)) {}
    ~TlsConnection() override {
        SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }

    int recv_exact(std::uint8_t* buf, std::size_t n) override {
        std::size_t got = 0;
        while (got < n) {
            if (down_.load()) return -1;
            int r = 0, e = 0, sys = 0;
            {
                std::lock_guard lock(mu_);
                if (fatal_) return EPIPE;
                ERR_clear_error();
                bio_->last_errno = 0;
                r = SSL_read(ssl_, buf + got, static_cast<int>(std::min<std::size_t>(
                                                  n - got, 1 << 20)));
                e = SSL_get_error(ssl_, r);
                sys = bio_->last_errno;
                if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    fatal_ = true;
            }
            if (r > 0) {
                got += static_cast<std::size_t>(r);
                continue;
            }
            switch (e) {
                case SSL_ERROR_WANT_READ:
                    wait_and_flush(POLLIN);
                    continue;
                case SSL_ERROR_WANT_WRITE:
                    wait_and_flush(POLLOUT);
                    continue;
                case SSL_ERROR_ZERO_RETURN:
                    return -1;
                case SSL_ERROR_SYSCALL:
                    ERR_clear_error();
                    return sys != 0 ? sys : -1;
                default:
                    ERR_clear_error();
                    return EPROTO;
            }
        }
        return 0;
    }

    long send_some(const std::uint8_t* data, std::size_t n, int& err) override {
        std::lock_guard lock(mu_);
        if (down_.load() || fatal_) {
            err = EPIPE;
            return -1;
        }
        const long flushed = flush_pending(err);
        if (flushed < 0) return -1;
        if (!pending_.empty()) return 0;
        const int len = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        ERR_clear_error();
        bio_->last_errno = 0;
        const int r = SSL_write(ssl_, data, len);
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            // OpenSSL has started on these bytes and must be given them again: they are
            // ours now, and go out before anything sent later.
            pending_.assign(data, data + len);
            want_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return len;
        }
        return failed(e, err);
    }

    void wait_writable(int ms) override {
        short events = POLLOUT;
        {
            std::lock_guard lock(mu_);
            if (!pending_.empty()) events = want_;
        }
        wait_for(events, ms);
    }

    bool limit_unsent(int bytes) override { return tcp::limit_unsent(fd_, bytes); }

    bool writable_within(int ms) override {
        short want = 0;
        {
            std::lock_guard lock(mu_);
            if (!pending_.empty()) {
                // OpenSSL's left-over record goes first; until it is out there is no room.
                int err = 0;
                if (flush_pending(err) < 0) return true;  // the next send reports the failure
                if (!pending_.empty()) want = want_;
            }
        }
        if (want != 0) {
            wait_for(want, ms);
            return false;
        }
        return tcp::writable_within(fd_, ms);
    }

    void shutdown() override {
        {
            std::lock_guard lock(mu_);
            if (!down_.exchange(true) && !fatal_) {
                // Last bytes (a BYE) and the TLS close, as far as the socket takes them now.
                int err = 0;
                if (flush_pending(err) >= 0 && pending_.empty()) {
                    ERR_clear_error();
                    SSL_shutdown(ssl_);
                    ERR_clear_error();
                }
            }
        }
        shutdown_both(fd_);
    }

    void drain_and_close() override {
        down_.store(true);
        tcp::drain_and_close(fd_);
        fd_ = -1;
    }

    bool is_tls() const override { return true; }

  private:
    static constexpr int kReaderSliceMs = 250;

    void wait_for(short events, int ms) {
        pollfd p{fd_, events, 0};
        ::poll(&p, 1, ms);
    }

    // The reader's wait. Bytes a send took but the socket could not hold yet are sent from
    // here too: a writer with nothing more to send would otherwise leave them (a CUE, the
    // last frame before a pause) in OpenSSL's buffer until its next send.
    void wait_and_flush(short reader_wants) {
        short events = reader_wants;
        {
            std::lock_guard lock(mu_);
            if (!pending_.empty() && !fatal_ && !down_.load()) events |= want_;
        }
        pollfd p{fd_, events, 0};
        ::poll(&p, 1, kReaderSliceMs);
        if (events == reader_wants) return;
        std::lock_guard lock(mu_);
        if (!pending_.empty() && !fatal_ && !down_.load()) {
            int err = 0;
            flush_pending(err);  // a failure is reported by the next send or read
        }
    }

    // Holder of mu_. Writes what was left over; -1 on failure, else the bytes written.
    long flush_pending(int& err) {
        long written = 0;
        while (!pending_.empty()) {
            ERR_clear_error();
            bio_->last_errno = 0;
            const int r = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
            if (r > 0) {
                pending_.erase(pending_.begin(), pending_.begin() + r);
                written += r;
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                want_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                return written;
            }
            return failed(e, err);
        }
        return written;
    }

    // Holder of mu_.
    long failed(int ssl_error, int& err) {
        fatal_ = true;
        err = ssl_error == SSL_ERROR_SYSCALL && bio_->last_errno != 0 ? bio_->last_errno
              : ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN ? EPIPE
                                                                                     : EPROTO;
        ERR_clear_error();
        return -1;
    }

    int fd_;
    SSL* ssl_;
    std::unique_ptr<SocketBio> bio_;
    std::mutex mu_;
    std::atomic<bool> down_{false};
    bool fatal_ = false;  // OpenSSL reported a failure: no more calls but SSL_free
    std::vector<std::uint8_t> pending_;
    short want_ = POLLOUT;
};

ConnectError fail_with(ConnectFailure kind, std::string text) {
    return ConnectError{kind, std::move(text)};
}

// TLS over the connected socket fd (which it owns from here on), with the relay's certificate
// checked; null with err set.
std::unique_ptr<Connection> start_tls(int fd, const std::string& host, const TlsOptions& tls,
                                      const Abort& abort, ConnectError& err) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx) {
        ::close(fd);
        err = fail_with(ConnectFailure::Tls, ssl_error_text());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A relay that closes without a TLS close is a closed connection, not a protocol error.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const bool trust_loaded =
        tls.ca_file.empty()
            ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
            : SSL_CTX_load_verify_locations(ctx.get(), tls.ca_file.c_str(), nullptr) == 1;
    if (!trust_loaded) {
        ::close(fd);
        err = fail_with(tls.ca_file.empty() ? ConnectFailure::Tls : ConnectFailure::CaFile,
                        ssl_error_text());
        return nullptr;
    }

    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        ::close(fd);
        err = fail_with(ConnectFailure::Tls, ssl_error_text());
        return nullptr;
    }
    // The certificate must name the host as it was given: an address as an IP entry, a
    // name as a DNS entry (and the name goes out as SNI, so a shared front picks the site).
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    auto sb = std::make_unique<SocketBio>();
    sb->fd = fd;
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) {
        SSL_free(ssl);
        ::close(fd);
        err = fail_with(ConnectFailure::Tls, ssl_error_text());
        return nullptr;
    }
    BIO_set_data(bio, sb.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    auto conn = std::make_unique<TlsConnection>(fd, ssl, std::move(sb));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    SocketBio* state = static_cast<SocketBio*>(BIO_get_data(bio));
    for (;;) {
        // Setting up OpenSSL can take a while on a busy machine: look before each step.
        if (abort.stopped()) {
            err = fail_with(ConnectFailure::Stopped, {});
            return nullptr;
        }
        if (Clock::now() >= abort.deadline) {
            err = fail_with(ConnectFailure::Network, error_text(ETIMEDOUT));
            return nullptr;
        }
        ERR_clear_error();
        state->last_errno = 0;
        const int r = SSL_connect(ssl);
        if (r == 1) return conn;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (abort.stopped()) {
                err = fail_with(ConnectFailure::Stopped, {});
                return nullptr;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(abort.deadline - Clock::now());
            if (left.count() <= 0) {
                err = fail_with(ConnectFailure::Network, error_text(ETIMEDOUT));
                return nullptr;
            }
            pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, kPollSliceMs)));
            continue;
        }
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            const bool name = verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                              verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
            ERR_clear_error();
            err = fail_with(name ? ConnectFailure::CertWrongName : ConnectFailure::CertUntrusted,
                            X509_verify_cert_error_string(verify));
            return nullptr;
        }
        std::string text = ssl_error_text();
        if (text.empty() && state->last_errno != 0) text = error_text(state->last_errno);
        if (text.empty()) text = "the relay closed the connection during the TLS handshake";
        err = fail_with(ConnectFailure::Tls, std::move(text));
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<Connection> open(const std::string& host, std::uint16_t port,
                                 const TlsOptions& tls, const Abort& abort, ConnectError& err) {
    std::string text;
    const int fd = connect(host, port, abort, text);
    if (fd < 0) {
        err = fail_with(text.empty() ? ConnectFailure::Stopped : ConnectFailure::Network,
                        std::move(text));
        return nullptr;
    }
    if (abort.stopped()) {
        ::close(fd);
        err = fail_with(ConnectFailure::Stopped, {});
        return nullptr;
    }
    if (!tls.enabled) return std::make_unique<PlainConnection>(fd);
    return start_tls(fd, host, tls, abort, err);
}

bool limit_unsent(int fd, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
#else
    (void)fd;
    (void)bytes;
    return false;
#endif
}

bool writable_within(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace vn::tcp
