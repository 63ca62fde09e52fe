// Bounded waits for tests: a condition polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace vn::test {

// Polls `pred` every `step` until it holds or `limit` has passed; the last look is taken after
// the deadline, so a condition that became true just in time still counts. The default limit
// is generous: it only matters when the test is failing anyway, or under a sanitizer.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace vn::test
