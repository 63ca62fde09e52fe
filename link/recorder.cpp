// The recorder's writer: two libsndfile files fed from the tap's rings.
#include "link/recorder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "link/audio_format.h"

namespace vn {
namespace {

// Maps each byte that is not alphanumeric or '-' to '_', so "a/b.c" becomes "a_b_c" and no
// separator or dot survives into a path. The loop variable is unsigned because std::isalnum is
// undefined for negative char values. An empty input yields the fallback.
std::string safe_part(const std::string& s, const char* fallback) {
    std::string out;
    for (unsigned char c : s)
        out += (std::isalnum(c) != 0 || c == '-') ? static_cast<char>(c) : '_';
    return out.empty() ? fallback : out;
}

std::string sys_text(int err) {
    return std::system_category().message(err);
}

RecordFailure failure_of(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return RecordFailure::DiskFull;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ESTALE:
        case EIO:
            return RecordFailure::FolderGone;
        default:
            return RecordFailure::WriteFailed;
    }
}

}  // namespace

// One open file: its descriptor driven through libsndfile's virtual I/O, so a failed write
// keeps its errno (and tests can make the disk fill up).
struct Recorder::File {
    std::string path;
    int fd = -1;
    SNDFILE* snd = nullptr;
    std::optional<std::uint64_t> limit;
    // Set by v_write and never cleared, so a write that fails inside a libsndfile call can still
    // be noticed after that call returns.
    int err = 0;
    // Device and inode as they were at opening, which still_there() compares with whatever the
    // path names later.
    dev_t dev = 0;
    ino_t ino = 0;

