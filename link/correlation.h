// How alike two stretches of samples are, for finding where a waveform repeats or where two
// pieces join best: the normalized correlation of a[0, n) and b[0, n), every `step`-th sample.
#pragma once

#include <cmath>
#include <cstddef>

namespace vn {

inline float normalized_correlation(const float* a, const float* b, int n, int step = 1) {
    float ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < n; i += step) {
        const float x = a[static_cast<std::size_t>(i)];
        const float y = b[static_cast<std::size_t>(i)];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return ab / std::sqrt(aa * bb + 1.0f);
}

}  // namespace vn
