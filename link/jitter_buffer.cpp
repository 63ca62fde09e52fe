// Jitter buffer on a fixed ring of packet slots indexed by distance from _next.
#include "link/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vn {

namespace {

// Rounds down to whole frames: 50 ms gives 2. Negative targets become 0, large ones stop at
// JITTER_MAX_TARGET.
int target_frames(int target_ms) {
    return std::clamp(target_ms / FRAME_MS, 0, JITTER_MAX_TARGET);
}

}  // namespace

// The output callback updates these counts while other threads may read them; an atomic built on a
// lock could make it wait.
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// The ring gets its size here, so push and pop never allocate.
JitterBuffer::JitterBuffer(int target_ms)
    : _target(target_frames(target_ms)),
      _start_frames(static_cast<std::size_t>(_target)),
      _slots(static_cast<std::size_t>(target_frames(target_ms)) + JITTER_SLACK) {}

// Valid only while seq lies less than one ring length ahead of _next. The unsigned subtraction
// survives wrap-around: _next 0xFFFFFFFE and seq 2 give distance 4.
JitterBuffer::Slot& JitterBuffer::_slot(std::uint32_t seq) {
    return _slots[(_head + static_cast<std::uint32_t>(seq - _next)) % _slots.size()];
}

// Leaves _next and _end stale; with _started false, the next push sets both from its own number.
// Discarded packets are not counted here.
void JitterBuffer::_clear() {
    for (Slot& s : _slots)
        s.used = false;
    _count.store(0, std::memory_order_relaxed);
    _head = 0;
    _started = false;
    _filling = true;
    _resume = false;
}

void JitterBuffer::_drop_before(std::uint32_t new_next) {
    const std::uint32_t n = new_next - _next;
    // The jump passes every slot, so the whole ring is emptied at once. _clear also unsets
    // _started, which must be set again or the next push would restart the numbering.
    if (n >= _slots.size()) {
        _overflow.fetch_add(_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        _clear();
        _started = true;
        _next = new_next;
        _end = new_next;
        return;
    }
    std::size_t count = _count.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < n; ++i) {
        Slot& s = _slots[_head];
        if (s.used) {
            s.used = false;
            --count;
            _overflow.fetch_add(1, std::memory_order_relaxed);
        }
        _head = (_head + 1) % _slots.size();
    }
    _next = new_next;
    _count.store(count, std::memory_order_relaxed);
}

void JitterBuffer::push(std::uint32_t seq, std::span<const std::uint8_t> payload) {
    // Checked before any state changes, since the copy into the slot has no bound of its own.
    if (payload.size() > MAX_PAYLOAD) return;
    if (_started) {
        // Everything is measured forward from _next, modulo 2^32: packets held lie in
        // [_next, _end), and up to JITTER_RESYNC past the newest is still this numbering.
        const std::uint32_t ahead = seq - _next;
        // A number behind _next wraps to a huge distance and lands here too: with _next 100, seq
        // 98 is 2 behind, so late.
        if (ahead >= (_end - _next) + JITTER_RESYNC) {
            if (_next - seq <= JITTER_RESYNC) {  // late: its turn has passed
                _late.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            _clear();  // a new numbering
        }
    }
    // The first arrival becomes the front: if 7 comes before 6, then 6 counts as late.
    if (!_started) {
        _started = true;
        _next = seq;
        _end = seq;
    }

    const std::size_t cap = _slots.size();
    // Makes seq fit the last slot: with 10 slots, _next 100 and seq 112, the front moves to 103
    // and 100 to 102 go.
    if (seq - _next >= cap) _drop_before(seq - static_cast<std::uint32_t>(cap - 1));
    Slot& s = _slot(seq);
    std::memcpy(s.bytes.data(), payload.data(), payload.size());
    s.len = static_cast<std::uint16_t>(payload.size());
    // A duplicate overwrites the bytes but must not be counted twice.
    if (!s.used) {
        s.used = true;
        _count.fetch_add(1, std::memory_order_relaxed);
    }
    if (seq - _next >= _end - _next) _end = seq + 1;
    if (_filling && _count.load(std::memory_order_relaxed) >= _start_frames) {
        _filling = false;
        _resume = true;
    }
}

void JitterBuffer::push(std::uint32_t seq, const Frame& frame) {
    push(seq, std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), FRAME_BYTES));
}

// Needs at least one held packet, or the loop would not end; both callers check the count first.
void JitterBuffer::_skip_to_held() {
    std::uint32_t n = 0;
    while (!_slots[_head].used) {
        _head = (_head + 1) % _slots.size();
        ++_next;
        ++n;
    }
    _skipped.fetch_add(n, std::memory_order_relaxed);
}

JitterBuffer::Pop JitterBuffer::pop_packet(std::span<const std::uint8_t>& out) {
    if (_filling || !_started) return Pop::Waiting;
    std::size_t count = _count.load(std::memory_order_relaxed);
    // Dry only when a turn finds nothing: a frame that came after the last one was taken, in
    // time for its turn, plays on rather than waiting for a refill.
    if (count == 0) {
        _filling = true;
        return Pop::Waiting;
    }
    if (count > 0 && !_slots[_head].used) {
        // A gap at the head: skipped when playback is just (re)starting (what ran dry was
        // covered already), or, when it is long, covered by one missing frame only.
        if (_resume) {
            _skip_to_held();
        } else {
            bool long_gap = true;
            for (std::uint32_t i = 1; i < JITTER_SKIP_GAP; ++i) {
                if (_slots[(_head + i) % _slots.size()].used) {
                    long_gap = false;
                    break;
                }
            }
            if (long_gap) {
                _skip_to_held();
                _resume = false;
                return Pop::Missing;
            }
        }
    }
    _resume = false;
    Pop result = Pop::Missing;
    Slot& s = _slots[_head];
    if (s.used) {
        out = std::span<const std::uint8_t>(s.bytes.data(), s.len);
        result = Pop::Played;
        s.used = false;
        --count;
        _count.store(count, std::memory_order_relaxed);
    }
    _head = (_head + 1) % _slots.size();
    ++_next;
    return result;
}

JitterBuffer::Pop JitterBuffer::pop_into(Frame& out) {
    std::span<const std::uint8_t> p;
    const Pop r = pop_packet(p);
    if (r == Pop::Played) {
        // A packet that isn't raw PCM of one frame is consumed, but leaves out untouched.
        if (p.size() != FRAME_BYTES) return Pop::Missing;
        std::memcpy(out.data(), p.data(), FRAME_BYTES);
    }
    return r;
}

std::optional<Frame> JitterBuffer::pop() {
    Frame f;
    if (pop_into(f) != Pop::Played) return std::nullopt;
    return f;
}

std::size_t JitterBuffer::level() const {
    return _count.load(std::memory_order_relaxed);
}

void JitterBuffer::reset() {
    _clear();
}

int JitterBuffer::target() const {
    return _target;
}

void JitterBuffer::set_start_ms(float ms) {
    // Rounds up, unlike the constructor: 50 ms gives 3 frames. The level never falls below the
    // target, and matters only while filling.
    const auto frames = static_cast<std::size_t>(std::ceil(std::max(ms, 0.0f) / FRAME_MS));
    _start_frames = std::clamp<std::size_t>(frames, static_cast<std::size_t>(_target),
                                            _slots.size() - 1);
}

}  // namespace vn
