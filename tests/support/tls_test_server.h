// A small TLS server on 127.0.0.1 for tests of the relay connection: it echoes, or stands
// still, or resets, so the client's side can be seen under each.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

class TlsTestServer {
  public:
    enum class Mode {
        Echo,       // TLS, every byte read is written back
        EchoLater,  // as Echo, but reads nothing until release(): the client's writes back up
        NoRead,     // TLS handshake, then reads nothing: the client's writes back up
        Reset,      // TLS handshake, then a reset
        NoTls,      // plain TCP that answers a handshake with text, as a plain relay port might
        Silent,     // accepts TCP and says nothing: a handshake that never ends
    };

    // cert and key as PEM files; both may be empty for the modes without TLS.
    TlsTestServer(const std::string& cert, const std::string& key, Mode mode) : mode_(mode) {
        if (!cert.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("cannot load the test certificate");
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~TlsTestServer() {
        stop_.store(true);
        ::shutdown(listen_fd_, SHUT_RDWR);
        {
            std::lock_guard g(mu_);
            for (int fd : conns_)
                ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        for (auto& t : workers_)
            t.join();
        ::close(listen_fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    void release() { released_.store(true); }
    int accepted() const { return accepted_.load(); }

  private:
    void run() {
        while (!stop_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_.fetch_add(1);
            std::lock_guard g(mu_);
            conns_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // OpenSSL's socket BIO writes with write(): a client that gave up on the handshake
        // must not raise SIGPIPE in the test program (the signal goes to the writing thread).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (mode_ == Mode::Silent) {
            char c;
            while (!stop_.load() && ::recv(fd, &c, 1, MSG_PEEK) > 0 && !stop_.load()) {
                pollfd p{fd, 0, 0};
                ::poll(&p, 1, 50);
            }
            finish(fd);
            return;
        }
        if (mode_ == Mode::NoTls) {
            char buf[512];
            (void)::recv(fd, buf, sizeof buf, 0);
            const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            finish(fd);
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (mode_ == Mode::EchoLater) {
                while (!released_.load() && !stop_.load()) {
                    pollfd p{fd, 0, 0};
                    ::poll(&p, 1, 10);
                }
            }
            if (mode_ == Mode::Echo || mode_ == Mode::EchoLater) {
                std::vector<char> buf(65536);
                for (;;) {
                    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                    if (n <= 0) break;
                    if (SSL_write(ssl, buf.data(), n) != n) break;
                }
            } else if (mode_ == Mode::NoRead) {
                while (!stop_.load()) {
                    pollfd p{fd, 0, 0};
                    ::poll(&p, 1, 50);
                }
            } else if (mode_ == Mode::Reset) {
                const linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        finish(fd);
    }

    void finish(int fd) {
        std::lock_guard g(mu_);
        std::erase(conns_, fd);
        ::close(fd);
    }

    Mode mode_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace vn::test
