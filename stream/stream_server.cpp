// The local stream server: one io thread serves every connection with asio, one
// encode thread turns frames into chunks. A run owns both and is joined by stop.
#include "stream/stream_server.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "stream/frame_ring.h"
#include "stream/l16_encoder.h"
#include "stream/mp3_encoder.h"
#include "stream/request_head.h"

namespace vn {

// libmp3lame is a build requirement, so the encoder is always there; a run whose
// encoder cannot be set up still falls back to L16.
const bool HAS_LAME = true;

namespace {

using asio::ip::tcp;
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

constexpr int LISTEN_BACKLOG = 10;
constexpr std::size_t READ_PIECE = 1024;
// Chunks posted to the io thread and not yet handed out; beyond this the io thread
// is hopelessly behind and new chunks are dropped rather than piled up.
constexpr std::size_t MAX_PENDING_CHUNKS = 300;
constexpr std::size_t WRITE_BATCH = 16;
// Kernel buffering per client, so that "200 chunks behind" is close to the real lag.
constexpr int CLIENT_SNDBUF = 64 * 1024;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

std::string response_head(std::string_view content_type) {
    std::string h = "HTTP/1.0 200 OK\r\nContent-Type: ";
    h += content_type;
    h += "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n"
         "icy-name: Velmora Nuvessa\r\nicy-genre: Radio\r\nicy-br: 128\r\n\r\n";
    return h;
}

void call_hook(const std::function<void(int)>& hook, int count) noexcept {
    if (!hook) return;
    try {
        hook(count);
    } catch (...) {
        // A failing hook must not take the server down with it.
    }
}

std::unique_ptr<ChunkEncoder> make_encoder(const EncoderFactory& factory) {
    try {
        if (auto e = factory()) return e;
    } catch (...) {
    }
    return std::make_unique<L16Encoder>();
}

}  // namespace

struct StreamServer::Impl {
    explicit Impl(EncoderFactory f) : factory(std::move(f)), ring(FRAME_QUEUE) {}

    EncoderFactory factory;
    FrameRing ring;
    std::atomic_flag pushing;  // keeps a second producer out of the ring
    std::atomic<bool> running{false};
    std::atomic<int> port{STREAM_PORT};
    std::atomic<int> clients{0};
    std::atomic<bool> listening{false};
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> bytes_encoded{0};
    std::mutex control;  // start and stop
    std::unique_ptr<Run> run;
};

namespace {

// One TCP connection; touched by the io thread only.
struct Conn {
    Conn(tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, READ_PIECE> buf{};
    RequestHeadReader head{StreamServer::MAX_HEAD, READ_PIECE};
    std::deque<Chunk> queue;
    std::array<asio::const_buffer, WRITE_BATCH> out{};  // the write in progress
    std::size_t in_flight = 0;
    bool counted = false;
    bool writing = false;
    bool closed = false;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

// Everything of one start..stop span. Handlers hold the Run by plain pointer: the
// io_context is a member, so no handler can outlive it.
struct StreamServer::Run {
    Run(Impl& owner, std::unique_ptr<ChunkEncoder> enc, std::function<void(int)> h)
        : impl(owner),
          acceptor(io),
          accept_retry(io),
          encoder(std::move(enc)),
          head(response_head(encoder->content_type())),
          hook(std::move(h)) {}

    Impl& impl;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor;
    asio::steady_timer accept_retry;
    std::unique_ptr<ChunkEncoder> encoder;
    const std::string head;
    const std::function<void(int)> hook;
    std::unordered_set<ConnPtr> conns;  // io thread
    int counted = 0;                    // io thread
    bool closing = false;               // io thread
    std::atomic<std::size_t> pending_chunks{0};
    std::thread io_thread;
    std::thread encode_thread;

    int bind_first_free(int port);
    void launch();
    void accept_next();
    void read_head(const ConnPtr& c);
    void send_head(const ConnPtr& c);
    void watch_peer(const ConnPtr& c);
    void fan_out(const Chunk& chunk);
    void write_next(const ConnPtr& c);
    void close_conn(const ConnPtr& c, bool notify);
    void set_count(int n, bool notify);
    void shutdown();
    void io_loop();
    void encode_loop();
};

int StreamServer::Run::bind_first_free(int port) {
    const int last = std::min(port + PORT_TRIES - 1, 65535);
    for (int p = port; p <= last; ++p) {
        std::error_code ec;
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(
                tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)),
                ec);
        if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
        if (!ec) return p;
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return -1;
}

void StreamServer::Run::launch() {
    if (acceptor.is_open()) accept_next();
    encode_thread = std::thread([this] { encode_loop(); });
    try {
        io_thread = std::thread([this] { io_loop(); });
    } catch (...) {
        impl.running = false;
        impl.ring.interrupt();
        encode_thread.join();
        throw;
    }
}

void StreamServer::Run::io_loop() {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // A handler failed (out of memory, say); the other connections go on.
        }
    }
}

void StreamServer::Run::accept_next() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
        if (closing) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and the like pass; try again shortly instead of
            // going deaf while still looking like a server.
            accept_retry.expires_after(ACCEPT_RETRY);
            accept_retry.async_wait([this](std::error_code e) {
                if (!e && !closing) accept_next();
            });
            return;
        }
        if (conns.size() >= MAX_CONNECTIONS) {
            std::error_code ignored;
            s.close(ignored);
        } else {
            std::error_code ignored;
            s.set_option(asio::socket_base::send_buffer_size(CLIENT_SNDBUF), ignored);
            s.set_option(tcp::no_delay(true), ignored);
            auto c = std::make_shared<Conn>(std::move(s), io);
            conns.insert(c);
            read_head(c);
        }
        accept_next();
    });
}

