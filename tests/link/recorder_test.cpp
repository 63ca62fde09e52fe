// The recorder: its ring, the two files it writes, what survives a kill, and how it stops
// when the disk fills or the folder goes.
#include "link/recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "link/sample_ring.h"

namespace vn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// n stereo frames whose left sample counts up from `from` and right is its negation.
std::vector<std::int16_t> ramp(int from, std::size_t n) {
    // Samples are interleaved, so n frames take 2n values. Most tests keep the count inside 16
    // bits, but in the two-thread ring test it can run past 32767 and the cast wraps. That does no
    // harm there, because the same wrapped block is what gets stored for the comparison.
    std::vector<std::int16_t> v(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        v[2 * i] = static_cast<std::int16_t>(from + static_cast<int>(i));
        v[2 * i + 1] = static_cast<std::int16_t>(-(from + static_cast<int>(i)));
    }
    return v;
}

struct Read {
    // libsndfile wants the format field zeroed before it opens a file for reading, hence the
    // braces.
    SF_INFO info{};
    std::vector<std::int16_t> samples;
};

// An unreadable file gives nullopt instead of failing the test, so this can also be polled while a
// recording is still being written.
std::optional<Read> read_file(const std::string& path) {
    Read r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (f == nullptr) return std::nullopt;
    // The size comes from the frame count in the file's header, so audio that the header does not
    // cover yet stays invisible here.
    r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
    sf_readf_short(f, r.samples.data(), r.info.frames);
    sf_close(f);
    return r;
}

// Declared first in a test, so it is destroyed last and the folder outlives the recorder that
// writes into it. The process id and clock ticks in the name keep parallel and successive tests
// apart.
struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("vn_rec_" + std::to_string(::getpid()) + "_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, where the other one would
        // throw out of a destructor.
        fs::remove_all(path, ec);
    }
};

// Polls every 10 ms, so pred runs many times and must bear being repeated.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

TEST(SampleRing, KeepsOrderAcrossTheWrapAndRefusesABlockThatDoesNotFit) {
    SampleRing ring(10);
    std::vector<std::int16_t> out(20);
    ASSERT_TRUE(ring.push(ramp(0, 7).data(), 7));
    // Leaves frames 5 and 6 queued. The next push adds 7 to 14, which makes exactly 10, the full
    // capacity.
    ASSERT_EQ(ring.pop(out.data(), 5), 5u);
    ASSERT_TRUE(ring.push(ramp(7, 8).data(), 8));  // wraps
    EXPECT_FALSE(ring.push(ramp(100, 1).data(), 1));  // full: refused, nothing written
    // Asking for more than is queued returns what there is: the 10 frames 5 to 14, in order across
    // the wrap.
    ASSERT_EQ(ring.pop(out.data(), 20), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(out[static_cast<std::size_t>(2 * i)], 5 + i);
        EXPECT_EQ(out[static_cast<std::size_t>(2 * i + 1)], -(5 + i));
    }
    EXPECT_EQ(ring.pop(out.data(), 20), 0u);
}

TEST(SampleRing, OneProducerOneConsumerLoseNothingTheyAccept) {
    SampleRing ring(1000);
    constexpr int kBlocks = 20000;
    // 37 and 1000 share no factor, so blocks meet the end of the ring at shifting offsets. At most
    // 27 blocks (999 frames) fit, so a slow consumer also brings out refusals.
    constexpr std::size_t kBlock = 37;
    std::atomic<bool> done{false};
    std::vector<std::int16_t> accepted;  // what the producer was told went in
    std::thread producer([&] {
        int next = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const auto block = ramp(next, kBlock);
            // A refused block leaves next alone, so the same values are offered again and the
            // accepted stream stays one unbroken ramp.
            if (ring.push(block.data(), kBlock)) {
                accepted.insert(accepted.end(), block.begin(), block.end());
                next += static_cast<int>(kBlock);
            }
        }
        done = true;
    });
    std::vector<std::int16_t> got, buf(300 * 2);
    // done has to be read before queued(). Once done is true no push can follow, so an empty ring
    // really is the end; in the other order a last block could slip in between the two reads and
    // be missed.
    while (!done.load() || ring.queued() > 0) {
        const std::size_t n = ring.pop(buf.data(), 300);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n * 2));
    }
    // accepted belongs to the producer thread and has no lock. It may be read only after this
    // join.
    producer.join();
    EXPECT_EQ(got, accepted);
    EXPECT_GT(got.size(), 0u);
}

