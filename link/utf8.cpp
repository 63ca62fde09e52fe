// UTF-8 decoding with replacement, trimming and cutting, written against the
// Unicode well-formed byte sequence table so broken chat text never slips through.
#include "link/utf8.h"

namespace vn {

namespace {

// Allowed range of the second byte for each lead byte; later bytes are always 80..BF.
// Narrowed ranges exclude overlongs (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
struct LeadInfo {
    // 0 marks a byte that cannot begin a multi-byte sequence.
    std::size_t len;
    std::uint8_t lo, hi;
};

// C0 and C1 could only begin overlong forms, so they end at length 0 with the stray continuation
// bytes 80..BF and with F5..FF. ASCII would end there too, which is why utf8_next handles it
// before calling.
LeadInfo lead_info(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Has to come before the E1..EF test, which also covers ED and would let surrogates through:
    // ED A0 80 would decode to U+D800.
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Does not check cp, so the caller must pass a scalar value. utf8_sanitize passes U+FFFD, which
// takes the three-byte branch and comes out as EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Utf8Step utf8_next(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {0, 0, false};
    const std::uint8_t b0 = bytes[0];
    if (b0 < 0x80) return {b0, 1, true};
    const LeadInfo info = lead_info(b0);
    if (info.len == 0) return {UTF8_REPLACEMENT, 1, false};

    // Drops the length bits of the lead byte; each later byte then adds six bits. E2 82 AC goes
    // 0x2, 0x82, 0x20AC, the euro sign.
    char32_t cp = b0 & (info.len == 2 ? 0x1F : info.len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < info.len; ++i) {
        // The input ended inside a sequence: the i bytes that fitted so far form one broken part,
        // so a final E2 82 is consumed as 2 bytes.
        if (i >= bytes.size()) return {UTF8_REPLACEMENT, i, false};
        const std::uint8_t b = bytes[i];
        // Only the second byte's range depends on the lead. E0 80 fails with i = 1, so E0 is one
        // broken part and 80 becomes another on the next call.
        const std::uint8_t lo = i == 1 ? info.lo : 0x80;
        const std::uint8_t hi = i == 1 ? info.hi : 0xBF;
        // The byte that breaks the sequence is not part of the subpart: it starts the next step.
        if (b < lo || b > hi) return {UTF8_REPLACEMENT, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, info.len, true};
}

Utf8Step utf8_next(std::string_view text) {
    return utf8_next(as_bytes(text));
}

std::string utf8_sanitize(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a first guess: a broken byte takes one byte in and puts three out, so the string may
    // still grow.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = utf8_next(bytes);
        if (step.valid) {
            out.append(reinterpret_cast<const char*>(bytes.data()), step.len);
        } else {
            append_utf8(out, UTF8_REPLACEMENT);
        }
        bytes = bytes.subspan(step.len);
    }
    return out;
}

std::string utf8_sanitize(std::string_view text) {
    return utf8_sanitize(as_bytes(text));
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, lies just outside this range, so trim_ws keeps it.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Step step = utf8_next(s.substr(begin));
        // A broken part counts as text: trimming stops at it and leaves its bytes as they are.
        if (!step.valid || !is_unicode_space(step.cp)) break;
        begin += step.len;
    }
    // Walk forwards so the end is always on a step boundary; the last non-space step ends it.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        const Utf8Step step = utf8_next(s.substr(pos));
        pos += step.len;
        // Inner spaces move only pos, and end catches up at the next non-space step: "a b  " ends
        // at 3. Input that is all spaces leaves end equal to begin, which gives an empty string.
        if (!step.valid || !is_unicode_space(step.cp)) end = pos;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string utf8_truncate_chars(std::string_view valid_utf8, std::size_t max_code_points) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_code_points && pos < valid_utf8.size(); ++n) {
        // The rest is not empty here, so each step moves at least one byte and the loop ends.
        pos += utf8_next(valid_utf8.substr(pos)).len;
    }
    return std::string(valid_utf8.substr(0, pos));
}

std::string utf8_truncate_bytes(std::string_view valid_utf8, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < valid_utf8.size()) {
        const std::size_t len = utf8_next(valid_utf8.substr(pos)).len;
        // With "a€" and a limit of 3, the euro sign would end at byte 4, so only "a" is kept.
        if (pos + len > max_bytes) break;
        pos += len;
    }
    return std::string(valid_utf8.substr(0, pos));
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n)
        pos += utf8_next(text.substr(pos)).len;
    return n;
}

}  // namespace vn
