// Command line of the relay program. Each option is written once, in kOptions: the parser,
// --help and the test that holds the documents to it all read that table.
#include "relay/server/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "relay/core/room_seats.h"
#include "relay/server/relay_server.h"

namespace vn {

namespace {

// from_chars does the strict part. For an unsigned type it takes digits alone, so "-1", "+5" and "
// 5" fail at their first character, "12k" stops at the k and leaves ptr short of end, and a number
// beyond 64 bits sets ec. The range min to max is inclusive.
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
    // A bare number is in seconds, so "30" and "30s" both become 30000 ms.
    double scale = 1000.0;
    // "200ms" ends with "s" as well, so this test has to come first. The other way round, "200m"
    // would be left as the number and be refused.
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
    // The lower bound is written as a negation because from_chars also reads "nan", for which each
    // comparison is false: !(ms >= 1.0) refuses it, where ms < 1.0 would let it through. "inf"
    // falls to the upper bound.
    if (number.empty() || ec != std::errc() || ptr != end || !(ms >= 1.0) || ms > 86400000.0)
        throw RelayOptionError(std::string(name) +
                               ": expected a time such as 30, 2.5s or 200ms (1 ms to 24 h), got '" +
                               std::string(text) + "'");
    // Fractions of a millisecond round to the nearest: "2.5s" gives 2500 and "1.5ms" gives 2. The
    // bounds above keep the value well inside what llround can return.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

// Reads the whole file, then leaves the rules for its lines to parse_room_list. The errors it
// throws name the path, since a line number alone would not tell which file is meant.
std::unordered_set<std::uint64_t> read_room_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RelayOptionError("--rooms: cannot read '" + path + "'");
    std::ostringstream text;
    // An empty file inserts no characters. That sets failbit on `text` but leaves str() empty, so
    // the case ends at the check for no rooms below.
    text << in.rdbuf();
    try {
        auto rooms = parse_room_list(text.str());
        // Thrown inside the try on purpose: the catch below puts the option and the path in front,
        // as it does for the errors of parse_room_list.
        if (rooms.empty()) throw RelayOptionError("no room codes in it");
        return rooms;
    } catch (const RelayOptionError& e) {
        throw RelayOptionError("--rooms '" + path + "': " + e.what());
    }
}

}  // namespace

// Works through the text by shortening the view from the front, one line a turn. The result is a
// set of packed keys, so a code listed twice counts once, and a text with nothing but blanks and
// comments gives an empty set without an error.
std::unordered_set<std::uint64_t> parse_room_list(std::string_view text) {
    std::unordered_set<std::uint64_t> rooms;
    std::size_t line_no = 0;
    while (!text.empty()) {
        // Counted before blank lines and comments are skipped, so the number in an error is the
        // one an editor shows.
        ++line_no;
        const auto nl = text.find('\n');
        // On a last line without a newline nl is npos, and substr(0, npos) takes all that is left.
        // A text that does end in a newline leaves nothing behind it, so no extra empty line is
        // seen.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // The '\r' belongs to files with CRLF line ends; the file is opened in binary mode, so it
        // arrives here.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        // Tested after trimming, so an indented "  # studio 2" is a comment too.
        if (line.empty() || line.front() == '#') continue;
        // Has to be refused here rather than cut short, or two long codes with the same start
        // would silently become one room. The message writes the limit as a literal 6, so a change
        // of ROOM_CODE_LEN must be made there as well.
        if (line.size() > ROOM_CODE_LEN)
            throw RelayOptionError("line " + std::to_string(line_no) +
                                   ": a room code has at most 6 characters (longer codes meet "
                                   "every room that starts the same)");
        RoomCode room;
        try {
            room = encode_room(line);
        } catch (const RoomCodeError&) {
            // Turned into RelayOptionError so that callers have one type to catch and the message
            // carries the line.
            throw RelayOptionError("line " + std::to_string(line_no) +
                                   ": room codes are ASCII only");
        }
        rooms.insert(pack_room(room));
    }
    return rooms;
}