TEST(Recorder, FileNamesCarryRoomRoleAndSortableLocalTimeAndNeverAnotherFolder) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March, the 03 in the expected names.
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    // Lets mktime work out daylight saving itself, so that turning the time back into local time
    // gives 09:05:07 in whatever zone the test runs.
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    auto [sent, received] = Recorder::file_names("RADIO1", "studio", when);
    EXPECT_EQ(sent, "RADIO1_studio_2026-03-04_09-05-07_sent.wav");
    EXPECT_EQ(received, "RADIO1_studio_2026-03-04_09-05-07_received.wav");
    auto [evil, evil2] = Recorder::file_names("../../x", "re/mote", when);
    EXPECT_EQ(evil.find('/'), std::string::npos);
    // rfind at position 0 is a starts-with test. The six characters of "../../" each become an
    // underscore, then come x, the separator and re_mote.
    EXPECT_EQ(evil.rfind("______x_re_mote_", 0), 0u) << evil;
}

TEST(Recorder, WritesBothSidesFromTheSameStartAndNothingWhileIdle) {
    TempDir dir;
    RecordTap tap;
    // Starts at 9000 so it would be recognised: the first sent sample is checked to be 0 below.
    tap.captured(ramp(9000, 480).data(), 480);  // before any recording: dropped
    Recorder rec(tap);
    ASSERT_EQ(rec.start(dir.path.string(), "RADIO1", "remote"), std::nullopt);
    // The blocks come as fast as the loop runs, not in real time. All 144,000 frames must still
    // reach the files, so whatever the writer has not yet taken has to fit in the recorder's
    // buffer.
    for (int b = 0; b < 300; ++b) {  // 3 s in 10 ms blocks
        // The modulo keeps the ramp within 16 bits: the highest start is 19840, so the highest
        // sample is 20319.
        tap.captured(ramp(b * 480 % 20000, 480).data(), 480);
        tap.played(ramp(-(b * 480 % 20000), 480).data(), 480);
    }
    // Taken while running, to have the paths of both files for the checks after the stop.
    const RecordingStatus running = rec.status();
    EXPECT_TRUE(running.running);
    rec.stop();
    tap.captured(ramp(0, 480).data(), 480);  // after the end: dropped
    EXPECT_FALSE(tap.armed());

    const auto sent = read_file(running.sent_path);
    const auto received = read_file(running.received_path);
    ASSERT_TRUE(sent && received);
    for (const Read* r : {&*sent, &*received}) {
        EXPECT_EQ(r->info.samplerate, 48000);
        EXPECT_EQ(r->info.channels, 2);
        EXPECT_EQ(r->info.frames, 300 * 480);
    }
    // Small files are plain RIFF WAVE (the space for an RF64 header is a JUNK chunk).
    for (const std::string& path : {running.sent_path, running.received_path}) {
        std::ifstream in(path, std::ios::binary);
        char magic[12] = {};
        // Bytes 0 to 3 hold the RIFF tag and 8 to 11 the WAVE tag; the four between them are a
        // size and are not checked.
        in.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic, 4), "RIFF");
        EXPECT_EQ(std::string(magic + 8, 4), "WAVE");
    }
    EXPECT_NE(running.sent_path.find("RADIO1_remote_"), std::string::npos);
    EXPECT_NE(running.sent_path.find("_sent.wav"), std::string::npos);
    EXPECT_NE(running.received_path.find("_received.wav"), std::string::npos);
    EXPECT_EQ(sent->samples[0], 0);
    // Index 2 * 480 is the left sample of frame 480, the first of the second block. That block was
    // ramp(480) on the captured side and ramp(-480) on the played side.
    EXPECT_EQ(sent->samples[2 * 480], 480);
    EXPECT_EQ(received->samples[2 * 480], -480);
    EXPECT_EQ(rec.status().frames_written, 300u * 480u);
    EXPECT_EQ(rec.status().failure, RecordFailure::None);
}

