/*
 * Runs a link on one thread per session: open a connection, send the join, then watch it until it
 * is lost or the session stops, and after a loss wait and connect again. begin publishes the
 * session and starts that thread; on_audio and on_control take in what a connection received;
 * end_session takes it down. State changes and hooks run under the session's hook_mu, and
 * end_session sets stopping under the same lock, so no hook follows a stop. The session's mu
 * guards the current link and pairs with the condition variable that cuts waits short.
 */
#include "link/link_supervisor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "link/relay_socket.h"

namespace vn {

namespace {

using Clock = LinkClock;
using std::chrono::milliseconds;

// How often the link thread looks at the peer's audio.
constexpr auto kWatchTick = milliseconds(50);
// A loss also logs the counters, without restarting this interval.
constexpr auto kCountersLogEvery = std::chrono::seconds(60);

// Why a connection attempt failed, as the link reports it.
LinkReason connect_reason(tcp::ConnectFailure f) {
    // Failures without a case of their own are reported as a plain ConnectFailed.
    switch (f) {
        case tcp::ConnectFailure::CertUntrusted:
            return LinkReason::CertUntrusted;
        case tcp::ConnectFailure::CertWrongName:
            return LinkReason::CertWrongName;
        case tcp::ConnectFailure::CaFile:
            return LinkReason::CaFile;
        case tcp::ConnectFailure::Tls:
            return LinkReason::TlsFailed;
        default:
            return LinkReason::ConnectFailed;
    }
}

}  // namespace

// The caller gets its own shared pointer, so the session stays alive for it even if end_session
// drops session_ meanwhile.
std::shared_ptr<Session> LinkSupervisor::current_session() const {
    std::lock_guard g(session_mu_);
    return session_;
}

// A copy made under the lock, so state, reason, detail and attempt belong to the same change.
LinkStatus LinkSupervisor::status() const {
    std::lock_guard g(status_mu_);
    return status_;
}

// Stores the state for other threads, then logs it, then tells the hook. Once stopping is set it
// does nothing, so a late change cannot overwrite the Idle that end_session stored.
void LinkSupervisor::set_state(Session& s, LinkStatus st) {
    if (s.stopping.load()) return;
    engine_.state_.store(st.state);
    {
        // Released before the hook runs, so a hook may call status() without deadlock.
        std::lock_guard g(status_mu_);
        status_ = st;
    }
    if (s.log) {
        // The detail goes inside the brackets of the reason, as in "state: S (R: text) attempt 2";
        // with no reason, detail or attempt just "state: S" is left.
        std::string line = std::string("state: ") + link_state_name(st.state);
        if (st.reason != LinkReason::None) line += std::string(" (") + link_reason_name(st.reason);
        if (!st.detail.empty()) line += ": " + st.detail;
        if (st.reason != LinkReason::None) line += ")";
        if (st.attempt > 0) line += " attempt " + std::to_string(st.attempt);
        s.log->write(line);
    }
    if (s.on_state) {
        // An exception that left here on the link thread would end the process.
        try {
            s.on_state(st);
        } catch (...) {
        }
    }
}

void LinkSupervisor::log_counters(Session& s) {
    if (!s.log) return;
    const LinkCounters c = engine_.counters();
    char line[480];
    // The casts give %llu the exact type it expects, which a 64-bit counter need not have on each
    // platform. Text too long for the buffer is cut short, not written past its end.
    std::snprintf(line, sizeof line,
                  "counters: underruns %llu, concealed %llu, late %llu, dropped %llu, "
                  "tx dropped %llu, rejoins %llu, compressed %llu ms, expanded %llu ms, "
                  "skipped %llu, fill %zu, delay %.1f ms, target %.0f ms, worst late %.0f ms, "
                  "correction %d ppm, sending %d kbit/s, cuts %llu (%llu ms)",
                  static_cast<unsigned long long>(c.underruns),
                  static_cast<unsigned long long>(c.concealed),
                  static_cast<unsigned long long>(c.late),
                  static_cast<unsigned long long>(c.dropped),
                  static_cast<unsigned long long>(c.tx_dropped),
                  static_cast<unsigned long long>(c.rejoins),
                  static_cast<unsigned long long>(c.compressed_ms),
                  static_cast<unsigned long long>(c.expanded_ms),
                  static_cast<unsigned long long>(c.skipped), c.fill,
                  static_cast<double>(c.delay_ms), static_cast<double>(c.target_ms),
                  static_cast<double>(c.worst_late_ms), c.correction_ppm, c.send_bitrate_kbps,
                  static_cast<unsigned long long>(c.cuts),
                  static_cast<unsigned long long>(c.cut_ms));
    s.log->write(line);
}

void LinkSupervisor::log_changes(Session& s) {
    if (!s.log) return;
    const Playout& p = io_.playout();
    const float target = p.target_ms();
    // Compared with the last logged value, not the last tick's, so a slow drift is still logged:
    // after 60 ms, a fall through 55 and 51 stays quiet and 50 writes a line. A target of zero is
    // passed over.
    if (target > 0.0f && std::abs(target - logged_target_ms_) >= 10.0f) {
        char line[160];
        const char* why = "the chosen buffer";
        if (p.target_why() == PathEstimator::Why::Raised) why = "to cover late frames";
        if (p.target_why() == PathEstimator::Why::Falling) why = "the path has calmed";
        if (p.target_why() == PathEstimator::Why::Queue) why = "the path queues: delay, not jitter";
        std::snprintf(line, sizeof line, "target: %.0f ms (%s; worst late %.0f ms)",
                      static_cast<double>(target), why, static_cast<double>(p.worst_late_ms()));
        s.log->write(line);
        logged_target_ms_ = target;
    }
    const int kbps = s.codec ? s.codec->bitrate_kbps() : 0;
    if (kbps != logged_kbps_) {
        // The first rate seen is taken as the starting point without a line; a session with no
        // codec counts as 0.
        if (logged_kbps_ != 0) {
            const RateWhy why = s.rate_why.load();
            // The reason is a separate atomic read after the rate, so it may not belong to this
            // change. It is named for a drop just when it is one of these three; otherwise the
            // general text is used.
            const bool down_why = why == RateWhy::OwnSocket || why == RateWhy::FarQueue ||
                                  why == RateWhy::RelayDropped;
            const char* text = kbps > logged_kbps_ ? "the path keeps up"
                               : down_why          ? rate_why_name(why)
                                                   : "the path fell behind";
            s.log->write("bitrate: " + std::to_string(kbps) + " kbit/s (" + text + ")");
        }
        logged_kbps_ = kbps;
    }
}

// Compares playout's running totals with those at the last call. One new cut is logged with its
// own figures; several since then share a line, as the details are kept for the last one alone.
void LinkSupervisor::log_cuts(Session& s) {
    const Playout& p = io_.playout();
    const std::uint64_t n = p.cuts();  // read first: the last cut's figures are stored before it
    if (n == logged_cuts_) return;
    const std::uint64_t samples = p.cut_samples();
    if (s.log) {
        const BacklogCut& c = p.backlog_cut();
        char line[200];
        if (n == logged_cuts_ + 1) {
            std::snprintf(line, sizeof line, "cut: %.0f ms skipped to the %.0f ms target (%s)",
                          static_cast<double>(c.last_ms()), static_cast<double>(c.last_target_ms()),
                          c.last_at_pause() ? "at a pause" : "no pause came in time");
        } else {
            // Multiplying before dividing keeps the milliseconds in whole numbers: 9600 more
            // samples at 48 kHz give 9600 * 1000 / 48000 = 200 ms.
            std::snprintf(line, sizeof line, "cut: %llu backlogs, %llu ms skipped, the last to the %.0f ms target",
                          static_cast<unsigned long long>(n - logged_cuts_),
                          static_cast<unsigned long long>((samples - logged_cut_samples_) * 1000 / SR),
                          static_cast<double>(c.last_target_ms()));
        }
        s.log->write(line);
    }
    // Moved on even without a log, so the same cuts are not looked at again at the next tick.
    logged_cuts_ = n;
    logged_cut_samples_ = samples;
}

// Takes no hook_mu, so a slow hook does not hold up audio here.
void LinkSupervisor::on_audio(RelayLink& lk, const Received& r) {
    // The path is what is reported, whether or not we play what comes.
    const double t_ms =
        std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    // The size counts both headers as well as the payload, so the report is about what the path
    // carried and not the bare audio. A report comes back just when one is due, and goes out on
    // the same link.
    if (auto rep = lk.reports.on_audio(r.seq, HDR_LEN + HDR_AUDIO + r.payload.size(), t_ms))
        lk.post_outgoing(*rep);
    io_.receive_audio(lk, r);
}

// Handles one control packet with hook_mu held throughout. Returns false when the link or session
// is already ending and the packet was not handled; a hook that throws still gives true.
bool LinkSupervisor::on_control(RelayLink& lk, const Received& r) {
    Session& s = lk.session;
    std::lock_guard g(s.hook_mu);
    if (!lk.running.load() || lk.lost.load() || s.stopping.load()) return false;
    try {
        switch (r.kind) {
            case Received::Kind::JoinAck:
                // The exchange lets the first ack of a connection through and ignores repeats. The
                // flag belongs to the link, so a rejoin runs these hooks again.
                if (!lk.got_ack.exchange(true)) {
                    engine_.relay_reached.store(true);
                    const LinkState st = engine_.state_.load();
                    // If the peer's ready came before the ack, the state is already PeerConnected
                    // and must not fall back to RelayReached.
                    if (st == LinkState::Connecting || st == LinkState::Rejoining) {
                        set_state(s, {LinkState::RelayReached, LinkReason::None, {}, 0});
                    }
                    if (s.on_listen_token) s.on_listen_token(r.listen_token);
                    if (s.on_guest_key) s.on_guest_key(r.guest_key);
                    if (s.on_relay_reached) s.on_relay_reached();
                }
                break;
            case Received::Kind::PeerReady:
                if (!lk.got_ready.exchange(true)) {
                    // The peer gets its full grace before it counts as silent.
                    lk.last_audio.store(Clock::now().time_since_epoch().count());
                    engine_.connected.store(true);
                    set_state(s, {LinkState::PeerConnected, LinkReason::None, {}, 0});
                    if (s.on_peer_ready) s.on_peer_ready();
                }
                break;
            case Received::Kind::Cue:
                engine_.on_air.store(r.on_air);
                if (s.on_cue) s.on_cue(r.on_air);
                break;
            case Received::Kind::Chat:
                if (s.on_chat) s.on_chat(r.nick, r.message);
                break;
            case Received::Kind::Report: {
                const Report& rep = r.report;
                // The far end's rate and queue replace the previous figures, while losses add up:
                // reports of 2 and 3 lost raise far_lost by 5. Losses from the other sender are
                // counted apart, as drops at the relay.
                if (rep.from == Report::From::FarEnd) {
                    s.far_reports.store(true);
                    s.far_arrival_kbps.store(rep.arrival_kbps);
                    s.far_queue_ms.store(rep.queue_ms);
                    s.far_queue.store(rep.queue());
                    s.far_lost.fetch_add(rep.lost);
                } else {
                    s.relay_dropped.fetch_add(rep.lost);
                }
                lk.post_incoming(rep);
                break;
            }
            default:
                break;
        }
    } catch (...) {
        // A failing hook loses its packet, never the link.
    }
    return true;
}

// Waits for d, or less if the session stops; true means stopping. The predicate is checked before
// sleeping, so a stop that came earlier returns at once.
bool LinkSupervisor::pause(Session& s, Clock::duration d) {
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, d, [&] { return s.stopping.load(); });
}

