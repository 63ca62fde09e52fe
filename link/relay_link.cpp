#include "link/relay_link.h"

#include <algorithm>

#include "link/relay_socket.h"

namespace vn {

namespace {

using Clock = LinkClock;
using std::chrono::milliseconds;

constexpr auto kTxWait = milliseconds(200);
// A control packet written from the GUI thread gives up after this long rather than freeze
// the window behind a stalled connection.
constexpr auto kCtrlSendLimit = std::chrono::seconds(1);
// How often a write waiting on a full socket looks whether it should give up.
constexpr int kPollSliceMs = 20;
// Unsent bytes the kernel may hold: about three frames at 128 kbit/s, still under 200 ms at
// the lowest bit rate.
constexpr int kUnsentBytes = 1024;
// Longest wait for room below that limit before a frame is written anyway (the write's own
// stall detection takes over from there).
constexpr auto kRoomWait = milliseconds(200);
// How often the transmit thread judges whether the path keeps up: every half second, so that
// the bit rate comes down before a second of audio has queued on a narrow path.
constexpr auto kRateWindow = milliseconds(500);
// The least time the socket must have been full for what it took meanwhile to measure the
// path (a few frames).
constexpr double kMinFullSpan = 0.1;

}  // namespace

LinkReason reason_of(int err, LinkReason otherwise) {
    if (tcp::is_dead_path(err)) return LinkReason::DeadPath;
    if (tcp::is_reset(err)) return LinkReason::RelayClosed;
    return otherwise;
}

void RelayLink::start(LinkEvents& events) {
    conn->limit_unsent(kUnsentBytes);
    tx_ = std::thread([this] { tx_loop(); });
    rx_ = std::thread([this, &events] { rx_loop(events); });
    ka_ = std::thread([this] { keepalive_loop(); });
}

void RelayLink::fail(LinkReason r, std::string text) {
    {
        std::lock_guard g(session.mu);
        if (lost.load()) return;
        reason = r;
        detail = std::move(text);
        lost.store(true);
    }
    session.cv.notify_all();
}

void RelayLink::wake() {
    { std::lock_guard g(wake_mu_); }
    wake_cv_.notify_all();
    session.tx_q.wake();
}

bool RelayLink::send_frame(std::span<const std::uint8_t> frame, Clock::time_point deadline,
                           bool watch_running) {
    {
        std::unique_lock lock(send_mu_);
        while (!send_cv_.wait_until(lock, std::min(deadline, Clock::now() + kTxWait),
                                    [this] { return !sending_; })) {
            if (Clock::now() >= deadline || (watch_running && !running.load())) return false;
        }
        if (closed_) return false;
        sending_ = true;
    }
    const bool ok = write_whole(frame, deadline, watch_running);
    {
        std::lock_guard lock(send_mu_);
        sending_ = false;
    }
    send_cv_.notify_one();
    return ok;
}

bool RelayLink::send_packet(const std::vector<std::uint8_t>& pkt) {
    const auto frame = frame_packet(pkt);
    return send_frame(frame, Clock::now() + kCtrlSendLimit, false);
}

void RelayLink::finish() {
    std::lock_guard g(finish_mu_);
    if (finished_) return;
    finished_ = true;
    running.store(false);
    wake();
    if (conn) conn->shutdown();
    for (std::thread* t : {&tx_, &rx_, &ka_}) {
        if (t->joinable()) t->join();
    }
    // A control packet from another thread may be mid-write: the shut-down connection makes
    // it fail at once, and the connection is closed only once it has let go.
    std::unique_lock lock(send_mu_);
    send_cv_.wait(lock, [this] { return !sending_; });
    closed_ = true;
    if (conn) {
        conn->drain_and_close();
        conn.reset();
    }
}

bool RelayLink::write_whole(std::span<const std::uint8_t> frame, Clock::time_point deadline,
                            bool watch_running) {
    if (!conn || broken_) return false;
    std::size_t sent = 0;
    auto progress = Clock::now();
    while (sent < frame.size()) {
        int err = 0;
        const long n = conn->send_some(frame.data() + sent, frame.size() - sent, err);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            progress = Clock::now();
            continue;
        }
        if (n == 0) {
            const auto now = Clock::now();
            if (watch_running && !running.load()) {
                if (sent > 0) broken_ = true;
                return false;
            }
            if (now - progress >= session.timing.write_stall) {
                broken_ = true;
                fail(LinkReason::WriteStalled, {});
                return false;
            }
            if (now >= deadline) {
                if (sent > 0) {
                    // The framing is lost: this connection can carry nothing more.
                    broken_ = true;
                    fail(LinkReason::WriteStalled, {});
                }
                return false;
            }
            conn->wait_writable(kPollSliceMs);
            continue;
        }
        broken_ = true;
        fail(reason_of(err, LinkReason::WriteFailed), tcp::error_text(err));
        return false;
    }
    return true;
}

void RelayLink::post_outgoing(const Report& r) {
    std::lock_guard g(report_mu_);
    outgoing_ = r;
}

void RelayLink::post_incoming(const Report& r) {
    std::lock_guard g(report_mu_);
    // Two unread: the one that says the path is behind counts, a later calm one does not undo
    // it before the sender has acted.
    const auto behind = [](const Report& x) {
        return x.from == Report::From::FarEnd ? x.queue() : x.lost > 0;
    };
    if (!incoming_ || behind(r) || !behind(*incoming_)) incoming_ = r;
}

