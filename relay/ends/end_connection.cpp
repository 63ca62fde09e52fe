// What every end has, whatever carries it: time-outs, the outgoing queue, closing.
#include "relay/ends/end_connection.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace vn {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

EndConnection::EndConnection(EndEvents& events, const EndSettings& settings,
                             net::ip::tcp::socket socket,
                             std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> tls,
                             std::shared_ptr<net::ssl::context> tls_context, std::uint64_t id,
                             std::size_t loop, ClientIdentity client, std::string_view carried_by)
    : events_(events),
      settings_(settings),
      socket_(std::move(socket)),
      tls_context_(std::move(tls_context)),
      tls_(std::move(tls)),
      timer_(tls_ ? tls_->get_executor() : socket_.get_executor()),
      id_(id),
      loop_(loop),
      client_(std::move(client)),
      remote_(client_.remote + std::string(carried_by)),
      queue_(settings.queue) {}

EndConnection::~EndConnection() = default;

void EndConnection::configure_socket() {
    boost::system::error_code ec;
    auto& sock = socket();
    sock.set_option(net::ip::tcp::no_delay(true), ec);
    if (settings_.send_buffer > 0)
        sock.set_option(net::socket_base::send_buffer_size(static_cast<int>(settings_.send_buffer)),
                        ec);
#ifdef TCP_NOTSENT_LOWAT
    // Little waits in the kernel, where nothing can overtake it: the backlog stays in the
    // queue, where control goes first and old AUDIO is dropped. The socket reads as writable
    // again once half of this is left unsent.
    if (settings_.notsent_lowat > 0) {
        const int lowat = static_cast<int>(settings_.notsent_lowat);
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    }
#endif
    // Sends happen right from the reader of the other end; they must never block it.
    sock.non_blocking(true, ec);
}

void EndConnection::start_timer() {
    connected_at_ = last_heard_ = Clock::now();
    arm_timer(connected_at_ + std::min(settings_.join_timeout, settings_.idle_timeout));
}

bool EndConnection::enqueue(std::span<const std::uint8_t> frame, bool is_audio) {
    if (closed_ || closing_) return false;
    const auto result = queue_.push(frame, is_audio, Clock::now());
    if (is_audio) note_drops();
    switch (result) {
        case OutboundQueue::Push::Queued:
            break;
        case OutboundQueue::Push::AudioDropped:
            return false;
        case OutboundQueue::Push::ControlFull:
            events_.on_dropped(*this, Drop::NotReading);
            close("not reading: outgoing control queue full");
            return false;
    }
    events_.on_queued(*this, queue_.bytes(), !std::exchange(flush_listed_, true));
    return true;
}

void EndConnection::flush() {
    flush_listed_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    while (!queue_.writing() && queue_.has_pending()) {
        queue_.take_batch(now);
        note_drops();
        // Old AUDIO alone may have been waiting: the batch can be empty.
        if (queue_.batch().empty()) continue;
        if (!write_now()) return;
    }
    if (!queue_.writing()) note_drained();
}

void EndConnection::write_async() {
    queue_.write_started();
    start_write();
}

void EndConnection::on_write(const boost::system::error_code& ec) {
    queue_.written();
    if (closed_) return;
    if (ec) {
        events_.on_dropped(*this, Drop::WriteFailed);
        close("write failed: " + ec.message());
        return;
    }
    flush();
}

void EndConnection::note_drained() {
    // A backlog is over: give its memory back rather than hold it for the connection's life.
    queue_.release_memory();
    if (audio_dropped_ == 0) return;
    events_.on_drained(*this, audio_dropped_);
    audio_dropped_ = 0;
}

void EndConnection::note_drops() {
    const OutboundQueue::Totals& t = queue_.totals();
    const std::uint64_t dropped = t.dropped - told_.dropped, expired = t.expired - told_.expired;
    if (dropped == 0) return;
    told_ = t;
    const bool first = audio_dropped_ == 0;
    audio_dropped_ += dropped;
    events_.on_audio_dropped(*this, dropped, expired, first);
}

std::optional<DropReport::Figures> EndConnection::drop_report(Clock::time_point now) {
    if (closed_) return std::nullopt;
    return drop_report_.update(now, queue_.totals(), queue_.oldest_audio_age(now));
}

void EndConnection::arm_timer(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void EndConnection::on_timer(const boost::system::error_code& ec) {
    if (ec || closed_) return;
    if (closing_) {
        close(closing_reason_);
        return;
    }
    const auto now = Clock::now();
    const auto join_deadline = connected_at_ + settings_.join_timeout;
    const auto idle_deadline = last_heard_ + settings_.idle_timeout;
    if (!joined_ && now >= join_deadline) {
        events_.on_dropped(*this, Drop::JoinTimeout);
        close("no JOIN within " + seconds_text(settings_.join_timeout));
        return;
    }
    if (now >= idle_deadline) {
        events_.on_dropped(*this, Drop::IdleTimeout);
        close("silent for " + seconds_text(settings_.idle_timeout));
        return;
    }
    arm_timer(joined_ ? idle_deadline : std::min(idle_deadline, join_deadline));
}

void EndConnection::close_later(const std::string& reason, std::chrono::milliseconds delay) {
    if (closed_ || closing_) return;
    closing_ = true;
    closing_reason_ = reason;
    // Cancelling the pending wait runs its handler with an error, which does nothing; the new
    // wait below is the one that closes.
    arm_timer(Clock::now() + delay);
}

void EndConnection::close(const std::string& reason, bool left) {
    if (closed_) return;
    closed_ = true;
    close_transport();
    timer_.cancel();
    events_.on_closed(*this, reason, left);
}

}  // namespace vn