// The device calls capture and playout once per 20 ms cycle, one right after the other, in
// an order of the backend's. A start or a stop may fall before the cycle's first call or
// between the two. Whatever the order and the moment, both files hold the same cycles: cycle
// c is c in the sent file and -c in the received one.
TEST(Recorder, BothFilesStartAndEndOnTheSameCycleWhereverTheRequestFalls) {
    struct Case {
        bool out_first, start_between, stop_between;
    };
    for (const bool out_first : {false, true})
        for (const bool start_between : {false, true})
            for (const bool stop_between : {false, true}) {
                const Case c{out_first, start_between, stop_between};
                SCOPED_TRACE(testing::Message() << "playout first " << c.out_first
                                                << ", start between " << c.start_between
                                                << ", stop between " << c.stop_between);
                TempDir dir;
                RecordTap tap;
                Recorder rec(tap);
                std::thread stopper;
                // Stop runs on its own thread, as it waits for the callbacks to answer it.
                const auto begin_stop = [&] {
                    // Returns only once the tap shows the request. Without that wait the new
                    // thread might run late, and the cycle on which the recording ends would be
                    // down to the scheduler.
                    stopper = std::thread([&] { rec.stop(); });
                    return within(2s, [&] { return tap.stop_pending(); });
                };
                // The device's clock, from now on: a stop waits for callbacks that still come.
                const std::int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count();
                for (int b = 1; b <= 20; ++b) {
                    // A whole block holds one value, the cycle number, so the first and last
                    // samples of a file tell which cycles it starts and ends on.
                    const std::vector<std::int16_t> in(2 * 480, static_cast<std::int16_t>(b));
                    const std::vector<std::int16_t> out(2 * 480, static_cast<std::int16_t>(-b));
                    // Nanoseconds on the steady clock, 20 ms per cycle. The second call of a cycle
                    // is stamped 1 ms after the first, which leaves a wide gap to the next cycle.
                    const std::int64_t t = base + b * 20'000'000LL;
                    const auto first = [&] {
                        if (c.out_first) tap.played(out.data(), 480, t);
                        else tap.captured(in.data(), 480, t);
                    };
                    const auto second = [&] {
                        if (c.out_first) tap.captured(in.data(), 480, t + 1'000'000);
                        else tap.played(out.data(), 480, t + 1'000'000);
                    };
                    if (b == 5 && !c.start_between)
                        ASSERT_EQ(rec.start(dir.path.string(), "R", "studio"), std::nullopt);
                    if (b == 15 && !c.stop_between) ASSERT_TRUE(begin_stop());
                    first();
                    if (b == 5 && c.start_between)
                        ASSERT_EQ(rec.start(dir.path.string(), "R", "studio"), std::nullopt);
                    if (b == 15 && c.stop_between) ASSERT_TRUE(begin_stop());
                    second();
                }
                // The cycles after 15 give the stop the callbacks it waits for. Only after the
                // join are the files finished and fit to read.
                stopper.join();
                const RecordingStatus st = rec.status();
                const auto sent = read_file(st.sent_path);
                const auto received = read_file(st.received_path);
                ASSERT_TRUE(sent && received);
                // Guards front() and back() below, which are undefined on an empty vector.
                ASSERT_GT(sent->info.frames, 0);
                EXPECT_EQ(sent->info.frames, received->info.frames);
                // A start between the two calls has missed half of cycle 5, so both files begin at
                // 6. A start before the first call takes 5 whole.
                EXPECT_EQ(sent->samples.front(), c.start_between ? 6 : 5);
                EXPECT_EQ(received->samples.front(), -sent->samples.front());
                // A stop between the calls lets cycle 15 finish in both files, while one before
                // the first call ends them at 14. Start before and stop between thus gives 5 to
                // 15, 11 cycles.
                EXPECT_EQ(sent->samples.back(), c.stop_between ? 15 : 14);
                EXPECT_EQ(received->samples.back(), -sent->samples.back());
                EXPECT_FALSE(tap.armed());
            }
}

