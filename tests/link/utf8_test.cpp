// Tests of the UTF-8 helpers: replacement of ill-formed input (one U+FFFD per
// maximal subpart), white-space trimming and cutting on code point boundaries.
#include "link/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn {
namespace {

// Feeds fixed byte sequences and generated encodings to the UTF-8 functions and compares the
// results with exact expected strings. Inputs are spelled as raw bytes or built by a small local
// encoder, so the expected values never come from the code under test. Small tables drive most
// tests, and a failing row reports its name, code point or byte limit. One test walks the whole
// code point range, which ties the sanitizer to the single-step decoder. The tests share only a
// constant replacement string, so they can run in any order.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// A std::string rather than a bare literal, so that R + R and R + "A" concatenate in the tables.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Picks the shortest form by range and spreads the bits six at a time over the continuation bytes:
// U+20AC gives E2 82 AC. It does not reject surrogates, which the exhaustive test relies on to
// produce ill-formed input. The caller must keep cp at or below 0x10FFFF.
std::string encode(char32_t cp) {
    if (cp < 0x80) return bytes({static_cast<int>(cp)});
    if (cp < 0x800) return bytes({0xC0 | int(cp >> 6), 0x80 | int(cp & 0x3F)});
    if (cp < 0x10000)
        return bytes({0xE0 | int(cp >> 12), 0x80 | int((cp >> 6) & 0x3F), 0x80 | int(cp & 0x3F)});
    return bytes({0xF0 | int(cp >> 18), 0x80 | int((cp >> 12) & 0x3F), 0x80 | int((cp >> 6) & 0x3F),
                  0x80 | int(cp & 0x3F)});
}

TEST(Utf8Sanitize, ReplacesEachMaximalSubpart) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A cut-off sequence that could still have become valid counts once, so E2 82 gives one R. In
    // E0 80 80 the second byte can never follow E0, so each byte counts by itself and gives three.
    // The standard's example splits as 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64. The NUL
    // row needs bytes(), as a string built from a plain literal would end at the NUL.
    const Case cases[] = {
        {"ascii with NUL", bytes({'a', 0, 'b'}), bytes({'a', 0, 'b'})},
        {"valid 2/3/4 bytes", "\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\x99",
         "\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\x99"},
        {"largest scalar value", bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {"last before surrogates", bytes({0xED, 0x9F, 0xBF}), bytes({0xED, 0x9F, 0xBF})},
        {"overlong C0 80", bytes({0xC0, 0x80}), R + R},
        {"overlong C1 BF", bytes({0xC1, 0xBF}), R + R},
        {"overlong E0 80 80", bytes({0xE0, 0x80, 0x80}), R + R + R},
        {"overlong E0 9F BF", bytes({0xE0, 0x9F, 0xBF}), R + R + R},
        {"overlong F0 80 80 80", bytes({0xF0, 0x80, 0x80, 0x80}), R + R + R + R},
        {"overlong F0 8F BF BF", bytes({0xF0, 0x8F, 0xBF, 0xBF}), R + R + R + R},
        {"surrogate ED A0 80", bytes({0xED, 0xA0, 0x80}), R + R + R},
        {"surrogate ED BF BF", bytes({0xED, 0xBF, 0xBF}), R + R + R},
        {"above U+10FFFF F4 90 80 80", bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},
        {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80}), R + R + R + R},
        {"leads F5..FF alone", bytes({0xF5, 0xF8, 0xFC, 0xFE, 0xFF}), R + R + R + R + R},
        {"truncated E2 82 at end", bytes({'x', 0xE2, 0x82}), "x" + R},
        {"truncated E2 82 then ASCII", bytes({0xE2, 0x82, 'A'}), R + "A"},
        {"truncated 4-byte at end", bytes({0xF0, 0x9F, 0x8E}), R},
        {"truncated lead then valid lead", bytes({0xE2, 0xC3, 0xA8}), R + "\xC3\xA8"},
        {"lone continuation", bytes({0x80}), R},
        {"continuations", bytes({0x80, 0xBF, 'z'}), R + R + "z"},
        {"extra continuation after valid", bytes({0xC3, 0xA8, 0x80}), "\xC3\xA8" + R},
        // The worked example of the Unicode standard for maximal subparts.
        {"standard example",
         bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_sanitize(c.in), c.out) << c.name;
        // The same input goes through the byte-span overload too, which must agree with the string
        // one.
        const std::vector<std::uint8_t> raw(c.in.begin(), c.in.end());
        EXPECT_EQ(utf8_sanitize(std::span<const std::uint8_t>(raw)), c.out) << c.name;
    }
}