// Peer silence, from the age of the last AUDIO; changes what is shown, never what is sent.
void LinkSupervisor::watch_peer(Session& s, RelayLink& lk) {
    // Held from the state's load to its change, so on_control cannot switch it in between.
    std::lock_guard g(s.hook_mu);
    if (!lk.got_ready.load() || lk.lost.load() || s.stopping.load()) return;
    const Clock::time_point last{Clock::duration{lk.last_audio.load()}};
    const bool silent = Clock::now() - last > s.timing.peer_silence;
    const LinkState st = engine_.state_.load();
    // Moves just between these two states, and just on a change, so silence is reported once and
    // not at each 50 ms tick.
    if (silent && st == LinkState::PeerConnected) {
        set_state(s, {LinkState::PeerSilent, LinkReason::None, {}, 0});
    } else if (!silent && st == LinkState::PeerSilent) {
        set_state(s, {LinkState::PeerConnected, LinkReason::None, {}, 0});
    }
}

// The first connection failed: the link ends here, as a failed start would.
void LinkSupervisor::end_by_itself(Session& s, LinkReason reason, const std::string& err) {
    // Done before taking hook_mu, so a slow device does not hold the lock that end_session needs.
    io_.close_streams();
    std::lock_guard g(s.hook_mu);
    // A stop that began meanwhile sets the final state itself.
    if (s.stopping.load()) return;
    engine_.running.store(false);
    engine_.connected.store(false);
    engine_.relay_reached.store(false);
    set_state(s, {LinkState::Idle, reason, err, 0});
    // Runs on the link thread, which end_session joins, so this hook must not call end_session
    // itself. The session stays published until someone else does.
    if (s.on_connect_failed) {
        try {
            s.on_connect_failed(err);
        } catch (...) {
        }
    }
}

