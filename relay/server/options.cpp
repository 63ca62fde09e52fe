// Command line of the relay program.
#include "relay/server/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "link/protocol.h"
#include "relay/core/room_seats.h"
#include "relay/server/relay_server.h"

namespace vn {

namespace {

std::uint64_t parse_count(std::string_view name, std::string_view text, std::uint64_t min,
                          std::uint64_t max) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
        throw RelayOptionError(std::string(name) + ": expected a whole number from " +
                               std::to_string(min) + " to " + std::to_string(max) + ", got '" +
                               std::string(text) + "'");
    return value;
}

// "30", "30s", "2.5s" or "200ms".
std::chrono::milliseconds parse_duration(std::string_view name, std::string_view text) {
    std::string_view number = text;
    double scale = 1000.0;
    if (number.ends_with("ms")) {
        number.remove_suffix(2);
        scale = 1.0;
    } else if (number.ends_with("s")) {
        number.remove_suffix(1);
    }
    double value = 0;
    const auto* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    const double ms = value * scale;
    if (number.empty() || ec != std::errc() || ptr != end || !(ms >= 1.0) || ms > 86400000.0)
        throw RelayOptionError(std::string(name) +
                               ": expected a time such as 30, 2.5s or 200ms (1 ms to 24 h), got '" +
                               std::string(text) + "'");
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

std::unordered_set<std::uint64_t> read_room_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RelayOptionError("--rooms: cannot read '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        auto rooms = parse_room_list(text.str());
        if (rooms.empty()) throw RelayOptionError("no room codes in it");
        return rooms;
    } catch (const RelayOptionError& e) {
        throw RelayOptionError("--rooms '" + path + "': " + e.what());
    }
}

}  // namespace

std::unordered_set<std::uint64_t> parse_room_list(std::string_view text) {
    std::unordered_set<std::uint64_t> rooms;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() > ROOM_CODE_LEN)
            throw RelayOptionError("line " + std::to_string(line_no) +
                                   ": a room code has at most 6 characters (longer codes meet "
                                   "every room that starts the same)");
        RoomCode room;
        try {
            room = encode_room(line);
        } catch (const RoomCodeError&) {
            throw RelayOptionError("line " + std::to_string(line_no) +
                                   ": room codes are ASCII only");
        }
        rooms.insert(pack_room(room));
    }
    return rooms;
}

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

struct CountOption {
    std::string_view name;
    std::size_t RelayConfig::*field;
    std::uint64_t min, max;
};
constexpr CountOption kCountOptions[] = {
    {"--threads", &RelayConfig::threads, 1, 256},
    {"--max-connections", &RelayConfig::max_connections, 1, kMaxCount},
    {"--max-rooms", &RelayConfig::max_rooms, 1, kMaxCount},
    {"--queue-audio-packets", &RelayConfig::queue_audio_packets, 1, kMaxCount},
    {"--queue-audio-bytes", &RelayConfig::queue_audio_bytes, 1, kMaxCount},
    {"--queue-control-bytes", &RelayConfig::queue_control_bytes, 1, kMaxCount},
    {"--send-buffer", &RelayConfig::send_buffer, 0, 64u << 20},
    {"--max-per-ip", &RelayConfig::max_per_ip, 0, kMaxCount},
    {"--max-rooms-per-ip", &RelayConfig::max_rooms_per_ip, 0, kMaxCount},
    {"--max-listeners-per-ip", &RelayConfig::max_listeners_per_ip, 0, kMaxCount},
    {"--max-guesses", &RelayConfig::guess_burst, 0, kMaxCount},
    {"--max-listeners", &RelayConfig::max_listeners, 1, kMaxCount},
    {"--max-listeners-per-room", &RelayConfig::max_listeners_per_room, 1, kMaxCount},
    {"--page-frames", &RelayConfig::page_frames, 1, 50},
};

struct DurationOption {
    std::string_view name;
    std::chrono::milliseconds RelayConfig::*field;
};
constexpr DurationOption kDurationOptions[] = {
    {"--idle-timeout", &RelayConfig::idle_timeout},
    {"--join-timeout", &RelayConfig::join_timeout},
};

