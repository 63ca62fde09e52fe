// An in-process relay for tests: a RelayServer on ephemeral loopback ports, its log kept, stopped
// when the fixture goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/server/relay_server.h"
#include "support/relay_process.h"

namespace vn::test {

using namespace std::chrono_literals;

// Runs a RelayServer on an ephemeral loopback port for one test and stops it on scope exit.
class Relay {
  public:
    explicit Relay(RelayConfig cfg = {}) {
        cfg.bind_address = "127.0.0.1";
        // Never the machine's core count: the loops a test runs with are chosen by its run.
        if (cfg.threads == 0) cfg.threads = relay_loops_for_tests();
        cfg.port = 0;
        cfg.any_port = true;
        if (!cfg.tls_cert.empty()) {
            cfg.tls_port = 0;
            cfg.tls_any_port = true;
        }
        if (cfg.https_port != 0) {
            cfg.https_port = 0;
            cfg.https_any_port = true;
        }
        // Tests run side by side: never the fixed HTTP port.
        if (cfg.http_port != 0) {
            cfg.http_port = 0;
            cfg.http_any_port = true;
        }
        server_ = std::make_unique<RelayServer>(cfg, [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
            cv_.notify_all();
        });
        server_->start();
    }
    ~Relay() { server_->stop(); }

    std::uint16_t port() const { return server_->port(); }
    std::uint16_t http_port() const { return server_->http_port(); }
    std::uint16_t tls_port() const { return server_->tls_port(); }
    RelayServer& server() { return *server_; }
    RelayServer::Stats stats() const { return server_->stats(); }

    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return has_locked(text); });
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

    // Polls the counters until `pred` holds, at most `timeout`.
    template <class Pred>
    bool wait_stats(Pred pred, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred(server_->stats())) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

  private:
    bool has_locked(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::unique_ptr<RelayServer> server_;  // last: stopped before the log it writes to goes
};

// A relay that also serves /ROOM/stream by room code (--listen-by-code), for tests of the
// streams themselves rather than of who may open them.
class RelayByCode : public Relay {
  public:
    explicit RelayByCode(RelayConfig cfg = {}) : Relay(by_code(std::move(cfg))) {}

  private:
    static RelayConfig by_code(RelayConfig cfg) {
        cfg.listen_by_code = true;
        return cfg;
    }
};

}  // namespace vn::test
