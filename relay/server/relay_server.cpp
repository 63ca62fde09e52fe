// The relay server's wiring: its loops, acceptors and parts, started and stopped together.
#include "relay/server/relay_server.h"

#include "relay/core/listen_token.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vn {

RelayServer::RelayServer(RelayConfig config, LogSink log)
    : c_(std::move(config), std::move(log), node_prefix(config.node)) {
    // It goes into every log line and metrics label unescaped.
    if (!c_.config.node.empty() && !valid_node_name(c_.config.node))
        throw std::runtime_error("node name must be 1 to 64 letters, digits, '-', '_' or '.'");
    // A bad certificate or key stops the relay here, with the file and the reason, rather than
    // at the first handshake.
    if (!c_.config.tls_cert.empty() || !c_.config.tls_key.empty()) {
        if (c_.config.tls_cert.empty() || c_.config.tls_key.empty())
            throw std::runtime_error("TLS needs both a certificate and a key file");
        c_.tls = std::make_shared<TlsContext>(c_.config.tls_cert, c_.config.tls_key);
    }
    const std::size_t n = c_.config.threads != 0
                              ? c_.config.threads
                              : std::max(1u, std::thread::hardware_concurrency());
    const RoomTable::Settings rooms{{c_.config.holder_quiet_paired, c_.config.holder_quiet_alone},
                                    c_.listen_key,
                                    c_.config.allowed_rooms};
    for (std::size_t i = 0; i < n; ++i)
        c_.loops.push_back(std::make_unique<EventLoop>(i, rooms, c_.room_limits, c_.fanout_settings,
                                                       c_.next_serial, http_));
    net::io_context& io = c_.loops[0]->io;
    acceptor_ = std::make_unique<Acceptor>(io, "");
    tls_acceptor_ = std::make_unique<Acceptor>(io, "TLS ");
    http_acceptor_ = std::make_unique<Acceptor>(io, "HTTP ");
    https_acceptor_ = std::make_unique<Acceptor>(io, "HTTPS ");
}

bool RelayServer::reload_tls() {
    // Called from the signal's thread: the log line goes through the server's own.
    auto say = [this](std::string line) {
        if (running_)
            net::post(c_.loops[0]->io, [this, line = std::move(line)] { c_.log(line); });
        else
            c_.log(line);
    };
    if (!c_.tls) {
        say("TLS reload asked for, but TLS is off");
        return false;
    }
    std::string err;
    if (!c_.tls->reload(err)) {
        say("TLS reload failed, keeping the current certificate: " + err);
        return false;
    }
    say("TLS certificate and key reloaded; new connections use them");
    return true;
}

RelayServer::~RelayServer() {
    stop();
    // The loops go before the parts their connections and listeners report to.
    acceptor_.reset();
    tls_acceptor_.reset();
    http_acceptor_.reset();
    https_acceptor_.reset();
    housekeeping_.reset();
    c_.loops.clear();
}