// A port number, or "any" for a free one.
struct PortOption {
    std::string_view name;
    std::uint16_t RelayConfig::*port;
    bool RelayConfig::*any;
};
constexpr PortOption kPortOptions[] = {
    {"--port", &RelayConfig::port, &RelayConfig::any_port},
    {"--tls-port", &RelayConfig::tls_port, &RelayConfig::tls_any_port},
    {"--https-port", &RelayConfig::https_port, &RelayConfig::https_any_port},
    {"--http-port", &RelayConfig::http_port, &RelayConfig::http_any_port},
};

struct TextOption {
    std::string_view name;
    std::string RelayConfig::*field;
    std::string_view missing;  // the error when it is empty
};
constexpr TextOption kTextOptions[] = {
    {"--tls-cert", &RelayConfig::tls_cert, "--tls-cert: missing file"},
    {"--tls-key", &RelayConfig::tls_key, "--tls-key: missing file"},
    {"--bind", &RelayConfig::bind_address, "--bind: missing address"},
};

template <typename Option, std::size_t N>
const Option* find_option(const Option (&table)[N], std::string_view name) {
    const auto it = std::find_if(std::begin(table), std::end(table),
                                 [&](const Option& o) { return o.name == name; });
    return it == std::end(table) ? nullptr : it;
}

}  // namespace

RelayOptions parse_relay_options(std::span<const std::string_view> args) {
    RelayOptions out;
    RelayConfig& c = out.config;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::string_view value;
        bool has_value = false;
        if (name == "-h" || name == "--help") {
            out.help = true;
            continue;
        }
        if (name == "--version") {
            out.version = true;
            continue;
        }
        if (!name.starts_with("--"))
            throw RelayOptionError("unexpected argument '" + std::string(name) + "'");
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> std::string_view {
            if (has_value) return value;
            if (i + 1 >= args.size()) throw RelayOptionError(std::string(name) + ": missing value");
            return args[++i];
        };
        auto flag = [&](bool& field) {
            if (has_value) throw RelayOptionError(std::string(name) + " takes no value");
            field = true;
        };
        if (const auto* o = find_option(kCountOptions, name)) {
            c.*o->field = parse_count(name, take(), o->min, o->max);
        } else if (const auto* o = find_option(kDurationOptions, name)) {
            c.*o->field = parse_duration(name, take());
        } else if (const auto* o = find_option(kPortOptions, name)) {
            const std::string_view v = take();
            c.*o->any = v == "any";
            c.*o->port = c.*o->any ? std::uint16_t{0}
                                   : static_cast<std::uint16_t>(parse_count(name, v, 0, 65535));
        } else if (const auto* o = find_option(kTextOptions, name)) {
            c.*o->field = std::string(take());
            if ((c.*o->field).empty()) throw RelayOptionError(std::string(o->missing));
        } else if (name == "--key-file") {
            out.key_file = std::string(take());
            if (out.key_file.empty()) throw RelayOptionError("--key-file: missing file");
        } else if (name == "--listen-by-code") {
            flag(c.listen_by_code);
        } else if (name == "--proxy-protocol") {
            flag(c.proxy_protocol);
        } else if (name == "--rooms") {
            c.allowed_rooms = read_room_file(std::string(take()));
        } else if (name == "--node") {
            c.node = std::string(take());
            if (!RelayServer::valid_node_name(c.node))
                throw RelayOptionError("--node: expected 1 to 64 letters, digits, '-', '_' or "
                                       "'.', got '" + c.node + "'");
        } else {
            throw RelayOptionError("unknown option '" + std::string(name) + "'");
        }
    }
    if (c.tls_cert.empty() != c.tls_key.empty())
        throw RelayOptionError("--tls-cert and --tls-key go together");
    return out;
}

