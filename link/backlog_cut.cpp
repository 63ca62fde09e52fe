#include "link/backlog_cut.h"

#include "link/correlation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace vn {

namespace {

// The programme's loudness is held through pauses of a few seconds: 3 dB a second.
constexpr float kLoudDecayDb = 3.0f * FRAME_MS / 1000.0f;

std::size_t at(int n, int c) {
    return static_cast<std::size_t>(n) * CH + static_cast<std::size_t>(c);
}

float mono(const Frame& f, int n) {
    return 0.5f * (static_cast<float>(f[at(n, 0)]) + static_cast<float>(f[at(n, 1)]));
}

}  // namespace

BacklogCut::Now BacklogCut::block(float excess_ms, bool allowed) {
    if (!allowed) {
        armed_ = -1;
        return Now::No;
    }
    if (armed_ < 0) {
        if (excess_ms <= kOverMs) return Now::No;
        armed_ = 0;
    } else if (excess_ms < kReleaseMs) {
        armed_ = -1;
        return Now::No;
    }
    ++armed_;
    if (armed_ >= kBoundBlocks) return Now::Anyway;
    return armed_ >= kSettleBlocks ? Now::IfPause : Now::No;
}

void BacklogCut::hear(const Frame& f) {
    double sum = 0.0;
    for (int n = 0; n < FRAME_SAMP; ++n) {
        const double v = mono(f, n);
        sum += v * v;
    }
    const double rms = std::sqrt(sum / FRAME_SAMP) / 32768.0;
    const float db = rms > 1e-6 ? static_cast<float>(20.0 * std::log10(rms)) : -120.0f;
    loud_db_ = std::max(db, loud_db_ - kLoudDecayDb);
    const bool quiet = db <= std::min(kQuietCeilingDb, loud_db_ - kQuietBelowDb);
    pause_ = quiet && quiet_;
    quiet_ = quiet;
}

void BacklogCut::reset() {
    armed_ = -1;
    loud_db_ = -120.0f;
    quiet_ = false;
    pause_ = false;
}

int BacklogCut::align(const Frame& before, const Frame& after, int from, int to) {
    std::array<float, kFade> a{};
    std::array<float, FRAME_SAMP> b{};
    for (int n = 0; n < kFade; ++n) a[static_cast<std::size_t>(n)] = mono(before, n);
    for (int n = 0; n < FRAME_SAMP; ++n) b[static_cast<std::size_t>(n)] = mono(after, n);
    from = std::clamp(from, 0, kMaxAlign);
    to = std::clamp(to, from, kMaxAlign);
    int best = from;
    float best_score = -2.0f;
    for (int off = from; off <= to; ++off) {
        const float score = normalized_correlation(&a[0], &b[static_cast<std::size_t>(off)], kFade);
        if (score > best_score) {
            best_score = score;
            best = off;
        }
    }
    return best;
}

int BacklogCut::join(const Frame& before, const Frame& after, int offset, std::int16_t* out) {
    offset = std::clamp(offset, 0, kMaxAlign);
    std::size_t w = 0;
    for (int n = 0; n < kFade; ++n) {
        // Raised cosine: neither side's slope changes at the ends of the fade.
        const float g = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * (n + 0.5f) / kFade);
        for (int c = 0; c < CH; ++c) {
            const float v = static_cast<float>(before[at(n, c)]) * (1.0f - g) +
                            static_cast<float>(after[at(n + offset, c)]) * g;
            out[w++] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        }
    }
    for (int n = kFade + offset; n < FRAME_SAMP; ++n)
        for (int c = 0; c < CH; ++c) out[w++] = after[at(n, c)];
    return FRAME_SAMP - offset;
}

void BacklogCut::made(std::uint64_t samples, float target_ms, bool at_pause) {
    armed_ = -1;
    last_ms_.store(static_cast<float>(samples) * 1000.0f / SR, std::memory_order_relaxed);
    last_target_.store(target_ms, std::memory_order_relaxed);
    last_pause_.store(at_pause, std::memory_order_relaxed);
    cut_samples_.fetch_add(samples, std::memory_order_relaxed);
    cuts_.fetch_add(1, std::memory_order_release);
}

}  // namespace vn
