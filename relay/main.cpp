// velmora-relay: the relay server program. Runs until SIGINT or SIGTERM; SIGHUP reloads the
// TLS certificate and key.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/core/listen_token.h"
#include "relay/server/options.h"
#include "relay/server/relay_server.h"

namespace {

// Each connection and each listener is a descriptor; the usual soft limit of 1024 would cap the
// relay far below its limits. Returns false when the hard limit is too low.
bool raise_fd_limit(std::size_t wanted, rlim_t& have) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return true;
    const rlim_t need = static_cast<rlim_t>(wanted);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        lim.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > need) ? need : lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    have = lim.rlim_cur;
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view program = argc > 0 ? argv[0] : "velmora-relay";
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vn::RelayOptions options;
    try {
        options = vn::parse_relay_options(args);
    } catch (const vn::RelayOptionError& e) {
        std::fprintf(stderr, "%s: %s\n\n%s", std::string(program).c_str(), e.what(),
                     vn::relay_usage(program).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(vn::relay_usage(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-relay %s\n", VN_VERSION);
        return 0;
    }

    // This program's own lines carry the node's name like the server's.
    const auto say = [prefix = vn::RelayServer::node_prefix(options.config.node)](
                         const std::string& line) { vn::RelayServer::stderr_log(prefix + line); };

    // A peer that vanished must never kill the relay.
    ::signal(SIGPIPE, SIG_IGN);
    // The server's thread inherits this mask, so the signals come to sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vn::RelayConfig& config = options.config;
    // Relay connections, HTTP connections (listeners and heads being read, which the relay
    // bounds at twice the listener limit plus 64), a few for each event loop's own polling and
    // a margin for the acceptors and the log.
    const std::size_t loops =
        config.threads != 0 ? config.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t descriptors =
        config.max_connections + 2 * config.max_listeners + 64 + 64 + 4 * loops;
    rlim_t have = 0;
    if (!raise_fd_limit(descriptors, have)) {
        say(
            "cannot start: --max-connections " + std::to_string(config.max_connections) +
            " and --max-listeners " + std::to_string(config.max_listeners) + " need " +
            std::to_string(descriptors) + " file descriptors, and the limit is " +
            std::to_string(have) +
            "; raise it (ulimit -n, LimitNOFILE=) or lower those options");
        return 1;
    }

    if (!options.key_file.empty()) {
        try {
            bool created = false;
            config.listen_key = vn::load_or_create_key(options.key_file, created);
            if (created)
                say("created a new listen key in " + options.key_file);
        } catch (const std::exception& e) {
            say(std::string("cannot start: ") + e.what());
            return 1;
        }
    }

    std::unique_ptr<vn::RelayServer> server;
    try {
        server = std::make_unique<vn::RelayServer>(config);
    } catch (const std::exception& e) {
        say(std::string("cannot start: ") + e.what());
        return 1;
    }
    try {
        server->start();
    } catch (const std::exception& e) {
        say(std::string("cannot listen on ") + config.bind_address +
                                    " (port " + std::to_string(config.port) + ", TLS port " +
                                    std::to_string(config.tls_port) + ", HTTP port " +
                                    std::to_string(config.http_port) + "): " + e.what());
        return 1;
    }

    for (;;) {
        int sig = 0;
        ::sigwait(&signals, &sig);
        if (sig == SIGHUP) {
            server->reload_tls();
            continue;
        }
        say(std::string("stopping on ") +
                                    (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        break;
    }
    server->stop();
    return 0;
}