TEST(Recorder, AFileLeftOpenReadsUpToTheLastHeaderRefresh) {
    TempDir dir;
    RecordTap tap;
    Recorder rec(tap, {.byte_limit = std::nullopt, .header_every = 200ms});
    ASSERT_EQ(rec.start(dir.path.string(), "R", "studio"), std::nullopt);
    const std::string path = rec.status().sent_path;
    // Only the captured side gets audio, and the sent file must still grow to its full length
    // without the other.
    for (int b = 0; b < 100; ++b)
        tap.captured(ramp(b, 480).data(), 480);
    // As a reader sees it while the program still runs, or after it was killed.
    EXPECT_TRUE(within(10s, [&] {
        // Opens the file afresh on each poll. rec.stop() is not called before this, so the count
        // of 48,000 frames can only come from a header refreshed during the recording.
        const auto r = read_file(path);
        return r && r->info.frames == 100 * 480;
    }));
}

TEST(Recorder, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
    TempDir dir;
    RecordTap tap;
    // The byte limit plays the full disk. A stereo 16-bit frame takes 4 bytes, so 200,000 bytes
    // are 50,000 frames, about 104 blocks; the loop's 150 blocks would need 288,000 bytes per
    // file.
    Recorder rec(tap, {.byte_limit = 200'000, .header_every = 100ms});
    std::atomic<int> reports{0};
    // Set before start, so it is in place before anything can fail. The counter is atomic because
    // the report can come while this thread is still feeding audio.
    rec.on_failed = [&](const RecordingStatus& s) {
        EXPECT_EQ(s.failure, RecordFailure::DiskFull);
        ++reports;
    };
    ASSERT_EQ(rec.start(dir.path.string(), "R", "studio"), std::nullopt);
    for (int b = 0; b < 150 && reports == 0; ++b) {
        tap.captured(ramp(b, 480).data(), 480);
        tap.played(ramp(b, 480).data(), 480);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(within(10s, [&] { return reports.load() == 1; }));
    const RecordingStatus st = rec.status();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.failure, RecordFailure::DiskFull);
    EXPECT_FALSE(st.detail.empty());
    EXPECT_FALSE(tap.armed());  // the callbacks are left alone from now on
    // Stopping after a failure must be harmless and must not report again, which the last line
    // checks.
    rec.stop();
    const auto kept = read_file(st.sent_path);
    ASSERT_TRUE(kept);
    // More than one block has to survive, so a file holding just a header or the first write does
    // not pass.
    EXPECT_GT(kept->info.frames, 480);
    EXPECT_LE(kept->info.frames * 4, 200'000);
    EXPECT_EQ(reports.load(), 1);
}

TEST(Recorder, ARemovedFolderStopsTheRecording) {
    TempDir dir;
    // Not created here: start has to make the folder itself, with a space in its name.
    const fs::path sub = dir.path / "Velmora Nuvessa";
    RecordTap tap;
    Recorder rec(tap, {.byte_limit = std::nullopt, .header_every = 50ms});
    ASSERT_EQ(rec.start(sub.string(), "R", "studio"), std::nullopt);
    tap.captured(ramp(0, 480).data(), 480);
    // On POSIX systems a deleted file that is still open can be written without error, so failing
    // writes alone would not show this. No audio follows either, so noticing it must not depend on
    // further callbacks.
    fs::remove_all(sub);
    ASSERT_TRUE(within(10s, [&] { return !rec.status().running; }));
    EXPECT_EQ(rec.status().failure, RecordFailure::FolderGone);
}

TEST(Recorder, AFolderThatCannotBeMadeIsReportedAtStart) {
    TempDir dir;
    // A regular file where a parent folder is needed makes creation fail for every user, root
    // included, which a permission bit would not.
    const fs::path blocker = dir.path / "file";
    { std::ofstream(blocker) << "x"; }
    RecordTap tap;
    Recorder rec(tap);
    const auto err = rec.start((blocker / "sub").string(), "R", "studio");
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->empty());
    // A failed start must leave the tap as it was, or the callbacks would go on feeding a
    // recording that does not exist.
    EXPECT_FALSE(tap.armed());
}

}  // namespace
}  // namespace vn
