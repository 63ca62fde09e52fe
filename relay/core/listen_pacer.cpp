// Pacing of an end's AUDIO towards its listeners.
#include "relay/core/listen_pacer.h"

#include <algorithm>

namespace vn {

namespace {
constexpr std::int64_t kRate = 48000;

std::int64_t samples_of(std::chrono::milliseconds d) {
    return d.count() * kRate / 1000;
}
}  // namespace

ListenPacer::ListenPacer(std::chrono::milliseconds burst, std::chrono::milliseconds queue,
                         std::size_t max_bytes)
    : burst_(std::max<std::int64_t>(samples_of(burst), 1)),
      queue_max_(std::max<std::int64_t>(samples_of(queue), 1)),
      max_bytes_(max_bytes),
      tokens_(burst_) {}

void ListenPacer::refill(Clock::time_point now) {
    if (refilled_ == Clock::time_point{}) refilled_ = now;
    if (now <= refilled_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - refilled_).count();
    const std::int64_t gained = us * kRate / 1000000;
    if (gained <= 0) return;
    tokens_ = std::min(burst_, tokens_ + gained);
    // Keep the remainder: only whole samples were credited.
    refilled_ += std::chrono::microseconds(gained * 1000000 / kRate);
    if (tokens_ == burst_) refilled_ = now;
}

void ListenPacer::push(Packet p, Clock::time_point now) {
    refill(now);
    queued_samples_ += p.samples;
    queued_bytes_ += p.payload.size();
    queue_.push_back(std::move(p));
    while (queue_.size() > 1 &&
           (queued_samples_ > queue_max_ || queued_bytes_ > max_bytes_)) {
        // The oldest goes: a listener hears the latest audio, never a growing delay.
        const Packet& old = queue_.front();
        queued_samples_ -= old.samples;
        queued_bytes_ -= old.payload.size();
        const std::int64_t restart = old.restart;
        queue_.pop_front();
        ++dropped_;
        broke_ = true;
        // A restart carried by a dropped packet still holds for the packet after it.
        if (restart >= 0 && queue_.front().restart < 0) queue_.front().restart = 0;
    }
}

bool ListenPacer::pop(Clock::time_point now, Packet& out) {
    if (queue_.empty()) return false;
    refill(now);
    // One packet may overdraw, so that a packet longer than the burst still goes.
    if (tokens_ <= 0) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    queued_samples_ -= out.samples;
    queued_bytes_ -= out.payload.size();
    tokens_ -= out.samples;
    if (broke_) {
        broke_ = false;
        if (out.restart < 0) out.restart = 0;
    }
    return true;
}

ListenPacer::Clock::time_point ListenPacer::next_due(Clock::time_point now) const {
    if (queue_.empty()) return Clock::time_point::max();
    if (tokens_ > 0) return now;
    const std::int64_t owed = 1 - tokens_;
    return refilled_ + std::chrono::microseconds(owed * 1000000 / kRate + 1);
}

std::deque<ListenPacer::Packet> ListenPacer::take_all() {
    std::deque<Packet> out;
    out.swap(queue_);
    if (broke_ && !out.empty() && out.front().restart < 0) out.front().restart = 0;
    broke_ = false;
    queued_samples_ = 0;
    queued_bytes_ = 0;
    return out;
}

}  // namespace vn