void RelayLink::handle_reports() {
    std::optional<Report> out, in;
    {
        std::lock_guard g(report_mu_);
        out.swap(outgoing_);
        in.swap(incoming_);
    }
    if (out) {
        // Ahead of the next AUDIO; a socket that takes nothing for a while loses it, and the
        // next report says the same again.
        const auto frame = frame_packet(build_report(session.room, *out));
        send_frame(frame, Clock::now() + kRoomWait, true);
    }
    if (in) {
        const int kbps = session.rate.on_report(
            std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), *in,
            sent_kbps_);
        session.want_kbps.store(kbps, std::memory_order_relaxed);
        session.rate_why.store(session.rate.why(), std::memory_order_relaxed);
    }
}

void RelayLink::tx_loop() {
    std::vector<std::uint8_t> buf(HDR_LEN + kMaxAudioPacket);
    auto window = Clock::now();
    double sent = 0.0;
    Clock::duration waited{};
    std::uint64_t aged = 0;
    // Once the socket is full, what it takes is what the path carries; before that, within
    // the same window, it took whatever was sent (the path's own buffers filling), which
    // would make a narrow path look wide enough for a rate it cannot carry.
    bool full = false;
    Clock::time_point full_since{};
    double sent_full = 0.0;
    while (running.load() && !lost.load()) {
        handle_reports();
        const std::size_t n = session.tx_q.pop_wait(
            std::span(buf).subspan<HDR_LEN, kMaxAudioPacket>(), kTxWait, gen, running,
            session.max_queue, &aged);
        bool thinned = false;
        if (n > 0 && session.rate.thin(std::chrono::duration<double>(Clock::now().time_since_epoch()).count())) {
            // Every other frame stays unsent: the far end's queue drains, its number stays used.
            thinned = (++thin_count_ % 2) == 0;
            if (thinned && session.tx_dropped) session.tx_dropped->fetch_add(1);
        }
        if (n > 0 && !thinned) {
            // Room below the unsent limit first: meanwhile the queue ages, and what is too
            // old is dropped there rather than waiting in the kernel.
            const auto t0 = Clock::now();
            bool no_room = false;
            while (running.load() && Clock::now() - t0 < kRoomWait &&
                   !conn->writable_within(kPollSliceMs)) {
                no_room = true;
            }
            waited += Clock::now() - t0;
            if (no_room && !full) {
                full = true;
                full_since = t0;
                sent_full = 0.0;
            }
            const auto prefix = length_prefix(static_cast<std::uint32_t>(n));
            std::copy(prefix.begin(), prefix.end(), buf.begin());
            if (send_frame(std::span(buf).first(HDR_LEN + n), Clock::time_point::max(), true)) {
                sent += static_cast<double>(HDR_LEN + n);
                if (full) sent_full += static_cast<double>(HDR_LEN + n);
            }
        }
        const auto now = Clock::now();
        if (now - window >= kRateWindow) {
            const double secs = std::chrono::duration<double>(now - window).count();
            const double waited_s = std::chrono::duration<double>(waited).count();
            const bool behind = aged > 0 || waited_s > 0.3 * secs;
            if (session.tx_dropped && aged > 0) session.tx_dropped->fetch_add(aged);
            const double full_s = full ? std::chrono::duration<double>(now - full_since).count() : 0.0;
            const bool by_full = behind && full_s >= kMinFullSpan;
            const int kbps = session.rate.update(
                std::chrono::duration<double>(now.time_since_epoch()).count(), behind,
                by_full ? sent_full : sent, by_full ? full_s : secs);
            session.want_kbps.store(kbps, std::memory_order_relaxed);
            session.rate_why.store(session.rate.why(), std::memory_order_relaxed);
            sent_kbps_ = secs > 0.0 ? sent * 8.0 / 1000.0 / secs : 0.0;
            window = now;
            sent = 0.0;
            waited = {};
            aged = 0;
            full = false;
        }
    }
    if (session.tx_dropped && aged > 0) session.tx_dropped->fetch_add(aged);
}

void RelayLink::keepalive_loop() {
    const auto frame = frame_packet(build_keepalive(session.room));
    const auto interval = session.keepalive;
    std::unique_lock lock(wake_mu_);
    for (;;) {
        if (wake_cv_.wait_for(lock, interval, [&] { return !running.load(); })) return;
        lock.unlock();
        send_frame(frame, Clock::time_point::max(), true);
        lock.lock();
    }
}

void RelayLink::rx_loop(LinkEvents& events) {
    std::vector<std::uint8_t> buf(MAX_PACKET);
    const auto end = [&](LinkReason r, int err) {
        if (!running.load()) return;  // stop shut the socket down
        if (err > 0) r = reason_of(err, r);
        fail(r, err > 0 ? tcp::error_text(err) : std::string());
    };
    while (running.load()) {
        std::array<std::uint8_t, HDR_LEN> hdr{};
        if (const int e = conn->recv_exact(hdr.data(), hdr.size()); e != 0) {
            return end(e < 0 ? LinkReason::RelayClosed : LinkReason::ReadFailed, e);
        }
        const auto len = parse_length(hdr);
        if (!len) return end(LinkReason::BadLength, 0);
        if (const int e = conn->recv_exact(buf.data(), *len); e != 0) {
            return end(e < 0 ? LinkReason::RelayClosed : LinkReason::ReadFailed, e);
        }

        Received r;
        try {
            r = parse_packet(std::span(buf).first(*len));
        } catch (...) {
            continue;
        }
        if (r.kind == Received::Kind::Audio) {
            events.on_audio(*this, r);
            continue;
        }
        if (!events.on_control(*this, r)) return;
    }
}

}  // namespace vn