void RelayServer::start() {
    if (running_) return;
    const auto address = net::ip::make_address(c_.config.bind_address);
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    // Without TLS there must be a port for ends: 0 then means any free one.
    const bool plain_on = c_.config.port != 0 || c_.config.any_port || !c_.tls;
    const bool tls_on = c_.tls && (c_.config.tls_port != 0 || c_.config.tls_any_port);
    auto open = [&](Acceptor& acceptor, std::uint16_t port) {
        return acceptor.open(net::ip::tcp::endpoint(address, port));
    };
    try {
        port_ = plain_on ? open(*acceptor_, c_.config.any_port ? 0 : c_.config.port) : 0;
        tls_port_ =
            tls_on ? open(*tls_acceptor_, c_.config.tls_any_port ? 0 : c_.config.tls_port) : 0;
        http_port_ = http_on() ? open(*http_acceptor_, c_.config.http_port) : 0;
        https_port_ =
            https_on() ? open(*https_acceptor_, c_.config.https_any_port ? 0 : c_.config.https_port)
                       : 0;
    } catch (...) {
        for (Acceptor* a :
             {acceptor_.get(), tls_acceptor_.get(), http_acceptor_.get(), https_acceptor_.get()})
            a->close();
        port_ = tls_port_ = http_port_ = https_port_ = 0;
        throw;
    }
    c_.https_port = https_port_;
    if (plain_on)
        c_.log("listening on " + host + ":" + std::to_string(port_));
    else
        c_.log("plain TCP port for ends off");
    if (tls_on) c_.log("listening for TLS on " + host + ":" + std::to_string(tls_port_));
    if (http_on())
        c_.log("listening for HTTP on " + host + ":" + std::to_string(http_port_));
    else
        c_.log("HTTP endpoint off");
    if (https_on()) c_.log("listening for HTTPS on " + host + ":" + std::to_string(https_port_));
    if (c_.config.listen_key.empty())
        c_.log("no key file: listening URLs hold only until the relay restarts (see --key-file)");
    if (c_.config.listen_by_code) c_.log("listening by room code allowed (--listen-by-code)");
    if (c_.loops.size() > 1)
        c_.log("rooms spread over " + std::to_string(c_.loops.size()) + " event loops");
    if (c_.config.proxy_protocol)
        c_.log("every connection must start with a PROXY protocol v2 header (--proxy-protocol)");
    // Ogg serial numbers need only differ between streams a player may see.
    c_.next_serial = std::random_device{}();

    for (auto& l : c_.loops) {
        l->stopping = false;
        l->io.restart();
        // A loop without rooms yet must stay up for the connections handed to it.
        l->work.emplace(l->io.get_executor());
    }
    // Every socket's client is learnt first (from its PROXY header behind a balancer), then it
    // becomes an end or an HTTP connection.
    auto accept = [this](Acceptor& acceptor, bool tls, bool http) {
        acceptor.start(
            [this, tls, http](net::ip::tcp::socket socket) {
                learn_client(std::move(socket), tls,
                             [this, http](net::ip::tcp::socket s, const ClientIdentity& client) {
                                 if (http)
                                     http_.admit(std::move(s), client);
                                 else
                                     ends_.admit(std::move(s), client);
                             });
            },
            [this](const std::string& line) { c_.log(line); });
    };
    if (plain_on) accept(*acceptor_, false, false);
    if (tls_on) accept(*tls_acceptor_, true, false);
    if (http_on()) accept(*http_acceptor_, false, true);
    if (https_on()) accept(*https_acceptor_, true, true);
    housekeeping_ = std::make_unique<net::steady_timer>(c_.loops[0]->io);
    housekeep();
    running_ = true;
    for (auto& l : c_.loops)
        l->thread = std::thread([this, lp = l.get()] { run_loop(*lp); });
}

void RelayServer::run_loop(EventLoop& l) {
    // A failure inside one handler (memory, most likely) must not take every room down.
    for (;;) {
        try {
            l.io.run();
            return;
        } catch (const std::exception& e) {
            c_.log(std::string("internal error, carrying on: ") + e.what());
        }
    }
}

void RelayServer::stop() {
    if (!running_) return;
    // Every loop closes what it holds before any loop may run dry, so that a connection handed
    // over meanwhile still finds its new loop running, and is closed there.
    std::vector<std::promise<void>> closed(c_.loops.size());
    for (std::size_t i = 0; i < c_.loops.size(); ++i)
        net::post(c_.loops[i]->io, [this, i, &closed] {
            c_.loops[i]->stopping = true;
            close_all(*c_.loops[i]);
            closed[i].set_value();
        });
    for (auto& c : closed)
        c.get_future().wait();
    // Every operation ends once its socket or timer is closed, so run() returns by itself.
    for (auto& l : c_.loops)
        l->work.reset();
    for (auto& l : c_.loops)
        l->thread.join();
    // A timer must go before the loop it was made on.
    housekeeping_.reset();
    running_ = false;
}

void RelayServer::close_all(EventLoop& l) {
    for (auto& t : l.held_answers)
        t->cancel();
    l.held_answers.clear();
    std::vector<std::shared_ptr<EndConnection>> all;
    all.reserve(l.connections.size());
    for (auto& [id, conn] : l.connections)
        all.push_back(conn);
    for (auto& conn : all)
        conn->close("relay stopping");
    std::vector<std::shared_ptr<HttpConnection>> http;
    for (auto& [id, conn] : l.http_connections)
        http.push_back(conn);
    for (auto& conn : http)
        conn->close("relay stopping");
    l.flush_list.clear();
    if (l.index != 0) return;
    // Headers still being read belong to the acceptors' loop.
    std::vector<std::shared_ptr<ProxyHeaderReader>> readers;
    for (auto& [key, r] : proxy_pending_)
        readers.push_back(r);
    for (auto& r : readers)
        r->cancel();
    proxy_pending_.clear();
    if (housekeeping_) housekeeping_->cancel();
    for (Acceptor* a :
         {acceptor_.get(), tls_acceptor_.get(), http_acceptor_.get(), https_acceptor_.get()})
        a->close();
}

