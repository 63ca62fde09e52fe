/*
 * Builds a TLS server context from a certificate chain and a key, and keeps the latest one that
 * loaded behind a mutex. The constructor and reload share load(), which throws at the first
 * failure: the constructor lets that escape, reload turns it into false and a message. Callers of
 * current() share ownership, so a replaced context lives until its last holder lets go.
 */
#include "relay/net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <stdexcept>

namespace vn {

namespace {

// OpenSSL's own reason for the last failure, or asio's when the queue is empty.
std::string why(const boost::system::error_code& ec) {
    // Reads the newest entry of the thread's error queue; the queue is emptied below so that a
    // later failure is not explained by this one.
    const unsigned long e = ::ERR_peek_last_error();
    std::string out;
    if (e != 0) {
        char buf[256];
        ::ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    } else {
        out = ec.message();
    }
    ::ERR_clear_error();
    return out;
}

void require_readable(const std::string& what, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(what + " '" + path + "': cannot be read");
}

}  // namespace

// load() reads both paths, so current_ must stay declared after them.
TlsContext::TlsContext(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), current_(load()) {}

std::shared_ptr<net::ssl::context> TlsContext::load() const {
    require_readable("TLS certificate", cert_file_);
    require_readable("TLS key", key_file_);
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    // TLS 1.2 and later only; renegotiation from clients is a cost with no use here.
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    ::SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
    boost::system::error_code ec;
    ::ERR_clear_error();
    ctx->use_certificate_chain_file(cert_file_, ec);
    if (ec) throw std::runtime_error("TLS certificate '" + cert_file_ + "': " + why(ec));
    ctx->use_private_key_file(key_file_, net::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("TLS key '" + key_file_ + "': " + why(ec));
    if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("TLS key '" + key_file_ + "' does not match the certificate '" +
                                 cert_file_ + "'");
    return ctx;
}

bool TlsContext::reload(std::string& err) {
    std::shared_ptr<net::ssl::context> fresh;
    try {
        // Done before the lock is taken: current() never waits on file reads, and a throw leaves
        // current_ untouched.
        fresh = load();
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
    std::lock_guard lock(mutex_);
    current_ = std::move(fresh);
    return true;
}

std::shared_ptr<net::ssl::context> TlsContext::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace vn
