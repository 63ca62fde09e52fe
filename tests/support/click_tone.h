// A tone to measure a link by: a steady 440 Hz tone with a 10 ms click every 1.5 s, the
// click's pitch one of 16 in turn, so that a click is told from the 15 before it (delays up to
// 24 s, as a deep path buffer makes, are measured rather than folded into 1.5 s). The
// listener cuts what an end plays into 10 ms windows, counts the silent ones and measures
// each click's capture-to-playout delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "link/audio_format.h"

namespace vn::test {

using ToneClock = std::chrono::steady_clock;

inline constexpr int kClickEvery = 75;  // blocks
inline constexpr int kClickLen = 480;   // samples
inline constexpr int kCodes = 16;       // click pitches, in turn
inline constexpr double kToneAmp = 8000.0;
inline constexpr double kClickAmp = 20000.0;
inline constexpr int kClickThreshold = 14000;
inline constexpr int kSilent = 400;  // a 10 ms window whose peak stays below this is a dropout

double click_hz(int code);
// The pitch of a click's samples, -1 when none stands out.
int click_code(const std::vector<double>& x);

struct ToneStats {
    int windows = 0, dropouts = 0, dropouts_after = 0;
    int unread = 0;  // clicks heard whose pitch could not be told
    std::vector<double> delays, delays_after;
};

// One end's tone, with the capture time and pitch of each click.
struct Tone {
    std::mutex mu;
    std::vector<std::pair<ToneClock::time_point, int>> clicks;

    void fill(std::uint64_t n, Frame& in);
    static int code_of(std::uint64_t block) { return static_cast<int>(block / kClickEvery % kCodes); }
};

// What one end plays of the other's tone, into the current ToneStats.
struct Listener {
    Tone* from = nullptr;
    std::mutex mu;
    ToneStats* cur = nullptr;
    bool after = false;
    bool in_click = false;
    bool pending = false;  // a click's onset seen, its samples being gathered
    ToneClock::time_point onset;
    std::vector<double> samples;

    void play(const Frame& out);
    void begin(ToneStats* st);
    void settle();  // figures from here on also counted apart ("after")
    ToneStats end();
    int dropouts();
};

}  // namespace vn::test