void RelayServer::learn_client(
    net::ip::tcp::socket socket, bool tls,
    std::function<void(net::ip::tcp::socket, const ClientIdentity&)> then) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // Reset before we got to it: nothing to count and nobody to answer.
    if (ec) return;
    if (!c_.config.proxy_protocol) {
        then(std::move(socket), identify(peer, tls));
        return;
    }
    // Headers that never come hold a descriptor each until the timeout: bounded like the rest.
    if (proxy_pending_.size() >= c_.config.max_connections) {
        c_.connections_refused.fetch_add(1, std::memory_order_relaxed);
        c_.count_drop(0, Drop::ConnectionLimit);
        socket.close(ec);
        return;
    }
    auto self = std::make_shared<ProxyHeaderReader*>(nullptr);
    auto reader = std::make_shared<ProxyHeaderReader>(
        std::move(socket), c_.config.proxy_header_timeout,
        [this, peer, tls, self, then = std::move(then)](net::ip::tcp::socket&& s,
                                                        const ProxyHeader& h) {
            // The handler that called us still holds the reader.
            proxy_pending_.erase(*self);
            if (c_.loops[0]->stopping) return;
            if (h.status != ProxyHeader::Status::Complete) {
                refuse_without_proxy_header(identify(peer, tls).remote, h.reason);
                return;
            }
            then(std::move(s), identify(h.has_source ? h.source : peer, tls));
        });
    *self = reader.get();
    proxy_pending_.emplace(reader.get(), reader);
    reader->start();
}

void RelayServer::refuse_without_proxy_header(const std::string& peer, const char* reason) {
    c_.connections_refused.fetch_add(1, std::memory_order_relaxed);
    c_.count_drop(0, Drop::BadProxyHeader);
    // A scanner or a misrouted client can knock many times a second: one line a minute says it.
    c_.refused(RefusalSummary::Kind::BadProxyHeader, "refused connection from " + peer + ": " +
                                                         reason + " (--proxy-protocol is on)");
}

void RelayServer::housekeep() {
    housekeeping_->expires_after(std::chrono::seconds(10));
    housekeeping_->async_wait([this](const boost::system::error_code& ec) {
        if (ec || c_.loops[0]->stopping) return;
        c_.flush_refusals();
        // What a flood of half-open handshakes took from the heap goes back to the system
        // rather than staying with the relay for good.
        ::malloc_trim(0);
        housekeep();
    });
}

RelayServer::Stats RelayServer::stats() const {
    Stats s;
    s.connections_open = c_.connections_open.load(std::memory_order_relaxed);
    s.connections_refused = c_.connections_refused.load(std::memory_order_relaxed);
    for (const auto& l : c_.loops) {
        const LoopCounters& c = l->counters;
        s.rooms_open += c.rooms.load(std::memory_order_relaxed);
        s.packets_received += c.packets_received.load(std::memory_order_relaxed);
        s.packets_forwarded += c.packets_forwarded.load(std::memory_order_relaxed);
        s.audio_dropped += c.audio_dropped.load(std::memory_order_relaxed);
        s.audio_expired += c.audio_expired.load(std::memory_order_relaxed);
        s.reports_sent += c.reports_sent.load(std::memory_order_relaxed);
        s.queue_high_water =
            std::max(s.queue_high_water, c.queue_high_water.load(std::memory_order_relaxed));
    }
    s.listeners = c_.listener_limits.listeners();
    s.listeners_dropped = c_.listeners_dropped.load(std::memory_order_relaxed);
    std::lock_guard lock(c_.slots_mu);
    s.http_open = c_.http_slots.total();
    return s;
}

std::string RelayServer::node_prefix(std::string_view node) {
    return node.empty() ? std::string() : "[" + std::string(node) + "] ";
}

bool RelayServer::valid_node_name(std::string_view node) {
    if (node.empty() || node.size() > 64) return false;
    return std::all_of(node.begin(), node.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

void RelayServer::stderr_log(std::string_view line) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    ::gmtime_r(&ts.tv_sec, &utc);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out(stamp, n);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ ", static_cast<int>(ts.tv_nsec / 1000000));
    out += ms;
    out += line;
    out += '\n';
    // One write per line keeps lines whole when stderr is shared.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace vn
