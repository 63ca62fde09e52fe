// Recording both sides of a link: what this end sends and what it received from the peer
// (what plays, before the playout's rate correction, and whatever a backlog cut skipped),
// each into its own 48 kHz stereo WAV (RF64 past 4 GB) file, written by a thread of its own.
//
// The device callbacks only push into RecordTap's lock-free rings. The writer drains them,
// refreshes both headers about once a second (a killed program leaves files that open up to
// the last refresh) and stops on the first failure with the reason, keeping what was written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "link/sample_ring.h"

namespace vn {

// Lives as long as the audio engine; the callbacks push into it whether or not a recording
// runs (an idle tap drops the block at once).
//
// A recording starts and ends on one device cycle for both files. The device calls capture
// and playout once each per cycle, one right after the other; which comes first depends on the
// backend, so the tap learns it from the timing (the long gap lies before the cycle's first
// call). A start or stop takes effect at the next cycle's first call and the other side
// follows in the same cycle: wherever the request falls, both files hold the same cycles.
class RecordTap {
  public:
    static constexpr std::size_t kRingFrames = 48000 * 4;  // 4 s of slack for a slow disk
    // A backlog cut hands the received side up to the receive buffer's 3 s of slack at once.
    static constexpr std::size_t kCutFrames = 48000 * 3;

    // Device callbacks: one push per block, nothing else.
    void captured(const std::int16_t* frames, std::size_t n) noexcept {
        captured(frames, n, now_ns());
    }
    void played(const std::int16_t* frames, std::size_t n) noexcept {
        played(frames, n, now_ns());
    }
    // The same, at a given time (tests).
    void captured(const std::int16_t* frames, std::size_t n, std::int64_t at_ns) noexcept {
        if (side(in_, out_, at_ns)) push(sent_, frames, n);
    }
    void played(const std::int16_t* frames, std::size_t n, std::int64_t at_ns) noexcept {
        if (side(out_, in_, at_ns)) push(received_, frames, n);
    }
    // The output callback, when a cycle's received audio comes in parts: once a cycle before
    // them, whether this cycle is recorded; then each part, in order.
    bool received_cycle() noexcept { return side(out_, in_, now_ns()); }
    void push_received(const std::int16_t* frames, std::size_t n) noexcept {
        push(received_, frames, n);
    }

    bool armed() const noexcept { return state_.load(std::memory_order_acquire) != Idle; }
    // A stop was asked and the callbacks have not finished answering it.
    bool stop_pending() const noexcept {
        const int s = state_.load(std::memory_order_acquire);
        return s == StopRequested || s == StopFollows;
    }
    std::uint64_t overruns() const noexcept { return overruns_.load(std::memory_order_relaxed); }

  private:
    friend class Recorder;
    // ArmFollows / StopFollows: the cycle's first side has acted, the other acts next.
    enum : int { Idle, ArmRequested, ArmFollows, Armed, StopRequested, StopFollows };
    struct Side {
        std::atomic<std::int64_t> last_ns{0};  // when this side was last called
        std::atomic<std::int64_t> gap_ns{0};   // since the other side's call before it
    };

    static std::int64_t now_ns() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Moves the start/stop along for one call of `self`; true when its block is recorded.
    bool side(Side& self, const Side& other, std::int64_t at_ns) noexcept {
        const std::int64_t other_last = other.last_ns.load(std::memory_order_relaxed);
        self.gap_ns.store(other_last != 0 ? at_ns - other_last : 0, std::memory_order_relaxed);
        self.last_ns.store(at_ns, std::memory_order_relaxed);
        // First in the cycle: the gap before this call is the longer one (alone, it leads).
        const bool leads = other_last == 0 || self.gap_ns.load(std::memory_order_relaxed) >=
                                                  other.gap_ns.load(std::memory_order_relaxed);
        int s = state_.load(std::memory_order_acquire);
        switch (s) {
            case ArmRequested:
                if (!leads) return false;
                first_.store(&self, std::memory_order_relaxed);
                return state_.compare_exchange_strong(s, ArmFollows, std::memory_order_acq_rel);
            case ArmFollows:
                // The first side again (the other one is not running): its next block.
                if (first_.load(std::memory_order_relaxed) == &self) return true;
                state_.compare_exchange_strong(s, Armed, std::memory_order_acq_rel);
                return true;
            case Armed:
                return true;
            case StopRequested:
                if (!leads) return true;
                first_.store(&self, std::memory_order_relaxed);
                state_.compare_exchange_strong(s, StopFollows, std::memory_order_acq_rel);
                return false;
            case StopFollows:
                if (first_.load(std::memory_order_relaxed) != &self)
                    state_.compare_exchange_strong(s, Idle, std::memory_order_acq_rel);
                return false;
            default:
                return false;
        }
    }
    void push(SampleRing& ring, const std::int16_t* frames, std::size_t n) noexcept {
        if (!ring.push(frames, n)) overruns_.fetch_add(1, std::memory_order_relaxed);
    }

    SampleRing sent_{kRingFrames};
    SampleRing received_{kRingFrames + kCutFrames};
    Side in_, out_;
    std::atomic<const Side*> first_{nullptr};  // the side that began the pending start or stop
    std::atomic<int> state_{Idle};
    std::atomic<std::uint64_t> overruns_{0};
};

enum class RecordFailure {
    None,
    OpenFailed,  // a file could not be made (detail: the system's text)
    DiskFull,    // no space left (or quota reached)
    FolderGone,  // the folder or a file was removed or its device went away
    WriteFailed, // any other write error (detail: the system's text)
};

struct RecordingStatus {
    bool running = false;
    RecordFailure failure = RecordFailure::None;
    std::string detail;
    std::uint64_t frames_written = 0;  // per file, at 48 kHz
    std::string sent_path;
    std::string received_path;
};

struct RecorderOptions {
    // Test seam: an opened file's writes fail with ENOSPC once it holds this many bytes.
    std::optional<std::uint64_t> byte_limit;
    // How often both headers are brought up to date (what a killed program keeps).
    std::chrono::milliseconds header_every{1000};
};

class Recorder {
  public:
    using Options = RecorderOptions;

    explicit Recorder(RecordTap& tap, Options options = Options());
    ~Recorder();  // stops and closes
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Makes the folder if needed, opens both files named after room, role and the local start
    // time, and starts the writer. Returns an error text (the system's) when that fails.
    std::optional<std::string> start(const std::string& dir, const std::string& room,
                                     const std::string& role);
    // Writes out what is queued and closes both files. Harmless when idle.
    void stop();

    RecordingStatus status() const;
    // Called on the writer thread once when a recording stops by itself (a failure).
    std::function<void(const RecordingStatus&)> on_failed;

    // File names for a recording started at `when`: "<room>_<role>_<YYYY-MM-DD_HH-MM-SS>_
    // sent.wav" and "..._received.wav". Characters that do not belong in a file name are
    // replaced, so a room code can never name another folder.
    static std::pair<std::string, std::string> file_names(const std::string& room,
                                                         const std::string& role,
                                                         std::chrono::system_clock::time_point when);

  private:
    struct File;
    void run();
    void fail(RecordFailure f, std::string detail);

    RecordTap& tap_;
    Options options_;
    mutable std::mutex mu_;  // status fields below; never taken on a device callback
    RecordingStatus status_;
    std::condition_variable cv_;
    bool stop_requested_ = false;
    std::unique_ptr<File> sent_;
    std::unique_ptr<File> received_;
    std::thread thread_;
};

}  // namespace vn
