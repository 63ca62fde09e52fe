// Parsing of the relay's HTTP request heads.
#include "relay/core/http_request.h"

#include "relay/core/listen_token.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vn {

namespace {

HttpRequest error(int status, const char* reason) {
    HttpRequest r;
    r.status = status;
    r.reason = reason;
    return r;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes one path segment or query part; nullopt when an escape is broken or the result
// holds a control byte, or (in a path) a slash that would change what the path means.
std::optional<std::string> percent_decode(std::string_view in, bool query) {
    const bool plus_is_space = query;
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
            if (c == '/' && !query) return std::nullopt;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        out += c;
    }
    return out;
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::uint8_t> role_of(std::string_view query, bool& bad) {
    std::optional<std::uint8_t> role;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = part.find('=');
        // Other parameters (a player's cache buster, a page's referrer) are no business of ours,
        // however they are spelled.
        const auto key = percent_decode(part.substr(0, eq), true);
        if (!key || *key != "role" || role) continue;
        const auto value = percent_decode(
            eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!value) {
            bad = true;
            return std::nullopt;
        }
        std::string v = *value;
        for (auto& ch : v)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (v == "studio")
            role = ROLE_STUDIO;
        else if (v == "remoto")
            role = ROLE_REMOTO;
        else {
            bad = true;
            return std::nullopt;
        }
    }
    return role;
}

}  // namespace

std::size_t find_head_end(std::string_view bytes, std::size_t scanned) {
    // Empty lines before the request line are skipped (a client may send one after a previous
    // request); they do not end the head.
    const std::size_t start = bytes.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return 0;
    // Step back over what may be the first bytes of a blank line cut between two pieces.
    std::size_t i = std::max(start, scanned >= 3 ? scanned - 3 : 0);
    for (; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return 0;
}

HttpRequest parse_request_head(std::string_view head) {
    const auto first = head.find_first_not_of("\r\n");
    if (first == std::string_view::npos) return error(400, "no request line");
    head.remove_prefix(first);
    const auto eol = head.find('\n');
    if (eol == std::string_view::npos) return error(400, "no request line");
    std::string_view line = head.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return error(400, "malformed request line");
    const std::string_view method = line.substr(0, sp1);
    for (char c : method)
        if (!is_token_char(c)) return error(400, "malformed method");
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return error(400, "malformed request line");
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/")) return error(400, "malformed request line");
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return error(505, "HTTP version not supported");
    if (method != "GET" && method != "HEAD") return error(405, "method not allowed");

    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '#') return error(400, "bad character in target");
    }
    // Absolute form (what a proxy sends): the scheme and authority are dropped, the path kept.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) {
            char c = target[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (!same) continue;
        target.remove_prefix(scheme.size());
        const auto slash = target.find_first_of("/?");
        if (slash == std::string_view::npos) {
            target = "/";
        } else if (target[slash] == '?') {
            return error(400, "target is not a path");
        } else {
            target.remove_prefix(slash);
        }
        break;
    }
    if (target.empty() || target[0] != '/') return error(400, "target is not a path");
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    std::vector<std::string> segments;
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        const auto seg = percent_decode(rest.substr(0, slash), false);
        if (!seg) return error(400, "bad percent-encoding in path");
        if (*seg == "." || *seg == "..") return error(400, "dot segment in path");
        // "/metrics/" and "//x" are no paths of ours; refusing them keeps one spelling per route.
        if (seg->empty() && !(segments.empty() && slash == std::string_view::npos))
            return error(400, "empty segment in path");
        segments.push_back(*seg);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }

    bool bad_query = false;
    const auto role = role_of(query, bad_query);
    if (bad_query) return error(400, "bad query");

    HttpRequest r;
    r.head_only = method == "HEAD";
    if (segments.size() == 1 && segments[0] == "metrics") {
        r.route = HttpRequest::Route::Metrics;
        return r;
    }
    if (segments.size() == 1 && segments[0] == "healthz") {
        r.route = HttpRequest::Route::Health;
        return r;
    }
    r.route = HttpRequest::Route::NotFound;
    // The guest's page and link, under the room's listen token so that a balancer routing by
    // token sends them to the room's relay.
    if ((segments.size() == 2 || segments.size() == 3) && looks_like_listen_token(segments[0]) &&
        (segments[1] == "guest" || (segments[1] == "ws" && segments.size() == 2))) {
        r.path_room = segments[0];
        for (char& c : r.path_room)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (segments[1] == "ws") {
            r.route = HttpRequest::Route::GuestSocket;
        } else {
            r.route = HttpRequest::Route::GuestPage;
            r.file = segments.size() == 3 ? segments[2] : "index.html";
        }
        return r;
    }
    if (segments.size() != 2 || segments[1] != "stream") return r;
    r.path_room = segments[0];
    // The console builds the URL from the typed room, so the room goes through the same
    // encoding as its JOIN: trimmed, upper case, first six bytes.
    std::string_view typed = segments[0];
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t'))
        typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t'))
        typed.remove_suffix(1);
    if (typed.empty()) return r;
    try {
        r.room = encode_room(typed);
    } catch (const RoomCodeError&) {
        return r;
    }
    r.route = HttpRequest::Route::Stream;
    r.role = role.value_or(ROLE_REMOTO);
    return r;
}

}  // namespace vn