void StreamServer::Run::read_head(const ConnPtr& c) {
    c->timer.expires_after(std::chrono::milliseconds(HEAD_TIMEOUT_MS));
    c->timer.async_wait([this, c](std::error_code ec) {
        if (!ec && !c->closed) close_conn(c, false);
    });
    c->socket.async_read_some(asio::buffer(c->buf.data(), c->head.room()),
                              [this, c](std::error_code ec, std::size_t n) {
                                  if (c->closed) return;
                                  if (ec) {
                                      close_conn(c, false);
                                      return;
                                  }
                                  switch (c->head.feed(std::string_view(c->buf.data(), n))) {
                                      case RequestHeadReader::State::Done:
                                          c->timer.cancel();
                                          c->head.release();
                                          send_head(c);
                                          break;
                                      case RequestHeadReader::State::TooLong:
                                          close_conn(c, false);
                                          break;
                                      case RequestHeadReader::State::More:
                                          read_head(c);
                                          break;
                                  }
                              });
}

void StreamServer::Run::send_head(const ConnPtr& c) {
    asio::async_write(c->socket, asio::buffer(head), [this, c](std::error_code ec, std::size_t) {
        if (c->closed) return;
        if (ec) {
            close_conn(c, false);
            return;
        }
        c->counted = true;
        set_count(counted + 1, true);
        watch_peer(c);
    });
}

// Whatever the client sends after its head is ignored; reading it is how a client
// that leaves during silence is noticed at once instead of at the next chunk.
void StreamServer::Run::watch_peer(const ConnPtr& c) {
    c->socket.async_read_some(asio::buffer(c->buf), [this, c](std::error_code ec, std::size_t) {
        if (c->closed) return;
        if (ec) {
            close_conn(c, true);
            return;
        }
        watch_peer(c);
    });
}

void StreamServer::Run::fan_out(const Chunk& chunk) {
    pending_chunks.fetch_sub(1);
    if (closing) return;
    std::vector<ConnPtr> dropped;
    for (const ConnPtr& c : conns) {
        if (!c->counted) continue;
        if (c->queue.size() >= CLIENT_QUEUE) {
            dropped.push_back(c);
            continue;
        }
        c->queue.push_back(chunk);
        if (!c->writing) write_next(c);
    }
    if (dropped.empty()) return;
    for (const ConnPtr& c : dropped)
        close_conn(c, false);
    set_count(counted, true);
}

void StreamServer::Run::write_next(const ConnPtr& c) {
    const std::size_t n = std::min(c->queue.size(), WRITE_BATCH);
    for (std::size_t i = 0; i < n; ++i)
        c->out[i] = asio::buffer(*c->queue[i]);
    c->in_flight = n;
    c->writing = true;
    // The write keeps only a view of c->out; the Conn and the chunks (still queued)
    // outlive it.
    asio::async_write(c->socket, std::span<const asio::const_buffer>(c->out.data(), n),
                      [this, c](std::error_code ec, std::size_t) {
                          if (c->closed) return;
                          if (ec) {
                              close_conn(c, true);
                              return;
                          }
                          c->queue.erase(c->queue.begin(),
                                         c->queue.begin() + static_cast<long>(c->in_flight));
                          c->in_flight = 0;
                          c->writing = false;
                          if (!c->queue.empty()) write_next(c);
                      });
}

