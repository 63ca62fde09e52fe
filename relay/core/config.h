// Settings of the relay server: where it listens and the limits that keep a public
// service bounded whatever its clients do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace vn {

struct RelayConfig {
    std::string bind_address = "0.0.0.0";
    // Plain TCP port for ends. 0 = off when TLS is on; without TLS there must be some port for
    // ends, so 0 then means any free port, as does any_port.
    std::uint16_t port = 7400;
    bool any_port = false;

    // TLS: the certificate chain and key (PEM). Empty = no TLS port and no HTTPS.
    std::string tls_cert, tls_key;
    // Port for ends over TLS (same framing inside); 0 = off unless tls_any_port.
    std::uint16_t tls_port = 7443;
    bool tls_any_port = false;
    // HTTPS for listeners; 0 = off unless https_any_port.
    std::uint16_t https_port = 7444;
    bool https_any_port = false;

    // Secret key of the listen tokens. Empty = a random key for this run only.
    std::string listen_key;
    // Also serve /ROOM/stream by room code, for consoles that predate listen tokens.
    bool listen_by_code = false;

    // Event loops (threads) the rooms are spread over; 0 = one per core of the machine.
    std::size_t threads = 0;

    std::size_t max_connections = 4096;
    std::size_t max_rooms = 2048;

    // An end that sends nothing at all for this long is closed (clients send KEEPALIVE every 8 s).
    std::chrono::milliseconds idle_timeout{30000};
    // A connection that has not joined a room this long after connecting is closed.
    std::chrono::milliseconds join_timeout{10000};

    // Outgoing queue of one connection. About one second of audio: past it, AUDIO for that
    // receiver is dropped while CUE and CHAT still queue.
    std::size_t queue_audio_packets = 50;
    std::size_t queue_audio_bytes = 256 * 1024;
    // AUDIO that has waited this long for its receiver is dropped, oldest first: a receiver
    // that is behind hears what is being said now, with a gap, not a growing delay.
    std::chrono::milliseconds max_audio_age{500};
    // Control packets beyond this mean the receiver has stopped reading: it is closed.
    std::size_t queue_control_bytes = 128 * 1024;

    // Kernel send buffer of each accepted socket; small so that a slow receiver's backlog sits
    // in the queue above, where AUDIO can be dropped, rather than in the kernel. 0 = system
    // default.
    std::size_t send_buffer = 64 * 1024;

    // Connections (relay and HTTP together) from one address; 0 = no limit. A station behind
    // one NAT has a handful of consoles and a few players: 256 is far past that, and far below
    // what one host would need to fill the relay.
    std::size_t max_per_ip = 256;
    // Of those, connections not joined yet (an end before its JOIN is taken, an HTTP connection
    // before its request head is whole); 0 = no limit. A station behind one NAT opens at most
    // about 90 at once: a dozen browsers loading the guest page over six connections each, and
    // its ends reconnecting together.
    std::size_t max_unjoined_per_ip = 96;
    // When max_connections is reached, a new connection takes the place of the oldest one not
    // joined yet, once that one has had this long to join: time for a TLS handshake and a JOIN
    // over a slow mobile uplink.
    std::chrono::milliseconds evict_unjoined_after{2000};
    // TLS handshakes (ends and HTTPS) started for one address: `handshake_burst` at once, then
    // one per `handshake_refill`; past it the connection is closed before its handshake. 0 = no
    // limit. A station's ends and a dozen browsers together stay well inside.
    std::size_t handshake_burst = 128;
    std::chrono::milliseconds handshake_refill{100};
    // Rooms that connections from one address hold open, and HTTP listeners from one address;
    // 0 = no limit.
    std::size_t max_rooms_per_ip = 64;
    std::size_t max_listeners_per_ip = 128;
    // Failed JOINs and unknown listening URLs from one address: a budget of `guess_burst`,
    // earned back at one per `guess_refill`. Past it answers are held back by `guess_delay`;
    // past twice the budget the address is refused for `guess_lockout`.
    std::size_t guess_burst = 20;
    std::chrono::milliseconds guess_refill{3000};
    std::chrono::milliseconds guess_delay{2000};
    std::chrono::milliseconds guess_lockout{60000};
    // Rooms that an address opens and nobody else joins are free up to `scan_free_rooms`
    // distinct ones within `scan_memory`; each one more spends the guessing budget above. A room
    // paired for `scan_paired_enough` no longer counts. 0 = never charged.
    std::size_t scan_free_rooms = 32;
    std::chrono::milliseconds scan_memory{600000};
    std::chrono::milliseconds scan_paired_enough{60000};
    // When non-empty, only these room keys can be joined or listened to.
    std::unordered_set<std::uint64_t> allowed_rooms;

    // A holder of a role counts as alive, and a JOIN for its role is refused, while it has been
    // heard within these bounds: paired ends send AUDIO every 20 ms, ends alone only KEEPALIVE
    // every 8 s.
    std::chrono::milliseconds holder_quiet_paired{3000};
    std::chrono::milliseconds holder_quiet_alone{10000};

    // HTTP listening endpoint: /ROOM/stream as Ogg Opus, and /metrics. 0 = off, unless
    // http_any_port asks for any free port.
    std::uint16_t http_port = 7401;
    bool http_any_port = false;
    std::size_t max_listeners = 1000;
    std::size_t max_listeners_per_room = 500;
    // Frames gathered into one Ogg page (and so one write per listener): fewer writes for a
    // listener's CPU, at the cost of (N - 1) x 20 ms of delay.
    std::size_t page_frames = 7;
    // Pages queued for one listener before it is dropped as too slow (50 = 5 s by default).
    std::size_t listener_queue_pages = 50;
    // A request head must be whole within this time and size.
    std::chrono::milliseconds http_head_timeout{5000};
    // A listener whose end has not sent its first audio by then is answered 503 (Retry-After).
    std::chrono::milliseconds listener_wait_timeout{10000};
    // Listeners of an end that has sent no audio this long are ended; their players reconnect.
    std::chrono::milliseconds listener_quiet_timeout{30000};
    // An end's audio goes to its listeners at real time plus this burst; what would wait longer
    // than listener_backlog is dropped, oldest first.
    std::chrono::milliseconds listener_burst{500};
    std::chrono::milliseconds listener_backlog{1000};

    // Behind a load balancer: every accepted connection, ends and HTTP alike, starts with a
    // PROXY protocol v2 header naming the real client; one without a valid header is closed.
    bool proxy_protocol = false;
    std::chrono::milliseconds proxy_header_timeout{5000};
    // Names this relay among several, in its log lines and as a label of its metrics. Empty =
    // unnamed.
    std::string node;
};

}  // namespace vn