namespace {

// 4294967295. A count within it fits std::size_t even where that has 32 bits, so storing
// parse_count's 64-bit result in a field loses nothing.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// How an option's value is read, and where it goes.
enum class Kind { count, time, port, text, flag, key_file, rooms, node, help, version };

// One row of the option table: what --help, the parser and the documents' check all read.
struct Option {
    std::string_view name;
    std::string_view argument;  // shown after the name; empty for a switch
    // Decides which of the member pointers below may be used. The others stay null, and reading
    // through one of them would be undefined behaviour, so a row's kind and its pointer have to be
    // set together.
    Kind kind = Kind::flag;
    std::string_view meaning;
    // After the default in --help, inside its parentheses ("0 = no limit").
    std::string_view notes;
    // Shown instead of the default value, for a field whose default means something else.
    std::string_view default_text;
    // A pointer to member rather than to a variable: the same row writes into the config being
    // parsed and reads the default out of a fresh RelayConfig.
    std::size_t RelayConfig::*count = nullptr;
    // Inclusive bounds, read for Kind::count alone; a port's range stands in the parser.
    std::uint64_t min = 0, max = 0;
    std::chrono::milliseconds RelayConfig::*time = nullptr;
    std::uint16_t RelayConfig::*port = nullptr;
    bool RelayConfig::*flag = nullptr;  // a switch, or a port's "any"
    std::string RelayConfig::*text = nullptr;
    std::string_view missing;  // what an empty value lacks
};

// Fills what all rows share. Rows made with it directly (--key-file, --rooms, --node, --version,
// --help) have no member pointer, and the parser's switch names their target itself.
constexpr Option option(std::string_view name, std::string_view argument, Kind kind,
                        std::string_view meaning, std::string_view notes = {}) {
    Option o;
    o.name = name;
    o.argument = argument;
    o.kind = kind;
    o.meaning = meaning;
    o.notes = notes;
    return o;
}

// A row that gives 0 a special meaning needs min 0 as well as the note: "0 = no limit" with min 1
// would promise a value that parse_count refuses.
constexpr Option count(std::string_view name, std::size_t RelayConfig::*field, std::uint64_t min,
                       std::uint64_t max, std::string_view meaning, std::string_view notes = {}) {
    Option o = option(name, "N", Kind::count, meaning, notes);
    o.count = field;
    o.min = min;
    o.max = max;
    return o;
}

// "30", "30s", "2.5s" or "200ms".
constexpr Option time(std::string_view name, std::chrono::milliseconds RelayConfig::*field,
                      std::string_view meaning) {
    Option o = option(name, "T", Kind::time, meaning);
    o.time = field;
    return o;
}

// A port number, or "any" for a free one.
constexpr Option port(std::string_view name, std::uint16_t RelayConfig::*field,
                      bool RelayConfig::*any, std::string_view meaning, std::string_view notes) {
    Option o = option(name, "N", Kind::port, meaning, notes);
    o.port = field;
    o.flag = any;
    return o;
}

// A value that must not be empty: `missing` names what an empty one lacks.
constexpr Option text(std::string_view name, std::string_view argument,
                      std::string RelayConfig::*field, std::string_view missing,
                      std::string_view meaning) {
    Option o = option(name, argument, Kind::text, meaning);
    o.text = field;
    o.missing = missing;
    return o;
}

// The empty argument is what marks a switch to the readers of the table: --help prints nothing
// after the name, and relay_option_table gives "off" as its default.
constexpr Option flag(std::string_view name, bool RelayConfig::*field, std::string_view meaning) {
    Option o = option(name, "", Kind::flag, meaning);
    o.flag = field;
    return o;
}

// Takes the row by value and hands back the changed copy, so it can wrap another builder inside
// the constexpr table.
constexpr Option with_default_text(Option o, std::string_view text) {
    o.default_text = text;
    return o;
}

using C = RelayConfig;
// The order here is the order of --help and of relay_option_table. A new option of an existing
// count, time, port, text or flag kind needs just a row; a new kind also needs a case in
// default_value and in parse_relay_options. Names must be unique, because find_option stops at the
// first match.
constexpr Option kOptions[] = {
    port("--port", &C::port, &C::any_port, "TCP port for ends",
         "any = a free port; 0 = off with TLS on, else a free port"),
    text("--tls-cert", "FILE", &C::tls_cert, "file",
         "certificate chain (PEM) for TLS ends and HTTPS listeners"),
    text("--tls-key", "FILE", &C::tls_key, "file",
         "its private key (PEM); SIGHUP reads both files again"),
    port("--tls-port", &C::tls_port, &C::tls_any_port, "TLS port for ends, with --tls-cert",
         "0 = off; any = a free port"),
    port("--https-port", &C::https_port, &C::https_any_port,
         "HTTPS port for listeners, with --tls-cert", "0 = off; any = a free port"),
    option("--key-file", "FILE", Kind::key_file,
           "secret key of the listening URLs, created (32 random bytes, mode 0600) when "
           "missing; without it the URLs last one run"),
    flag("--listen-by-code", &C::listen_by_code,
         "also serve /ROOM/stream by room code (older consoles)"),
    text("--bind", "ADDR", &C::bind_address, "address", "address to listen on"),
    with_default_text(count("--threads", &C::threads, 1, 256,
                            "event loops the rooms are spread over, each on a thread of its own"),
                      "one per core"),
    count("--max-connections", &C::max_connections, 1, kMaxCount, "connections open at once"),
    count("--max-rooms", &C::max_rooms, 1, kMaxCount, "rooms open at once"),
    time("--idle-timeout", &C::idle_timeout, "close an end that sends nothing for T"),
    time("--join-timeout", &C::join_timeout, "close a connection that has not joined within T"),
    count("--queue-audio-packets", &C::queue_audio_packets, 1, kMaxCount,
          "AUDIO packets queued per receiver before dropping"),
    count("--queue-audio-bytes", &C::queue_audio_bytes, 1, kMaxCount,
          "AUDIO bytes queued per receiver before dropping"),
    time("--max-audio-age", &C::max_audio_age,
         "drop AUDIO that has waited T for a slow receiver, oldest first"),
    count("--queue-control-bytes", &C::queue_control_bytes, 1, kMaxCount,
          "CUE/CHAT bytes queued per receiver before closing it"),
    count("--send-buffer", &C::send_buffer, 0, 64u << 20,
          "kernel send buffer per connection in bytes", "0 = system"),
    count("--max-per-ip", &C::max_per_ip, 0, kMaxCount,
          "connections from one address, relay and HTTP together", "0 = no limit"),
    count("--max-rooms-per-ip", &C::max_rooms_per_ip, 0, kMaxCount,
          "rooms opened from one address", "0 = no limit"),
    count("--max-listeners-per-ip", &C::max_listeners_per_ip, 0, kMaxCount,
          "HTTP listeners from one address", "0 = no limit"),
    count("--max-guesses", &C::guess_burst, 0, kMaxCount,
          "failed JOINs and unknown listening URLs from one address before its answers slow "
          "down",
          "0 = no limit"),
    count("--max-unjoined-per-ip", &C::max_unjoined_per_ip, 0, kMaxCount,
          "of those, connections not joined yet (an end before its JOIN, HTTP before its "
          "request head)",
          "0 = no limit"),
    time("--evict-unjoined-after", &C::evict_unjoined_after,
         "when the relay is full, a new connection takes the place of the oldest one not joined "
         "after T"),
    count("--max-handshakes-per-ip", &C::handshake_burst, 0, kMaxCount,
          "TLS handshakes one address may start at once, earned back at one per "
          "--handshake-refill",
          "0 = no limit"),
    time("--handshake-refill", &C::handshake_refill,
         "time to earn back one TLS handshake of an address"),
    count("--scan-free-rooms", &C::scan_free_rooms, 0, kMaxCount,
          "rooms one address may open that nobody else joins before each one more spends its "
          "guesses",
          "0 = never charged"),
    option("--rooms", "FILE", Kind::rooms,
           "only the room codes listed in FILE (one per line) can be joined"),
    port("--http-port", &C::http_port, &C::http_any_port,
         "HTTP port for listeners and /metrics, on the same address",
         "0 = off; any = a free port"),
    count("--max-listeners", &C::max_listeners, 1, kMaxCount, "HTTP listeners at once"),
    count("--max-listeners-per-room", &C::max_listeners_per_room, 1, kMaxCount,
          "HTTP listeners of one room"),
    count("--page-frames", &C::page_frames, 1, 50,
          "20 ms frames per Ogg page sent to listeners, 1 to 50",
          "adds up to (N-1) x 20 ms of delay"),
    flag("--proxy-protocol", &C::proxy_protocol,
         "every connection starts with a PROXY protocol v2 header (HAProxy's send-proxy-v2); "
         "limits and logs see the client it names; connections without one are closed"),
    option("--node", "NAME", Kind::node,
           "name of this relay in its log lines and metrics labels (letters, digits, '-', '_', "
           "'.')"),
    option("--version", "", Kind::version, "print the version and exit"),
    option("--help", "", Kind::help, "show this text"),
};

// Matches the whole name, so abbreviations such as "--thr" are unknown options. The pointer leads
// into the constant table and stays valid for the whole run; null means no such option.
const Option* find_option(std::string_view name) {
    const auto it = std::find_if(std::begin(kOptions), std::end(kOptions),
                                 [&](const Option& o) { return o.name == name; });
    return it == std::end(kOptions) ? nullptr : it;
}

// Whole seconds as "30s", anything finer in milliseconds.
std::string time_text(std::chrono::milliseconds t) {
    // 30000 gives "30s", 2500 gives "2500ms" and 200 gives "200ms", forms that parse_duration
    // reads back to the same time.
    return t.count() % 1000 == 0 ? std::to_string(t.count() / 1000) + "s"
                                 : std::to_string(t.count()) + "ms";
}

// The default as a value that --help shows; empty when the option has none to show.
std::string default_value(const Option& o, const RelayConfig& d) {
    // Comes before the switch, so a row with its own wording hides the number in the field:
    // --threads shows "one per core".
    if (!o.default_text.empty()) return std::string(o.default_text);
    switch (o.kind) {
    case Kind::count: return std::to_string(d.*o.count);
    case Kind::time: return time_text(d.*o.time);
    case Kind::port: return std::to_string(d.*o.port);
    case Kind::text: return d.*o.text;
    // These have no value worth printing in --help. The empty string makes relay_usage leave the
    // "default" part out and relay_option_table put "off" or "none" in its place.
    case Kind::flag:
    case Kind::key_file:
    case Kind::rooms:
    case Kind::node:
    case Kind::help:
    case Kind::version: return {};
    }
    return {};
}

// `text` in lines of at most `width` columns (a longer word stands alone), each after `indent`
// spaces; the first line goes on from `column`, where `out` already stands. "0 = off" stays on
// one line.
void append_wrapped(std::string& out, std::string_view text, std::size_t column,
                    std::size_t indent, std::size_t width = 80) {
    // Two passes: first the text is cut into pieces that must not be broken, then the pieces are
    // laid out. A piece may hold spaces, as "0 = off" does.
    std::vector<std::string> words;
    bool glue = false;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        // For "0 = off" the "=" is added to "0", then glue adds "off" to that, giving the single
        // piece "0 = off". The check for an empty list keeps a leading "=" from reaching for a
        // piece before it.
        if (glue || (word == "=" && !words.empty()))
            words.back() += " " + std::string(word);
        else
            words.emplace_back(word);
        glue = word == "=";
    }
    // The first piece is put down right where the caller stopped, with no space and no wrap, even
    // if it runs past the width.
    bool first = true;
    for (const std::string& word : words) {
        // The 1 is the space before the word. At column 74 a word of 5 ends at 80 and stays; one
        // of 6 would end at 81 and goes to the next line.
        if (!first && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    out += '\n';
}

}  // namespace

// Starts from the defaults of RelayConfig and lets each argument overwrite its field, so the last
// of several equal options wins. The first mistake throws, and the caller then gets no half-filled
// options.
RelayOptions parse_relay_options(std::span<const std::string_view> args) {
    RelayOptions out;
    RelayConfig& c = out.config;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The one short form. It is replaced before the check for "--", which would refuse it.
        std::string_view name = args[i] == "-h" ? std::string_view("--help") : args[i];
        std::string_view value;
        bool has_value = false;
        if (!name.starts_with("--"))
            throw RelayOptionError("unexpected argument '" + std::string(name) + "'");
        // Splits at the first '=' alone, so "--key-file=a=b" names the file "a=b".
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        const Option* o = find_option(name);
        if (!o) throw RelayOptionError("unknown option '" + std::string(name) + "'");
        // Gives the option's value from either form. In the second form it moves i past the value,
        // so a case must call it exactly once. "--bind=" counts as having a value, an empty one,
        // which the text case then reports.
        auto take = [&]() -> std::string_view {
            if (has_value) return value;
            if (i + 1 >= args.size()) throw RelayOptionError(std::string(name) + ": missing value");
            return args[++i];
        };
        // For switches: "--help=1" is an error, not a way to set or clear the field.
        auto set = [&](bool& field) {
            if (has_value) throw RelayOptionError(std::string(name) + " takes no value");
            field = true;
        };
        switch (o->kind) {
        // The arrow binds tighter than .*, so this is c.*(o->count): the row picks the field, c
        // supplies the object.
        case Kind::count: c.*o->count = parse_count(name, take(), o->min, o->max); break;
        case Kind::time: c.*o->time = parse_duration(name, take()); break;
        case Kind::port: {
            const std::string_view v = take();
            // Both fields are written each time, so "--port any --port 7400" ends with the flag
            // cleared. The flag keeps "any" apart from a typed 0, since both leave 0 in the port.
            c.*o->flag = v == "any";
            c.*o->port = c.*o->flag ? std::uint16_t{0}
                                    : static_cast<std::uint16_t>(parse_count(name, v, 0, 65535));
            break;
        }
        case Kind::text:
            c.*o->text = std::string(take());
            // Reads for example "--bind: missing address", the last word coming from the row.
            if ((c.*o->text).empty())
                throw RelayOptionError(std::string(name) + ": missing " + std::string(o->missing));
            break;
        case Kind::flag: set(c.*o->flag); break;
        case Kind::key_file:
            out.key_file = std::string(take());
            if (out.key_file.empty()) throw RelayOptionError("--key-file: missing file");
            break;
        // The file is read during parsing, so a bad one is reported like any other bad value. A
        // second --rooms replaces the first list; the two are not merged.
        case Kind::rooms: c.allowed_rooms = read_room_file(std::string(take())); break;
        case Kind::node:
            c.node = std::string(take());
            if (!RelayServer::valid_node_name(c.node))
                throw RelayOptionError("--node: expected 1 to 64 letters, digits, '-', '_' or "
                                       "'.', got '" + c.node + "'");
            break;
        // Just sets the flag; parsing goes on, so a mistake later on the command line still
        // throws. Acting on help and version is left to the caller.
        case Kind::help: set(out.help); break;
        case Kind::version: set(out.version); break;
        }
    }
    // Waits until all arguments are read, because the two may come in either order. The comparison
    // is true when exactly one of them is set.
    if (c.tls_cert.empty() != c.tls_key.empty())
        throw RelayOptionError("--tls-cert and --tls-key go together");
    return out;
}