void StreamServer::Run::close_conn(const ConnPtr& c, bool notify) {
    if (c->closed) return;
    c->closed = true;
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->timer.cancel();
    conns.erase(c);
    if (c->counted) set_count(counted - 1, notify);
}

void StreamServer::Run::set_count(int n, bool notify) {
    counted = n;
    impl.clients.store(n);
    if (notify) call_hook(hook, n);
}

void StreamServer::Run::shutdown() {
    closing = true;
    std::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    for (const ConnPtr& c : conns) {
        c->closed = true;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        c->timer.cancel();
    }
    conns.clear();
    counted = 0;
    work.reset();
    io.stop();
}

void StreamServer::Run::encode_loop() {
    Frame frame;
    std::vector<std::uint8_t> out;
    out.reserve(FRAME_BYTES * 2);
    int failures = 0;
    for (;;) {
        const std::uint32_t seen = impl.ring.events();
        if (!impl.running) return;
        if (!impl.ring.pop(frame)) {
            // Woken by the next push and by stop.
            impl.ring.wait_event(seen);
            continue;
        }
        out.clear();
        const bool ok = encoder->encode(frame, out);
        if (ok && !out.empty()) impl.bytes_encoded += out.size();
        impl.frames_encoded += 1;
        if (!ok) {
            // The frame is lost; an encoder that keeps failing is replaced, and
            // clients simply resynchronise on the next MP3 frame.
            if (++failures >= ENCODER_RETRIES) {
                failures = 0;
                try {
                    auto fresh = impl.factory();
                    if (fresh && fresh->content_type() == encoder->content_type())
                        encoder = std::move(fresh);
                } catch (...) {
                }
            }
            continue;
        }
        failures = 0;
        if (out.empty()) continue;
        if (pending_chunks.load() >= MAX_PENDING_CHUNKS) continue;
        pending_chunks.fetch_add(1);
        auto chunk = std::make_shared<const std::vector<std::uint8_t>>(out);
        asio::post(io, [this, chunk] { fan_out(chunk); });
    }
}

StreamServer::StreamServer(bool use_mp3)
    : StreamServer(use_mp3 ? EncoderFactory([] { return std::make_unique<Mp3Encoder>(); })
                           : EncoderFactory([] { return std::make_unique<L16Encoder>(); })) {}

StreamServer::StreamServer(EncoderFactory factory)
    : impl_(std::make_shared<Impl>(std::move(factory))) {}

// No hook here: whoever installed it may be half destroyed already.
StreamServer::~StreamServer() {
    halt(*impl_);
}

void StreamServer::start(int port) {
    std::lock_guard lock(impl_->control);
    if (impl_->running) return;
    if (port < 1 || port > 65535) port = STREAM_PORT;
    auto run = std::make_unique<Run>(*impl_, make_encoder(impl_->factory), on_client_change);
    const int chosen = run->bind_first_free(port);
    impl_->port = chosen > 0 ? chosen : port;
    impl_->listening = chosen > 0;
    impl_->clients = 0;
    // Frames left from the previous run must not open this one.
    impl_->ring.clear();
    impl_->running = true;
    try {
        run->launch();
    } catch (...) {
        impl_->running = false;
        impl_->listening = false;
        throw;
    }
    impl_->run = std::move(run);
}

void StreamServer::halt(Impl& impl) {
    std::lock_guard lock(impl.control);
    impl.running = false;
    if (auto run = std::move(impl.run)) {
        impl.ring.interrupt();
        run->encode_thread.join();
        // Only the io thread touches connections; it closes them all and returns.
        asio::post(run->io, [r = run.get()] { r->shutdown(); });
        run->io_thread.join();
    }
    impl.listening = false;
    impl.clients = 0;
}

void StreamServer::stop() {
    halt(*impl_);
    call_hook(on_client_change, 0);
}

void StreamServer::push_pcm(const Frame& frame) {
    if (!impl_->running.load(std::memory_order_relaxed)) return;
    if (impl_->clients.load(std::memory_order_relaxed) == 0) return;
    if (impl_->pushing.test_and_set(std::memory_order_acquire)) return;
    impl_->ring.push(frame);
    impl_->pushing.clear(std::memory_order_release);
}

int StreamServer::port() const {
    return impl_->port;
}
int StreamServer::client_count() const {
    return impl_->clients;
}
bool StreamServer::listening() const {
    return impl_->listening;
}
std::uint64_t StreamServer::frames_encoded() const {
    return impl_->frames_encoded;
}
std::uint64_t StreamServer::bytes_encoded() const {
    return impl_->bytes_encoded;
}

}  // namespace vn