    ~File() { close(); }
    void close() {
        // sf_close still writes through the callbacks, so it has to run while fd is open.
        // Resetting both members makes a second call do nothing, as when the destructor follows
        // the close in run().
        if (snd != nullptr) sf_close(snd);
        snd = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Still the file we opened, at its path.
    bool still_there() const {
        // Comparing the identity as well as the existence catches a different file that was put at
        // the same path.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }

    static sf_count_t v_len(void* u) {
        struct stat st {};
        return ::fstat(static_cast<File*>(u)->fd, &st) == 0 ? st.st_size : -1;
    }
    static sf_count_t v_seek(sf_count_t off, int whence, void* u) {
        return ::lseek(static_cast<File*>(u)->fd, off, whence);
    }
    static sf_count_t v_read(void* ptr, sf_count_t count, void* u) {
        const ssize_t n = ::read(static_cast<File*>(u)->fd, ptr, static_cast<std::size_t>(count));
        return n < 0 ? 0 : n;
    }
    static sf_count_t v_tell(void* u) { return ::lseek(static_cast<File*>(u)->fd, 0, SEEK_CUR); }
    static sf_count_t v_write(const void* ptr, sf_count_t count, void* u) {
        auto* f = static_cast<File*>(u);
        auto* p = static_cast<const char*>(ptr);
        std::size_t want = static_cast<std::size_t>(count);
        // With a limit of 1000 and the position at 900, a 200-byte request is cut to 100. Those
        // bytes are written, err becomes ENOSPC below and the short count goes back to libsndfile.
        if (f->limit) {
            const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
            const auto room = pos < 0 || static_cast<std::uint64_t>(pos) >= *f->limit
                                  ? 0
                                  : *f->limit - static_cast<std::uint64_t>(pos);
            if (want > room) want = static_cast<std::size_t>(room);
        }
        std::size_t done = 0;
        while (done < want) {
            const ssize_t n = ::write(f->fd, p + done, want - done);
            if (n < 0) {
                // A signal that interrupted the write before any byte went out is no failure, so
                // the same range is tried again.
                if (errno == EINTR) continue;
                f->err = errno;
                return static_cast<sf_count_t>(done);
            }
            done += static_cast<std::size_t>(n);
        }
        if (done < static_cast<std::size_t>(count) && f->err == 0) f->err = ENOSPC;
        return static_cast<sf_count_t>(done);
    }
};

std::pair<std::string, std::string> Recorder::file_names(const std::string& room,
                                                         const std::string& role,
                                                         std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    // Both names share one base and one time stamp, so the two files of a recording sort together
    // and differ only in their ending.
    const std::string base = safe_part(room, "room") + "_" + safe_part(role, "end") + "_" + stamp;
    return {base + "_sent.wav", base + "_received.wav"};
}

Recorder::Recorder(RecordTap& tap, Options options) : tap_(tap), options_(options) {}

Recorder::~Recorder() {
    // The writer has to be joined before the members go: destroying a joinable std::thread ends
    // the program.
    stop();
}

std::optional<std::string> Recorder::start(const std::string& dir, const std::string& room,
                                           const std::string& role) {
    // Joins any earlier writer first, since the code below replaces the File objects that run()
    // uses without a lock.
    stop();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();

    auto [sent_name, recv_name] = file_names(room, role, std::chrono::system_clock::now());
    // Fills `out` only on success. On an early return the local File closes its own descriptor,
    // and the caller gets the error text.
    auto open_one = [&](const std::string& name, std::unique_ptr<File>& out) -> std::optional<std::string> {
        auto f = std::make_unique<File>();
        f->limit = options_.byte_limit;
        const std::string stem = name.substr(0, name.size() - 4);
        // Tries the plain name, then "-2" up to "-99" before ".wav". Each file picks its suffix on
        // its own, so the pair need not share one.
        for (int n = 1; n < 100 && f->fd < 0; ++n) {
            f->path = dir + "/" + (n == 1 ? name : stem + "-" + std::to_string(n) + ".wav");
            // O_EXCL makes the check and the creation a single step, so an existing recording is
            // never opened or overwritten.
            f->fd = ::open(f->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (f->fd < 0 && errno != EEXIST) return sys_text(errno);
        }
        if (f->fd < 0) return sys_text(EEXIST);
        struct stat st {};
        ::fstat(f->fd, &st);
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        SF_VIRTUAL_IO io{File::v_len, File::v_seek, File::v_read, File::v_write, File::v_tell};
        SF_INFO info{};
        info.samplerate = SR;
        info.channels = SampleRing::kChannels;
        info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
        // libsndfile keeps the raw File pointer for its callbacks. It stays valid when `f` is
        // moved into `out`, because the heap object itself does not move.
        f->snd = sf_open_virtual(&io, SFM_WRITE, &info, f.get());
        if (f->snd == nullptr) {
            // The errno kept by v_write says more than the library's text, which is used only when
            // no write failed.
            const std::string why = f->err != 0 ? sys_text(f->err) : sf_strerror(nullptr);
            ::unlink(f->path.c_str());
            return why;
        }
        // A plain WAV while it fits in one, RF64 only past 4 GB: every tool opens the former.
        sf_command(f->snd, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        out = std::move(f);
        return std::nullopt;
    };
    if (auto e = open_one(sent_name, sent_)) return e;
    if (auto e = open_one(recv_name, received_)) {
        ::unlink(sent_->path.c_str());
        // A recording needs both files, so the first is removed when the second cannot be opened.
        // The unlink comes before the reset because the path lives in the File.
        sent_.reset();
        return e;
    }
    {
        std::lock_guard g(mu_);
        // Clears the failure and frame count of the previous recording. A start that failed
        // earlier in this function leaves the old status in place.
        status_ = {};
        status_.running = true;
        status_.sent_path = sent_->path;
        status_.received_path = received_->path;
        stop_requested_ = false;
    }
    // Whatever a previous recording left is not this one's; both sides start together.
    tap_.sent_.discard();
    tap_.received_.discard();
    // Armed only after the rings are emptied, or the discard could throw away blocks of the new
    // recording.
    tap_.state_.store(RecordTap::ArmRequested, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void Recorder::stop() {
    // Asked of the callbacks, so both files end on the same cycle. Devices that stopped (or
    // stall) cannot answer: after a quarter second without a call the tap is closed as it
    // stands, and then the files may differ by that one block.
    int s = RecordTap::Armed;
    // Only a fully armed tap is asked to stop. When it is idle, or the start has not completed,
    // the exchange fails and the wait is skipped.
    if (tap_.state_.compare_exchange_strong(s, RecordTap::StopRequested,
                                            std::memory_order_acq_rel)) {
        using namespace std::chrono;
        const auto give_up = steady_clock::now() + seconds(1);
        while (tap_.state_.load(std::memory_order_acquire) != RecordTap::Idle) {
            // The later of the two calls counts, so one side that still runs keeps the wait going,
            // up to the one-second limit.
            const std::int64_t last = std::max(tap_.in_.last_ns.load(std::memory_order_relaxed),
                                               tap_.out_.last_ns.load(std::memory_order_relaxed));
            if (RecordTap::now_ns() - last > 250'000'000 || steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    // The tap closes before the writer is told to stop, so that its last drain is not chasing
    // newly arriving blocks.
    tap_.state_.store(RecordTap::Idle, std::memory_order_release);
    {
        std::lock_guard g(mu_);
        stop_requested_ = true;
    }
    cv_.notify_all();
    // After a failure run() has returned by itself, but its thread stays joinable until this
    // point.
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(mu_);
    status_.running = false;
}

RecordingStatus Recorder::status() const {
    std::lock_guard g(mu_);
    return status_;
}

void Recorder::fail(RecordFailure f, std::string detail) {
    // Closes the tap first, so the callbacks stop filling rings that nobody will drain.
    tap_.state_.store(RecordTap::Idle, std::memory_order_release);
    RecordingStatus copy;
    {
        std::lock_guard g(mu_);
        status_.running = false;
        status_.failure = f;
        status_.detail = std::move(detail);
        copy = status_;
    }
    // Called without mu_, so the hook may call status(). It runs on the writer thread and before
    // run() closes the files, so it must not call stop() or start(), which would join the thread
    // it is on.
    if (on_failed) on_failed(copy);
}

void Recorder::run() {
    constexpr std::size_t kChunk = 4800;
    std::vector<std::int16_t> buf(kChunk * SampleRing::kChannels);
    auto last_header = std::chrono::steady_clock::now();
    std::uint64_t sent_frames = 0;
    const auto drain = [&](SampleRing& ring, File& file, std::uint64_t* count) -> bool {
        for (;;) {
            // Takes at most 4800 frames, a tenth of a second at 48 kHz, and repeats until the ring
            // is empty. Both drains run on this thread, one after the other, and can share the
            // buffer.
            const std::size_t n = ring.pop(buf.data(), kChunk);
            if (n == 0) return true;
            const sf_count_t w = sf_writef_short(file.snd, buf.data(), static_cast<sf_count_t>(n));
            if (w != static_cast<sf_count_t>(n)) {
                // A short count without a recorded errno is reported as EIO.
                const int err = file.err != 0 ? file.err : EIO;
                fail(failure_of(err), sys_text(err));
                return false;
            }
            if (count != nullptr) *count += n;
        }
    };
    bool ok = true;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lk(mu_);
            // The callbacks cannot wake a waiting thread, so the writer looks every 20 ms.
            cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop_requested_; });
            // Copied under the lock but acted on only after the drain, so what was queued when the
            // stop was asked still reaches the files.
            stopping = stop_requested_;
        }
        // If the sent side fails, the received ring is not drained, and fail() runs only once.
        ok = drain(tap_.sent_, *sent_, &sent_frames) && drain(tap_.received_, *received_, nullptr);
        if (!ok) break;
        {
            std::lock_guard g(mu_);
            status_.frames_written = sent_frames;
        }
        const auto now = std::chrono::steady_clock::now();
        if (stopping) break;
        if (now - last_header >= options_.header_every) {
            last_header = now;
            // Removed under us, the files would go on filling an unlinked inode unseen.
            if (!sent_->still_there() || !received_->still_there()) {
                fail(RecordFailure::FolderGone, sys_text(ENOENT));
                ok = false;
                break;
            }
            sf_command(sent_->snd, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            sf_command(received_->snd, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            // A failed header write shows up here through File::err, since the results of
            // sf_command are not looked at.
            if (sent_->err != 0 || received_->err != 0) {
                const int err = sent_->err != 0 ? sent_->err : received_->err;
                fail(failure_of(err), sys_text(err));
                ok = false;
                break;
            }
        }
    }
    // Reached on a stop and on each failure alike, so what was written before an error is kept and
    // closed on this thread.
    sent_->close();
    received_->close();
}

}  // namespace vn
