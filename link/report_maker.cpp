/*
 * Turns the arrival times of numbered audio packets into reports on queueing, arrival rate and
 * loss. on_audio measures how late a packet came against a slowly moving baseline and keeps the
 * least lateness of the current time slot. A packet in a later slot makes close_slot judge the
 * finished one against a short history; if that yields no report, ramp looks for a steady climb
 * over the latest frames. Both draw on the same window counters and clear them when they report.
 */
#include "link/report_maker.h"

#include <algorithm>
#include <cmath>

namespace vn {

namespace {

// Clamps before narrowing, so 70000 becomes 65535 instead of wrapping to 4464.
std::uint16_t clamp16(double v) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

}  // namespace

void ReportMaker::restart(std::uint32_t seq, double t_ms) {
    have_ = true;
    last_seq_ = seq;
    unwrapped_ = 0;
    base_ = t_ms;
    base_t_ = t_ms;
    t0_ = t_ms;
    slot_ = 0;
    slot_has_ = false;
    history_n_ = 0;
    recent_n_ = 0;
    ramp_slot_ = -1;
}

std::optional<Report> ReportMaker::on_audio(std::uint32_t seq, std::size_t wire_bytes,
                                            double t_ms) {
    std::optional<Report> due;
    bool late_counts = true;
    if (!have_) {
        restart(seq, t_ms);
        window_from_ = t_ms;
    } else {
        // The signed difference survives wrap-around: 2 after 0xFFFFFFFE gives 4, so three numbers
        // count as lost.
        const auto diff = static_cast<std::int32_t>(seq - last_seq_);
        if (diff > static_cast<std::int32_t>(kRenumber) ||
            diff < -static_cast<std::int32_t>(kRenumber)) {
            // A sender that started over: its numbers say nothing about the old ones' times.
            if (slot_has_) due = close_slot(t_ms);
            // The window counters are left alone, so traffic not yet reported goes into the next
            // report.
            restart(seq, t_ms);
        } else if (diff <= 0) {
            late_counts = false;  // a number seen before: nothing to learn of the path
        } else {
            if (diff > 1) lost_ += static_cast<std::uint32_t>(diff - 1);
            unwrapped_ += diff;
            last_seq_ = seq;
        }
    }
    if (late_counts) {
        // Each number stands for 20 ms. Arrivals at 1000, 1020 and 1055 ms give offsets 1000, 1000
        // and 1015, so the third is 15 ms late, creep aside.
        const double offset = t_ms - 20.0 * static_cast<double>(unwrapped_);
        base_ += kCreepMsPerS * (t_ms - base_t_) / 1000.0;
        base_t_ = t_ms;
        // Lowering the baseline before the subtraction keeps lateness from going negative.
        base_ = std::min(base_, offset);
        const double late = offset - base_;
        const auto slot = static_cast<std::int64_t>(std::floor((t_ms - t0_) / kSlotMs));
        if (slot > slot_) {
            if (slot_has_ && !due) due = close_slot(t0_ + static_cast<double>(slot_ + 1) * kSlotMs);
            slot_ = slot;
            slot_has_ = false;
        }
        // The minimum ignores single delayed frames; a real queue holds up all of them.
        slot_least_ = slot_has_ ? std::min(slot_least_, late) : late;
        slot_has_ = true;
        for (std::size_t i = recent_.size() - 1; i > 0; --i)
            recent_[i] = recent_[i - 1];
        recent_[0] = {t_ms, late, wire_bytes};
        recent_n_ = std::min(recent_n_ + 1, static_cast<int>(recent_.size()));
        if (!due) due = ramp(t_ms);
    }
    // Counted after any report was made, so this packet belongs to the next window.
    bytes_ += wire_bytes;
    ++packets_;
    return due;
}

std::optional<Report> ReportMaker::ramp(double t_ms) {
    // kRampFrames steps need one frame more, and a slot yields at most one ramp report.
    if (recent_n_ < kRampFrames + 1 || ramp_slot_ == slot_) return std::nullopt;
    double least = 1e9, most = 0.0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kRampFrames; ++i) {
        const double step = recent_[i].late - recent_[i + 1].late;
        least = std::min(least, step);
        most = std::max(most, step);
        bytes += recent_[i].bytes;
    }
    const double rise = recent_[0].late - recent_[kRampFrames].late;
    if (least < kRampStepMs || most > kRampAlike * least || rise < kRampMs) return std::nullopt;
    ramp_slot_ = slot_;
    // What the path carries is what these frames took to come: the window since the last
    // report still holds the time before the queue.
    const double span = t_ms - recent_[kRampFrames].t;
    Report r;
    r.from = Report::From::FarEnd;
    r.flags = Report::kQueue;
    r.window_ms = clamp16(span);
    r.arrival_kbps = clamp16(static_cast<double>(bytes) * 8.0 / span);
    r.queue_ms = clamp16(recent_[0].late);
    r.packets = clamp16(packets_);
    r.lost = clamp16(lost_);
    window_from_ = t_ms;
    bytes_ = 0;
    packets_ = 0;
    lost_ = 0;
    last_flags_ = r.flags;
    return r;
}

std::optional<Report> ReportMaker::close_slot(double slot_end_ms) {
    const double value = slot_least_;
    const int n = history_n_;
    const bool falling = n > 0 && value < history_[0] - kFallMs;
    double least_before = value;
    for (int i = 0; i < std::min(n, kRiseSlots); ++i)
        least_before = std::min(least_before, history_[static_cast<std::size_t>(i)]);
    // The length check comes first, so history entries that were never filled are not read.
    bool standing = n >= kStandingSlots - 1 && value >= kStandingMs &&
                    value >= history_[kStandingSlots - 2] - 2 * kFallMs;
    for (int i = 0; standing && i < kStandingSlots - 1; ++i)
        standing = history_[static_cast<std::size_t>(i)] >= kStandingMs;
    std::uint8_t flags = 0;
    if (!falling && value >= kQueueMs && (value - least_before >= kRiseMs || standing))
        flags |= Report::kQueue;
    if (falling && value >= kDrainingMs) flags |= Report::kDraining;
    for (std::size_t i = kStandingSlots - 1; i > 0; --i)
        history_[i] = history_[i - 1];
    history_[0] = value;
    history_n_ = std::min(n + 1, kStandingSlots);
    slot_has_ = false;

    const double window = slot_end_ms - window_from_;
    // A change of flags also counts, so the end of a queue is reported once even with no flag set.
    const bool due = flags != 0 || lost_ > 0 || flags != last_flags_ || window >= kQuietMs;
    // Without a report the counters stay, and the window grows into the next slot.
    if (!due || packets_ == 0 || window <= 0.0) return std::nullopt;
    Report r;
    r.from = Report::From::FarEnd;
    r.flags = flags;
    r.window_ms = clamp16(window);
    r.arrival_kbps = clamp16(static_cast<double>(bytes_) * 8.0 / window);  // bits per ms
    r.queue_ms = clamp16(value);
    r.packets = clamp16(packets_);
    r.lost = clamp16(lost_);
    window_from_ = slot_end_ms;
    bytes_ = 0;
    packets_ = 0;
    lost_ = 0;
    last_flags_ = flags;
    return r;
}

}  // namespace vn