std::string relay_usage(std::string_view program) {
    const RelayConfig d;
    auto secs = [](std::chrono::milliseconds ms) {
        return std::to_string(ms.count() / 1000) + "s";
    };
    std::string p(program);
    return "Usage: " + p +
           " [options]\n"
           "Pairs the STUDIO and REMOTO ends of each room and forwards their audio, cue and chat.\n"
           "\n"
           "  --port N                 TCP port for ends (default " +
           std::to_string(d.port) +
           "; any = a free port; 0 = off with TLS on, else a free port)\n"
           "  --tls-cert FILE          certificate chain (PEM) for TLS ends and HTTPS listeners\n"
           "  --tls-key FILE           its private key (PEM); SIGHUP reads both files again\n"
           "  --tls-port N             TLS port for ends, with --tls-cert (default " +
           std::to_string(d.tls_port) +
           "; 0 = off; any = a free port)\n"
           "  --https-port N           HTTPS port for listeners, with --tls-cert (default " +
           std::to_string(d.https_port) +
           "; 0 = off; any = a free port)\n"
           "  --key-file FILE          secret key of the listening URLs, created (32 random bytes,\n"
           "                           mode 0600) when missing; without it the URLs last one run\n"
           "  --listen-by-code         also serve /ROOM/stream by room code (older consoles)\n"
           "  --bind ADDR              address to listen on (default " +
           d.bind_address +
           ")\n"
           "  --threads N              event loops the rooms are spread over, each on a thread\n"
           "                           of its own (default: one per core, here " +
           std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
           ")\n"
           "  --max-connections N      connections open at once (default " +
           std::to_string(d.max_connections) +
           ")\n"
           "  --max-rooms N            rooms open at once (default " +
           std::to_string(d.max_rooms) +
           ")\n"
           "  --idle-timeout T         close an end that sends nothing for T (default " +
           secs(d.idle_timeout) +
           ")\n"
           "  --join-timeout T         close a connection that has not joined within T (default " +
           secs(d.join_timeout) +
           ")\n"
           "  --queue-audio-packets N  AUDIO packets queued per receiver before dropping "
           "(default " +
           std::to_string(d.queue_audio_packets) +
           ")\n"
           "  --queue-audio-bytes N    AUDIO bytes queued per receiver before dropping (default " +
           std::to_string(d.queue_audio_bytes) +
           ")\n"
           "  --queue-control-bytes N  CUE/CHAT bytes queued per receiver before closing it "
           "(default " +
           std::to_string(d.queue_control_bytes) +
           ")\n"
           "  --send-buffer N          kernel send buffer per connection in bytes (default " +
           std::to_string(d.send_buffer) +
           "; 0 = system)\n"
           "  --max-per-ip N           connections from one address, relay and HTTP together "
           "(default " +
           std::to_string(d.max_per_ip) +
           "; 0 = no limit)\n"
           "  --max-rooms-per-ip N     rooms opened from one address (default " +
           std::to_string(d.max_rooms_per_ip) +
           "; 0 = no limit)\n"
           "  --max-listeners-per-ip N HTTP listeners from one address (default " +
           std::to_string(d.max_listeners_per_ip) +
           "; 0 = no limit)\n"
           "  --max-guesses N          failed JOINs and unknown listening URLs from one address "
           "before its answers slow down (default " +
           std::to_string(d.guess_burst) +
           "; 0 = no limit)\n"
           "  --rooms FILE             only the room codes listed in FILE (one per line) can be "
           "joined\n"
           "  --http-port N            HTTP port for listeners and /metrics, on the same address "
           "(default " +
           std::to_string(d.http_port) +
           "; 0 = off; any = a free port)\n"
           "  --max-listeners N        HTTP listeners at once (default " +
           std::to_string(d.max_listeners) +
           ")\n"
           "  --max-listeners-per-room N  HTTP listeners of one room (default " +
           std::to_string(d.max_listeners_per_room) +
           ")\n"
           "  --page-frames N          20 ms frames per Ogg page sent to listeners, 1 to 50 "
           "(default " +
           std::to_string(d.page_frames) +
           "; adds up to (N-1) x 20 ms of delay)\n"
           "  --proxy-protocol         every connection starts with a PROXY protocol v2 header\n"
           "                           (HAProxy's send-proxy-v2); limits and logs see the client\n"
           "                           it names; connections without one are closed\n"
           "  --node NAME              name of this relay in its log lines and metrics labels\n"
           "                           (letters, digits, '-', '_', '.')\n"
           "  --version                print the version and exit\n"
           "  -h, --help               show this text\n"
           "\n"
           "Times take a unit: 30, 30s, 2.5s or 200ms. Logs one line per event on stderr.\n"
           "Listeners: http://HOST:HTTP-PORT/TOKEN/stream (the REMOTO end) or "
           "/TOKEN/stream?role=studio, as Ogg Opus, where TOKEN is the room's listen token that "
           "each end receives on joining; metrics at /metrics, health checks at /healthz.\n";
}

}  // namespace vn