void LinkSupervisor::link_thread(Session& s) {
    // True once a connection has opened, whether or not the relay answered; from then on failures
    // are retried instead of ending the link.
    bool ever_up = false;
    int attempt = 0;
    // Doubles after each wait up to the cap: with 500 ms first and a cap of 3 s, the waits are
    // 0.5, 1, 2, 3 and 3 s.
    auto backoff = s.timing.backoff_first;
    auto last_counters = Clock::now();
    while (!s.stopping.load()) {
        tcp::ConnectError cerr;
        // The attempt is given both a deadline and the stopping flag, so a stop need not wait out
        // the limit.
        auto conn = tcp::open(s.host, s.port, s.tls,
                              tcp::Abort{Clock::now() + s.timing.connect_limit, &s.stopping}, cerr);
        // Checked before the result, so an attempt cut off by a stop is not reported as a failed
        // connection.
        if (s.stopping.load()) return;
        if (!conn) {
            // A refused certificate keeps its own reason, so the operator reads what to fix;
            // there is no retry without TLS.
            const LinkReason why = connect_reason(cerr.kind);
            const std::string& err = cerr.text;
            if (!ever_up) return end_by_itself(s, why, err);
            {
                std::lock_guard g(s.hook_mu);
                // A failed retry is shown twice: with its reason and its own number during the
                // wait, then with the next number and no reason. If attempt 1 fails, the second
                // status says attempt 2.
                set_state(s, {LinkState::Rejoining, why, err, attempt});
            }
            if (pause(s, backoff)) return;
            backoff = std::min(backoff * 2, s.timing.backoff_max);
            {
                std::lock_guard g(s.hook_mu);
                set_state(s, {LinkState::Rejoining, LinkReason::None, {}, ++attempt});
            }
            continue;
        }

        const std::uint32_t gen = s.gen.load() + 1;
        // The peer on a new connection has to show again that it sends reports.
        s.far_reports.store(false);
        auto lk = std::make_shared<RelayLink>(s, std::move(conn), gen);
        {
            std::lock_guard g(s.mu);
            // end_session sets stopping, passes through this mutex and then looks for the link. So
            // either the flag is seen here, or the link stored below is found there; a connection
            // cannot slip between the two.
            if (s.stopping.load()) {
                lk->conn.reset();
                return;
            }
            s.link = lk;
        }
        // Stored after s.link, so a reader that sees the new number does not then find the
        // previous connection.
        s.gen.store(gen);
        RelayLink& l = *lk;
        l.start(*this);
        l.send_packet(build_join(s.room, s.role));
        if (ever_up) rejoins_.fetch_add(1);
        ever_up = true;

        while (!s.stopping.load() && !l.lost.load()) {
            {
                std::unique_lock lock(s.mu);
                // A notified loss or stop ends the wait early; otherwise the checks below run once
                // per tick.
                s.cv.wait_for(lock, kWatchTick, [&] { return s.stopping.load() || l.lost.load(); });
            }
            watch_peer(s, l);
            io_.collect();
            log_changes(s);
            log_cuts(s);
            if (Clock::now() - last_counters >= kCountersLogEvery) {
                last_counters = Clock::now();
                log_counters(s);
            }
        }
        if (s.stopping.load()) return;  // stop ends the link itself

        LinkStatus st{LinkState::Lost, LinkReason::None, {}, 0};
        {
            std::lock_guard g(s.mu);
            st.reason = l.reason;
            st.detail = l.detail;
        }
        {
            // The link is already marked lost, so on_control refuses its packets from here on, and
            // a late ready cannot raise these flags again.
            std::lock_guard g(s.hook_mu);
            engine_.connected.store(false);
            engine_.relay_reached.store(false);
            set_state(s, st);
        }
        log_counters(s);
        // The link stays in s.link until this returns, so a stop in the meantime can still find
        // and wake it.
        l.finish();
        {
            std::lock_guard g(s.mu);
            s.link.reset();
        }
        // A connection the relay answered was a working one: start the waits afresh.
        if (l.got_ack.load()) backoff = s.timing.backoff_first;
        // Counting starts over with each loss, so the status below says attempt 1 and still
        // carries the reason for the loss.
        attempt = 0;
        if (pause(s, backoff)) return;
        backoff = std::min(backoff * 2, s.timing.backoff_max);
        std::lock_guard g(s.hook_mu);
        set_state(s, {LinkState::Rejoining, st.reason, st.detail, ++attempt});
    }
}