// Builds each entry from its table row and a default-made RelayConfig, so a changed default or row
// shows up here without an edit to the text.
std::string relay_usage(std::string_view program) {
    // Meanings start in this column; a longer name and argument push theirs two spaces on.
    constexpr std::size_t kMeaningColumn = 27;
    const RelayConfig d;
    std::string out = "Usage: " + std::string(program) + " [options]\n";
    append_wrapped(out,
                   "Pairs the STUDIO and REMOTO ends of each room and forwards their audio, cue "
                   "and chat.",
                   0, 0);
    out += '\n';
    for (const Option& o : kOptions) {
        std::string head = "  ";
        if (o.kind == Kind::help) head += "-h, ";
        head += o.name;
        if (!o.argument.empty()) head += " " + std::string(o.argument);
        // "  --port N" has 10 characters and gets 17 spaces, reaching column 27. "
        // --max-listeners-per-room N" has 28 and gets two, so its meaning starts at column 30.
        head.append(head.size() < kMeaningColumn ? kMeaningColumn - head.size() : 2, ' ');
        std::string meaning(o.meaning);
        std::string dflt = default_value(o, d);
        // How many loops "one per core" is depends on the machine it runs on.
        if (o.count == &RelayConfig::threads)
            dflt += ", here " + std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        std::string notes(o.notes);
        // Default and notes share one pair of parentheses, as in "(default 5; 0 = no limit)".
        // Either may be missing, and with neither the parentheses go too.
        if (!dflt.empty()) notes = "default " + dflt + (notes.empty() ? "" : "; ") + notes;
        if (!notes.empty()) meaning += " (" + notes + ")";
        out += head;
        // The first line goes on from the real length of head, which a long name pushes past the
        // column; the lines after it return to the column.
        append_wrapped(out, meaning, head.size(), kMeaningColumn);
    }
    out += '\n';
    append_wrapped(out,
                   "Times take a unit: 30, 30s, 2.5s or 200ms. A value may also follow its "
                   "option after '=' (--port=7400). Logs one line per event on stderr.",
                   0, 0);
    append_wrapped(out,
                   "Listeners: http://HOST:HTTP-PORT/TOKEN/stream (the REMOTO end) or "
                   "/TOKEN/stream?role=studio, as Ogg Opus, where TOKEN is the room's listen token "
                   "that each end receives on joining; metrics at /metrics, health checks at "
                   "/healthz.",
                   0, 0);
    return out;
}

std::vector<RelayOptionInfo> relay_option_table() {
    const RelayConfig d;
    std::vector<RelayOptionInfo> table;
    for (const Option& o : kOptions) {
        std::string dflt = default_value(o, d);
        // Reached by switches, by options without a shown default such as --rooms, and by text
        // fields whose default is empty. A switch is told by its empty argument.
        if (dflt.empty() && o.kind != Kind::help && o.kind != Kind::version)
            dflt = o.argument.empty() ? "off" : "none";
        // The views point at string literals in the table, so they outlive the returned vector.
        // The "here N" that --help adds for --threads is left out, which keeps this result the
        // same on every machine.
        table.push_back({o.name, o.argument, std::move(dflt)});
    }
    return table;
}

}  // namespace vn
