// TLS for the relay's tests: the certificates, and a blocking client stream that checks them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "relay/net/asio.h"
#include "support/test_pki.h"

namespace vn::test {

// Certificate files by name: ca.pem; server and renewed (OU first and second) from that CA
// for 127.0.0.1 and localhost; other-ca.pem, and stranger (OU third) from that other CA.
// Any other name is a path in the same folder, for a test's own files.
class RelayPki {
  public:
    RelayPki() : other_("Other CA") {
        add(ca_.issue("server", {"localhost"}, {"127.0.0.1"}, "first"), "server");
        add(ca_.issue("renewed", {"localhost"}, {"127.0.0.1"}, "second"), "renewed");
        add(other_.issue("stranger", {"localhost"}, {"127.0.0.1"}, "third"), "stranger");
        files_["ca.pem"] = ca_.ca_file();
        files_["other-ca.pem"] = other_.ca_file();
    }
    std::string file(const std::string& name) const {
        const auto it = files_.find(name);
        return it != files_.end() ? it->second : ca_.dir() + "/" + name;
    }

  private:
    void add(const TestPki::Files& f, const std::string& stem) {
        files_[stem + ".pem"] = f.cert;
        files_[stem + ".key"] = f.key;
    }
    TestPki ca_, other_;
    std::map<std::string, std::string> files_;
};

// A TLS connection to the relay on 127.0.0.1 whose certificate is checked against `ca`.
// Reads give up after 5 s, so a test that waits for a relay that says nothing ends.
class LocalTlsStream {
  public:
    LocalTlsStream(std::uint16_t port, const std::string& ca)
        : ctx_(net::ssl::context::tls_client), stream_(io_, ctx_) {
        ctx_.load_verify_file(ca);
        stream_.set_verify_mode(net::ssl::verify_peer);
        stream_.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
        stream_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        ::timeval tv{5, 0};
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stream_.handshake(net::ssl::stream_base::client, ec_);
    }
    const boost::system::error_code& handshake_error() const { return ec_; }

  protected:
    net::io_context io_;
    net::ssl::context ctx_;
    net::ssl::stream<net::ip::tcp::socket> stream_;
    boost::system::error_code ec_;
};

}  // namespace vn::test
