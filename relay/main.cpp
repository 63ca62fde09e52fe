// velmora-relay: the relay server program. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_options.h"
#include "relay/relay_server.h"

namespace {

// Each connection is a descriptor; the usual soft limit of 1024 would cap the relay far below
// its connection limit.
void raise_fd_limit(std::size_t wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t need = static_cast<rlim_t>(wanted);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        lim.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > need) ? need : lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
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

    // A peer that vanished must never kill the relay.
    ::signal(SIGPIPE, SIG_IGN);
    // The server's thread inherits this mask, so the signals come to sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    raise_fd_limit(options.config.max_connections + 64);

    vn::RelayServer server(options.config);
    try {
        server.start();
    } catch (const std::exception& e) {
        vn::RelayServer::stderr_log(std::string("cannot listen on ") + options.config.bind_address +
                                    " (port " + std::to_string(options.config.port) +
                                    ", HTTP port " + std::to_string(options.config.http_port) +
                                    "): " + e.what());
        return 1;
    }

    int sig = 0;
    ::sigwait(&stop_signals, &sig);
    vn::RelayServer::stderr_log(std::string("stopping on ") +
                                (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
    return 0;
}
