// UTF-8 text helpers for chat and room codes: decoding with U+FFFD for broken
// input, Unicode white-space trimming, and cutting by code points or bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vn {

inline constexpr char32_t UTF8_REPLACEMENT = 0xFFFD;

// One step of decoding: a scalar value, or an ill-formed part that stands for one U+FFFD.
struct Utf8Step {
    char32_t cp = 0;
    std::size_t len = 0;  // bytes consumed, at least 1 unless the input was empty
    bool valid = false;
};

// Decodes the code point at the front of bytes. An ill-formed sequence consumes its
// maximal subpart (Unicode's recommended practice), so each one becomes one U+FFFD.
Utf8Step utf8_next(std::span<const std::uint8_t> bytes);
Utf8Step utf8_next(std::string_view text);

// Valid UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_sanitize(std::span<const std::uint8_t> bytes);
std::string utf8_sanitize(std::string_view text);

// White space as Unicode's White_Space-like set that common str.strip() uses,
// including the ASCII separators 0x1C-0x1F.
bool is_unicode_space(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string trim_ws(std::string_view s);

// The first max_code_points code points (an ill-formed part counts as one).
std::string utf8_truncate_chars(std::string_view valid_utf8, std::size_t max_code_points);

// The longest prefix of at most max_bytes bytes that ends on a code point boundary.
std::string utf8_truncate_bytes(std::string_view valid_utf8, std::size_t max_bytes);

// Number of code points (an ill-formed part counts as one).
std::size_t utf8_length(std::string_view text);

}  // namespace vn
