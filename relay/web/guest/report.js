// What this end sees of the far end's AUDIO, for the REPORTs it sends back: the rate it
// arrives at, the queueing delay it meets on the way and the frames that never came. A
// queue delays every frame, so each 250 ms slot is judged by its least late frame: a
// stall's release and jitter leave some frames on time and do not read as a queue. Jitter
// behind TCP's order comes in runs that keep whole slots late, but stays within its bounds,
// where a queue keeps rising (or stands for seconds): that is what is called a queue.
// No timers inside: the caller passes a steady clock's time in milliseconds.
import { FROM_FAR_END, REPORT_QUEUE, REPORT_DRAINING } from './protocol.js';

export const SLOT_MS = 250;
export const FRAME_MS = 20;
export const QUEUE_MS = 40;        // a slot this late at least, not falling, is a queue when ...
export const RISE_MS = 60;         // ... it rose this much over the least of the slots before,
export const RISE_SLOTS = 3;
export const STANDING_MS = 100;    // ... or it and the slots before it were all this late
export const STANDING_SLOTS = 8;
export const DRAINING_MS = 20;     // a slot this late, and falling, is draining
export const FALL_MS = 5;          // a fall by more than this is a drain, not noise
export const QUIET_MS = 1000;      // a report at least this often while nothing changes
export const RENUMBER = 50;        // a jump past this many numbers is a new numbering
// A queue filling fast is seen frame by frame, before its slot ends: RAMP_FRAMES frames in a
// row each at least RAMP_STEP_MS later than the one before, by steps alike (none over
// RAMP_ALIKE times another), RAMP_MS in all. Jitter behind TCP's order jumps up and falls
// back frame by frame; it does not climb in even steps.
export const RAMP_FRAMES = 5;
export const RAMP_STEP_MS = 10;
export const RAMP_ALIKE = 2;
export const RAMP_MS = 80;
// How fast the path's earliest creeps up: a sender whose clock runs slow sends a little
// later every second, which is not a queue.
export const CREEP_PER_MS = 1 / 1000;

export class ReportMaker {
  constructor() { this.reset(); }

  // A new link: nothing of the old one counts.
  reset() {
    this.start = null;        // the first slot's start
    this.slot = 0;            // the index of the slot being filled
    this.window = null;       // the last report's end (or the first frame's arrival)
    this.packets = 0;
    this.bytes = 0;
    this.lost = 0;
    this.lastFlags = 0;
    this.restartDelay();
  }

  restartDelay() {
    this.last = null;         // the highest number so far, counted on past the wrap
    this.base = null;         // the path's earliest offset
    this.baseAt = 0;
    this.slotMin = null;      // the least lateness in the slot being filled
    this.history = [];        // the last slots' values, newest first
    this.recent = [];         // the last frames' arrival, lateness and size, newest first
    this.rampSlot = -1;       // the slot a ramp was last reported in
  }

  // One AUDIO packet: its number, its bytes on the wire (with the TCP length prefix) and
  // its arrival. Returns the report that the slot ending before it made, or null.
  audio(seq, bytes, now) {
    const out = this.poll(now);
    if (this.start === null) {
      this.start = now;
      this.slot = 0;
      this.window = now;
    }
    let n;
    if (this.last === null) {
      n = seq >>> 0;
    } else {
      const step = ((seq >>> 0) - (this.last % 2 ** 32)) | 0; // -2^31 .. 2^31-1 across the wrap
      if (Math.abs(step) > RENUMBER) {
        this.restartDelay();
        n = seq >>> 0;
      } else {
        n = this.last + step;
        if (step > 1) this.lost += step - 1;
      }
    }
    if (this.last === null || n > this.last) this.last = n;

    const offset = now - FRAME_MS * n;
    if (this.base === null) {
      this.base = offset;
    } else {
      this.base = Math.min(this.base + (now - this.baseAt) * CREEP_PER_MS, offset);
    }
    this.baseAt = now;
    const late = offset - this.base;
    this.slotMin = this.slotMin === null ? late : Math.min(this.slotMin, late);
    this.recent.unshift({ at: now, late, bytes });
    if (this.recent.length > RAMP_FRAMES + 1) this.recent.pop();
    const ramp = out ? null : this.ramp(now);
    this.packets++;
    this.bytes += bytes;
    return out ?? ramp;
  }

  // A queue filling fast, reported at once with what these frames took to come (the window
  // since the last report still holds the time before the queue).
  ramp(now) {
    const r = this.recent;
    if (r.length < RAMP_FRAMES + 1 || this.rampSlot === this.slot) return null;
    const steps = r.slice(0, RAMP_FRAMES).map((f, i) => f.late - r[i + 1].late);
    const least = Math.min(...steps);
    if (least < RAMP_STEP_MS || Math.max(...steps) > RAMP_ALIKE * least) return null;
    if (r[0].late - r[RAMP_FRAMES].late < RAMP_MS) return null;
    this.rampSlot = this.slot;
    const span = now - r[RAMP_FRAMES].at;
    const bytes = r.slice(0, RAMP_FRAMES).reduce((sum, f) => sum + f.bytes, 0);
    const out = {
      from: FROM_FAR_END,
      flags: REPORT_QUEUE,
      windowMs: Math.round(span),
      arrivalKbps: Math.floor((bytes * 8) / span),
      queueMs: Math.round(r[0].late),
      packets: this.packets,
      lost: this.lost,
    };
    this.window = now;
    this.packets = this.bytes = this.lost = 0;
    this.lastFlags = REPORT_QUEUE;
    return out;
  }

  // Closes the slot when its time is over. Returns the report it made, or null.
  poll(now) {
    if (this.start === null) return null;
    const index = Math.floor((now - this.start) / SLOT_MS);
    if (index <= this.slot) return null;
    const end = this.start + (this.slot + 1) * SLOT_MS;
    this.slot = index;
    if (this.slotMin === null) return null; // an empty slot has no value
    const value = this.slotMin;
    this.slotMin = null;
    const h = this.history;
    const falling = h.length > 0 && value < h[0] - FALL_MS;
    const leastBefore = Math.min(value, ...h.slice(0, RISE_SLOTS));
    const standing = h.length >= STANDING_SLOTS - 1 && value >= STANDING_MS &&
      value >= h[STANDING_SLOTS - 2] - 2 * FALL_MS &&
      h.slice(0, STANDING_SLOTS - 1).every((v) => v >= STANDING_MS);
    h.unshift(value);
    if (h.length > STANDING_SLOTS) h.pop();
    let flags = 0;
    if (value >= QUEUE_MS && !falling && (value - leastBefore >= RISE_MS || standing)) flags |= REPORT_QUEUE;
    if (value >= DRAINING_MS && falling) flags |= REPORT_DRAINING;

    const windowMs = end - this.window;
    const due = flags !== 0 || this.lost > 0 || flags !== this.lastFlags || windowMs >= QUIET_MS;
    if (!due || this.packets === 0) return null;
    const r = {
      from: FROM_FAR_END,
      flags,
      windowMs: Math.round(windowMs),
      arrivalKbps: windowMs > 0 ? Math.floor((this.bytes * 8) / windowMs) : 0,
      queueMs: Math.round(value),
      packets: this.packets,
      lost: this.lost,
    };
    this.window = end;
    this.packets = this.bytes = this.lost = 0;
    this.lastFlags = flags;
    return r;
  }
}