void LinkSupervisor::begin(std::shared_ptr<Session> s) {
    // The playout's counts last for the engine's life: only this session's cuts are logged.
    logged_cuts_ = io_.playout().cuts();
    logged_cut_samples_ = io_.playout().cut_samples();
    {
        // Published before the first state change, so an on_state hook that asks for the current
        // session finds it.
        std::lock_guard g(session_mu_);
        session_ = s;
    }
    {
        std::lock_guard g(s->hook_mu);
        set_state(*s, {LinkState::Connecting, LinkReason::None, {}, 0});
    }
    // The thread gets a reference, not a share of ownership: session_ keeps the session alive
    // until end_session has joined the thread. Were the thread the last owner, it would destroy
    // its own joinable std::thread, which ends the process.
    Session& sr = *s;
    s->thread = std::thread([this, &sr] { link_thread(sr); });
}

void LinkSupervisor::end_session() {
    std::shared_ptr<Session> s = current_session();
    // With no session, or after an earlier stop has finished, there is nothing to do.
    if (!s) return;
    {
        // Waits for a hook in progress, so this must not be called from inside one.
        std::lock_guard g(s->hook_mu);
        s->stopping.store(true);
        engine_.running.store(false);
        engine_.connected.store(false);
        engine_.relay_reached.store(false);
        // Written directly, because set_state does nothing once stopping is set; on_state is
        // therefore not called for a stop.
        engine_.state_.store(LinkState::Idle);
        std::lock_guard sg(status_mu_);
        status_ = LinkStatus{};
    }
    { std::lock_guard g(s->mu); }
    // The mutex was taken once just before: a thread that had checked the flag but was not yet
    // asleep holds it until it sleeps, so this wake-up cannot be missed.
    s->cv.notify_all();
    if (auto lk = s->current_link()) {
        lk->running.store(false);
        lk->wake();
        // Sent before the link is finished, and skipped when the connection is already lost.
        if (!lk->lost.load()) lk->send_packet(build_bye(s->room));
    }
    io_.close_streams();
    // Must come before finish below: once joined, the thread can neither store a new link nor be
    // finishing this one itself.
    if (s->thread.joinable()) s->thread.join();
    // On a stop the link thread leaves a live link in place, so it is ended here; after a loss it
    // may already be gone.
    if (auto lk = s->current_link()) lk->finish();
    if (s->log) s->log->write("stopped");
    // Dropped last, so current_session still returns the session while it is being taken down.
    std::lock_guard g(session_mu_);
    session_.reset();
}

}  // namespace vn