TEST(Utf8Sanitize, EveryScalarValueSurvivesAndEverySurrogateIsReplaced) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string enc = encode(cp);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // A surrogate encodes as ED, then A0 to BF, then a continuation byte. ED accepts only 80
        // to 9F next, so none of the three bytes joins another and each is replaced.
        const std::string expected = surrogate ? R + R + R : enc;
        const std::string got = utf8_sanitize(enc);
        // Leaves at the first mismatch, so a broken range yields one message instead of one per
        // code point.
        if (got != expected) {
            ADD_FAILURE() << "code point U+" << std::hex << static_cast<unsigned>(cp);
            return;
        }
        if (!surrogate) {
            // The input holds exactly one code point, so the step must consume all of it.
            const Utf8Step step = utf8_next(enc);
            ASSERT_TRUE(step.valid);
            ASSERT_EQ(step.cp, cp);
            ASSERT_EQ(step.len, enc.size());
        }
    }
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // U+001C to U+001F are expected to be trimmed although Unicode's White_Space property leaves
    // them out. U+2000, U+2005 and U+200A sample the two ends and the middle of one range.
    const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                                          0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t cp : spaces) {
        const std::string sp = encode(cp);
        // The space between the letters must survive while the doubled one in front goes entirely.
        EXPECT_EQ(trim_ws(sp + sp + "a" + sp + "b" + sp), "a" + sp + "b")
            << "U+" << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(trim_ws(sp), "") << "U+" << std::hex << static_cast<unsigned>(cp);
    }
    // Neighbours of the white-space ranges, and look-alikes that are not white space.
    const std::vector<char32_t> not_spaces = {
        0x00,   0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,   0xA1,  0x180E,
        0x1FFF, 0x200B, 0x2027, 0x202A, 0x2030, 0x205E, 0x2060, 0x3001, 0xFEFF};
    for (char32_t cp : not_spaces) {
        // The code point under test shields the plain spaces around x: only the outer pair added
        // below may go.
        const std::string s = encode(cp) + " x " + encode(cp);
        EXPECT_EQ(trim_ws(" " + s + " "), s) << "U+" << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Utf8Trim, IllFormedBytesAreNotWhiteSpace) {
    // The final space goes, then trimming must stop at the unfinished E2 80 and leave both bytes
    // unchanged.
    EXPECT_EQ(trim_ws(bytes({' ', 0xE2, 0x80, ' '})), bytes({0xE2, 0x80}));
    // E2 80 A8 is U+2028; the same bytes cut short must not be trimmed as if whole.
    EXPECT_EQ(trim_ws(bytes({'a', 0xE2, 0x80})), bytes({'a', 0xE2, 0x80}));
    EXPECT_EQ(trim_ws(""), "");
}

TEST(Utf8Cut, ByCodePoints) {
    const std::string mixed = "a\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\x99z";  // a è € 🎙 z
    EXPECT_EQ(utf8_length(mixed), 5u);
    EXPECT_EQ(utf8_truncate_chars(mixed, 0), "");
    EXPECT_EQ(utf8_truncate_chars(mixed, 2), "a\xC3\xA8");
    EXPECT_EQ(utf8_truncate_chars(mixed, 4), "a\xC3\xA8\xE2\x82\xAC\xF0\x9F\x8E\x99");
    EXPECT_EQ(utf8_truncate_chars(mixed, 5), mixed);
    EXPECT_EQ(utf8_truncate_chars(mixed, 100), mixed);
}

TEST(Utf8Cut, ByBytesNeverSplitsACodePoint) {
    std::string emoji;
    for (int i = 0; i < 70; ++i)
        emoji += "\xF0\x9F\x8E\x99";  // 280 bytes
    // 255 / 4 is 63 with 3 bytes over, so the cut falls back to 63 * 4 = 252.
    const std::string cut = utf8_truncate_bytes(emoji, 255);
    EXPECT_EQ(cut.size(), 252u);
    EXPECT_EQ(utf8_sanitize(cut), cut);
    EXPECT_EQ(utf8_length(cut), 63u);

    const std::string mixed = "a\xC3\xA8\xE2\x82\xAC";  // 1 + 2 + 3 bytes
    // Boundaries lie at 0, 1, 3 and 6 bytes, and each limit keeps up to the nearest one at or
    // below it: 5 keeps 3, because the last character needs bytes 4 to 6. A limit of 7 exceeds the
    // text and keeps it whole.
    const struct {
        std::size_t max;
        std::size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_truncate_bytes(mixed, c.max), mixed.substr(0, c.kept)) << "max " << c.max;
    }
}

}  // namespace
}  // namespace vn
