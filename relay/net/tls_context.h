// The relay's TLS server identity: a certificate chain and its key, swapped in place on renewal.
#pragma once

#include "relay/net/asio.h"
#include <memory>
#include <mutex>
#include <string>

namespace vn {

// A server certificate chain and key (PEM), reloadable while connections keep the old ones.
class TlsContext {
  public:
    // Loads both files; throws std::runtime_error with a message naming the file and why.
    TlsContext(std::string cert_file, std::string key_file);
    // Reads both files again; on failure keeps the current ones, returns false, sets err.
    bool reload(std::string& err);
    // The context that new handshakes use.
    std::shared_ptr<net::ssl::context> current() const;

    const std::string& cert_file() const { return cert_file_; }
    const std::string& key_file() const { return key_file_; }

  private:
    std::shared_ptr<net::ssl::context> load() const;

    const std::string cert_file_, key_file_;
    mutable std::mutex mutex_;
    std::shared_ptr<net::ssl::context> current_;
};

}  // namespace vn
