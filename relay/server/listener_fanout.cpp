/*
 * Turns the AUDIO of each listened end into one Ogg stream and hands the same pages to all its
 * listeners. A packet goes from feed into the pacer; pace takes out what is due, muxes it and
 * passes finished pages to fan_out, then sets a timer that leads back to pace. Listeners who come
 * before the codec is known wait for the first packet, which brings them the stream or a 409.
 * Muxer and pacer are dropped with the last listener, so code that runs after fan_out must check
 * them again. When the fan-out itself ends a stream, it tells the owner before it touches the
 * connection.
 */
#include "relay/server/listener_fanout.h"

#include "link/byte_order.h"
#include "link/protocol.h"

namespace vn {

namespace {

// Packets muxed per handler at most: a backlog in one room leaves room for the others' handlers.
constexpr int kPacketsPerTurn = 16;
// A page being gathered is closed once its end has sent nothing this long.
constexpr auto kQuietFlush = std::chrono::milliseconds(200);
constexpr std::size_t kPacerBytes = 256 * 1024;

}  // namespace

void ListenerFanout::add(std::uint64_t key, std::uint64_t room_id, std::uint8_t role,
                         HttpConnection& conn, EndConnection::Codec codec) {
    // A room already in the map keeps its number. room_closed erases the entry, so a room opened
    // later under the same key starts with its own. The mask keeps the role within the two array
    // slots.
    Room& room = rooms_.try_emplace(key, Room{room_id, {}}).first->second;
    room.listened[role & 1].listeners.push_back(conn.shared_from_this());
    if (codec == EndConnection::Codec::Opus)
        start(room.listened[role & 1], conn);
    else
        conn.wait_for_audio();  // the head waits until the codec is known
}

void ListenerFanout::remove(HttpConnection& conn) {
    // push_page can close a listener, and on_closed then calls this in the middle of fan_out's
    // loop. Erasing there would shift the indexes and make the loop skip someone.
    if (fanning_out_) return;
    const auto it = rooms_.find(conn.room_key);
    if (it == rooms_.end()) return;
    Listened& l = it->second.listened[conn.role & 1];
    std::erase_if(l.listeners, [&](const auto& c) { return c.get() == &conn; });
    if (l.listeners.empty()) reset(l);
}

std::size_t ListenerFanout::count(std::uint64_t key) const {
    const auto it = rooms_.find(key);
    if (it == rooms_.end()) return 0;
    return it->second.listened[0].listeners.size() + it->second.listened[1].listeners.size();
}

// Counts the 200 here because this is where the answer begins, perhaps long after the request. A
// player that joins midway needs the Ogg headers too, so they are sent to it ahead of the shared
// pages.
void ListenerFanout::start(Listened& l, HttpConnection& conn) {
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(serials_++, s_.page_frames);
    owner_.answered(conn, 200);
    conn.begin_stream(l.mux->headers(), l.mux->next_page());
}

// With end_id at 0 the next packet counts as the first of a new stream and brings no gap of
// silence. A timer handler already queued may still run after cancel(); on_pace_timer returns if
// it finds no muxer.
void ListenerFanout::reset(Listened& l) {
    l.mux.reset();
    l.pacer.reset();
    l.end_id = 0;
    if (l.timer) l.timer->cancel();
    l.timer_armed = false;
}

void ListenerFanout::end_all(Listened& l, bool pcm) {
    // The list is moved out first, so that callbacks from closing a connection cannot change what
    // this loop walks.
    auto listeners = std::move(l.listeners);
    l.listeners.clear();
    reset(l);
    for (auto& c : listeners) {
        owner_.released(*c);
        // A waiting listener has had no response head, so it can still be given a status. A
        // streaming one has its 200 already and can just be closed.
        if (c->state() == HttpConnection::State::Waiting && pcm) {
            owner_.answered(*c, 409);
            c->answer(409,
                      "This end sends uncompressed audio (its program has no Opus), which "
                      "the relay cannot stream. Install Opus at that end.\n");
        } else {
            c->close(pcm ? "end sends uncompressed audio" : "stream ended");
        }
    }
}

void ListenerFanout::feed(EndConnection& from, std::uint64_t key, std::uint8_t role,
                          std::span<const std::uint8_t> packet) {
    // A packet with nothing after its header carries no audio and must not decide the codec.
    if (packet.size() <= HDR_AUDIO) return;
    const auto payload = packet.subspan(HDR_AUDIO);
    // Found once per end, so that a listener who comes later is answered at once.
    if (from.codec() == EndConnection::Codec::Unknown)
        from.set_codec(is_pcm_fallback_payload(payload) ? EndConnection::Codec::Pcm
                                                        : EndConnection::Codec::Opus);
    const auto it = rooms_.find(key);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    Listened& l = room.listened[role];
    if (l.listeners.empty()) return;
    if (from.codec() == EndConnection::Codec::Pcm) {
        end_all(l, true);
        return;
    }
    // The pacer works by duration, so a payload whose length in samples comes out as 0 is skipped.
    const int samples = opus_packet_samples(payload);
    if (samples == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!l.mux) l.mux = std::make_unique<OggOpusMuxer>(serials_++, s_.page_frames);
    if (!l.pacer) l.pacer = std::make_unique<ListenPacer>(s_.burst, s_.backlog, kPacerBytes);
    // Waiting listeners start before this packet is muxed, so that they get the page it goes into.
    for (std::size_t i = 0; i < l.listeners.size(); ++i)
        if (l.listeners[i]->state() == HttpConnection::State::Waiting) start(l, *l.listeners[i]);
    ListenPacer::Packet p;
    p.seq = get_be32(packet.data() + HDR_CTRL);
    p.samples = samples;
    // The gap is turned from microseconds into samples at 48 kHz: 2 seconds are 2,000,000 * 48 /
    // 1000 = 96,000 samples. The first end after a reset has no gap to keep.
    if (l.end_id != from.id()) {
        // Another end's numbering starts here; the silence since the last one's audio is kept.
        if (l.end_id != 0)
            p.restart =
                std::chrono::duration_cast<std::chrono::microseconds>(now - l.last_audio).count() *
                48 / 1000;
        l.end_id = from.id();
    }
    // The packet may wait in the pacer after the caller's buffer is gone, so its bytes are copied.
    p.payload.assign(payload.begin(), payload.end());
    l.pacer->push(std::move(p), now);
    l.last_audio = now;
    pace(room, key, role);
}

void ListenerFanout::fan_out(Listened& l, const std::vector<OggOpusMuxer::Page>& pages) {
    if (pages.empty()) return;
    fanning_out_ = true;
    for (const auto& page : pages)
        for (std::size_t i = 0; i < l.listeners.size(); ++i)
            l.listeners[i]->push_page(page);
    fanning_out_ = false;
    // Listeners that closed during the loop were left in place by remove and are swept out here.
    // If none remain, reset destroys the muxer and pacer under the caller.
    std::erase_if(l.listeners, [](const auto& c) { return c->closed(); });
    if (l.listeners.empty()) reset(l);
}

void ListenerFanout::pace(Room& room, std::uint64_t key, std::uint8_t role) {
    Listened& l = room.listened[role];
    if (!l.mux || !l.pacer) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<OggOpusMuxer::Page> pages;
    ListenPacer::Packet p;
    int n = 0;
    // Stops after 16 packets even if more are due; the timer below then carries on in a new
    // handler.
    while (n < kPacketsPerTurn && l.pacer->pop(now, p)) {
        if (p.restart >= 0) l.mux->restart(p.restart);
        l.mux->add_packet(p.seq, p.payload, pages);
        ++n;
    }
    fan_out(l, pages);
    if (!l.mux || !l.pacer) return;  // the last listener went

    // With packets left, the next turn is now if this one was cut short, otherwise when the next
    // packet falls due. With none left, it is 200 ms after the last audio if a page is half full,
    // or else when the quiet timeout runs out.
    auto due = std::chrono::steady_clock::time_point::max();
    if (!l.pacer->empty())
        due = n == kPacketsPerTurn ? now : l.pacer->next_due(now);
    else if (l.mux->pending())
        due = l.last_audio + kQuietFlush;
    else
        due = l.last_audio + s_.quiet_timeout;
    // An earlier timer may stand: it calls pace, which works out the time afresh. A later one is
    // replaced, and expires_at cancels its wait, so that handler gets an error and does nothing.
    if (l.timer_armed && l.timer_at <= due) return;
    if (!l.timer) l.timer = std::make_unique<net::steady_timer>(io_);
    l.timer_armed = true;
    l.timer_at = due;
    l.timer->expires_at(due);
    // The room may be erased before the timer fires, so the handler carries its key and number and
    // looks it up again.
    l.timer->async_wait([this, key, id = room.room_id, role](const boost::system::error_code& ec) {
        if (!ec) on_pace_timer(key, id, role);
    });
}

void ListenerFanout::on_pace_timer(std::uint64_t key, std::uint64_t room_id, std::uint8_t role) {
    const auto it = rooms_.find(key);
    if (it == rooms_.end() || it->second.room_id != room_id) return;
    Room& room = it->second;
    Listened& l = room.listened[role];
    // Cleared first, or pace would take this spent timer for one still to come and set no other.
    l.timer_armed = false;
    if (!l.mux || !l.pacer) return;
    const auto now = std::chrono::steady_clock::now();
    if (l.pacer->empty()) {
        if (now - l.last_audio >= s_.quiet_timeout) {
            // Nothing for this long: the players are told the stream ended, and reconnect.
            std::vector<OggOpusMuxer::Page> pages;
            // The last partial page goes out before the listeners are taken from the list, so they
            // hear all that was sent.
            l.mux->flush(pages);
            fan_out(l, pages);
            auto listeners = std::move(l.listeners);
            l.listeners.clear();
            reset(l);
            for (auto& c : listeners) {
                owner_.released(*c);
                c->end_stream();
            }
            return;
        }
        if (l.mux->pending() && now - l.last_audio >= kQuietFlush) {
            std::vector<OggOpusMuxer::Page> pages;
            l.mux->flush(pages);
            fan_out(l, pages);
            if (!l.mux) return;
        }
    }
    pace(room, key, role);
}

// The pacer is emptied without regard to time, as no more will come from this end. Listeners,
// muxer and end_id stay, so another end in the same role continues the stream after a gap.
void ListenerFanout::end_left(std::uint64_t key, std::uint8_t role) {
    const auto it = rooms_.find(key);
    if (it == rooms_.end()) return;
    Listened& l = it->second.listened[role];
    if (!l.mux || !l.pacer) return;
    std::vector<OggOpusMuxer::Page> pages;
    for (auto& p : l.pacer->take_all()) {
        if (p.restart >= 0) l.mux->restart(p.restart);
        l.mux->add_packet(p.seq, p.payload, pages);
    }
    l.mux->flush(pages);
    fan_out(l, pages);
}

void ListenerFanout::room_closed(std::uint64_t key) {
    const auto it = rooms_.find(key);
    if (it == rooms_.end()) return;
    // Listeners go with the room: nobody can come back to it but a new JOIN.
    std::vector<std::shared_ptr<HttpConnection>> listeners;
    // The listeners are gathered before the erase, which destroys their lists, and told after it,
    // so that a callback no longer finds the room.
    for (auto& l : it->second.listened) {
        finish(l);
        for (auto& c : l.listeners)
            listeners.push_back(c);
    }
    rooms_.erase(it);
    for (auto& c : listeners) {
        owner_.released(*c);
        if (c->state() == HttpConnection::State::Waiting) {
            owner_.answered(*c, 404);
            c->answer(404, "The room has closed.\n");
        } else {
            c->end_stream();
        }
    }
}

void ListenerFanout::finish(Listened& l) {
    std::vector<OggOpusMuxer::Page> pages;
    if (l.mux && l.pacer) {
        for (auto& p : l.pacer->take_all()) {
            if (p.restart >= 0) l.mux->restart(p.restart);
            l.mux->add_packet(p.seq, p.payload, pages);
        }
    }
    // In Ogg Opus the first PRE_SKIP samples are not played. A granule of PRE_SKIP + 960 leaves 20
    // ms to hear; at PRE_SKIP or below there is nothing, and no end page is made.
    if (l.mux && l.mux->granule() > OggOpusMuxer::PRE_SKIP) l.mux->finish(pages);
    fan_out(l, pages);
}

}  // namespace vn
