#include "support/click_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace vn::test {

using namespace std::chrono_literals;
using Clock = ToneClock;

double click_hz(int code) { return 1000.0 + 300.0 * code; }  // within Opus's band at 32 kbit/s

// The pitch of a click's samples: the strongest of the 16 (Goertzel), -1 when none stands
// out at least four times over the others (a click mangled by concealment is left out rather
// than taken for another).
int click_code(const std::vector<double>& x) {
    int best = 0;
    double best_p = -1, second = 0;
    for (int c = 0; c < kCodes; ++c) {
        const double w = 2 * std::numbers::pi * click_hz(c) / vn::SR;
        double s1 = 0, s2 = 0;
        for (double v : x) {
            const double s0 = v + 2 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double p = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
        if (p > best_p) {
            second = std::max(second, best_p);
            best_p = p;
            best = c;
        } else {
            second = std::max(second, p);
        }
    }
    return best_p >= 4 * second ? best : -1;
}

void Tone::fill(std::uint64_t n, Frame& in) {
    for (int i = 0; i < vn::FRAME_SAMP; ++i) {
        const double t = (static_cast<double>(n) * vn::FRAME_SAMP + i) / vn::SR;
        double v = kToneAmp * std::sin(2 * std::numbers::pi * 440.0 * t);
        if (n % kClickEvery == 0 && i < kClickLen)
            v += kClickAmp * std::sin(2 * std::numbers::pi * click_hz(code_of(n)) * i / vn::SR);
        in[static_cast<std::size_t>(i) * 2] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
        in[static_cast<std::size_t>(i) * 2 + 1] = in[static_cast<std::size_t>(i) * 2];
    }
    if (n % kClickEvery == 0) {
        // Its first sample was captured one block before the block is handed over.
        std::lock_guard g(mu);
        clicks.emplace_back(Clock::now() - 20ms, code_of(n));
    }
}

void Listener::play(const Frame& out) {
    const auto now = Clock::now() + 20ms;  // played one block after it was filled
    std::lock_guard g(mu);
    if (!cur) return;
    for (int w = 0; w < 2; ++w) {
        int peak = 0;
        for (int i = w * 480; i < (w + 1) * 480; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(out[static_cast<std::size_t>(i) * 2])));
        ++cur->windows;
        if (peak < kSilent) {
            ++cur->dropouts;
            if (after) ++cur->dropouts_after;
        }
    }
    int at = -1;
    if (!pending) {
        for (int i = 0; i < vn::FRAME_SAMP; ++i)
            if (std::abs(out[static_cast<std::size_t>(i) * 2]) >= kClickThreshold) {
                at = i;
                break;
            }
        if (at < 0) {
            in_click = false;
            return;
        }
        if (in_click) return;
        in_click = true;
        pending = true;
        onset = now + std::chrono::microseconds(at * 1000000LL / vn::SR);
        samples.clear();
    }
    // The click's pitch needs its whole 10 ms, which may run into the next block.
    for (int i = std::max(at, 0); i < vn::FRAME_SAMP && static_cast<int>(samples.size()) < kClickLen; ++i)
        samples.push_back(out[static_cast<std::size_t>(i) * 2]);
    if (static_cast<int>(samples.size()) < kClickLen) return;
    pending = false;
    const int code = click_code(samples);
    if (code < 0) {
        ++cur->unread;
        return;
    }
    // The latest click of that pitch captured at least 50 ms before.
    std::lock_guard g2(from->mu);
    for (auto it = from->clicks.rbegin(); it != from->clicks.rend(); ++it) {
        if (it->second == code && it->first <= onset - 50ms) {
            const double d = std::chrono::duration<double, std::milli>(onset - it->first).count();
            cur->delays.push_back(d);
            if (after) cur->delays_after.push_back(d);
            break;
        }
    }
}
void Listener::begin(ToneStats* st) {
    std::lock_guard g(mu);
    cur = st;
    after = false;
}
void Listener::settle() {
    std::lock_guard g(mu);
    after = true;
}
ToneStats Listener::end() {
    std::lock_guard g(mu);
    ToneStats s = *cur;
    cur = nullptr;
    return s;
}
int Listener::dropouts() {
    std::lock_guard g(mu);
    return cur ? cur->dropouts : 0;
}

}  // namespace vn::test
