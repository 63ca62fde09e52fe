/*
 * Runs an accept loop on one listening socket: each accept that completes passes its socket on and
 * only then starts the next. Call open before start, and keep the object alive until its pending
 * handlers have run, since they hold a bare this.
 */
#include "relay/net/acceptor.h"

namespace vn {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(100);

}  // namespace

Acceptor::Acceptor(net::io_context& io, std::string name)
    : name_(std::move(name)), acceptor_(io), retry_(io) {}

std::uint16_t Acceptor::open(const net::ip::tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    return acceptor_.local_endpoint().port();
}

void Acceptor::start(OnAccept on_accept, OnError on_error) {
    on_accept_ = std::move(on_accept);
    on_error_ = std::move(on_error);
    closed_ = false;
    accept_next();
}

void Acceptor::close() {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Acceptor::accept_next() {
    acceptor_.async_accept(
        [this](const boost::system::error_code& ec, net::ip::tcp::socket socket) {
            // An accept that succeeded just before close() still arrives with no error, so closed_
            // is tested as well; its socket closes on return.
            if (closed_ || ec == net::error::operation_aborted) return;
            if (ec) {
                on_error_(name_ + "accept failed: " + ec.message());
                retry_.expires_after(kRetry);
                retry_.async_wait([this](const boost::system::error_code& e) {
                    if (!e && !closed_) accept_next();
                });
                return;
            }
            on_accept_(std::move(socket));
            // The callback may have called close() itself.
            if (!closed_) accept_next();
        });
}

}  // namespace vn
