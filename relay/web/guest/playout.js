// The page's receive buffer, run inside the playout worklet: frames by sequence number,
// a prefill to the target, a missing frame covered by a faded repeat, a gap after an
// underrun skipped, a small rate correction that holds the fill at the target against the
// two clocks' drift, and whole frames cut out (cross-faded) when a burst after a stall left
// the fill far above the target. No allocation once built: it runs on the audio thread.

export const FRAME = 960; // samples per channel in a 20 ms frame at 48 kHz
const SLOTS = 64; // frames held at most (1.28 s); older ones give way
const FIFO = FRAME * 4;
const FADE = 240; // 5 ms
const MAX_PPM = 1000;
const GAIN_PPM_PER_MS = 20; // correction per ms of smoothed fill error
const EMA = 0.002; // per render quantum: a time constant of ~1.3 s at 128-sample quanta
// The rate correction alone would take minutes to win back a burst's hundreds of ms: past
// CUT_FROM_MS over the target (smoothed and now) frames are cut until the fill is back at
// the target (plus CUT_TO_MS), where the rate takes over again.
const CUT_FROM_MS = 60;
const CUT_TO_MS = 0;
// Only on a steady path: after an underrun or a covered frame the excess is what the next
// stall will need, and cutting it would trade the delay for dropouts.
const STEADY_FRAMES = 500; // 10 s

export class PlayoutBuffer {
  constructor(targetFrames = 4) {
    this.target = targetFrames;
    this.slotSeq = new Uint32Array(SLOTS);
    this.held = new Uint8Array(SLOTS);
    this.slotL = Array.from({ length: SLOTS }, () => new Float32Array(FRAME));
    this.slotR = Array.from({ length: SLOTS }, () => new Float32Array(FRAME));
    this.fifoL = new Float32Array(FIFO);
    this.fifoR = new Float32Array(FIFO);
    this.lastL = new Float32Array(FRAME);
    this.lastR = new Float32Array(FRAME);
    this.fifoLen = 0;
    this.pos = 0; // fractional read position in the FIFO
    this.next = -1; // the sequence number to play next
    this.count = 0; // frames held
    this.playing = false;
    this.missingRun = 0;
    this.fadeIn = 0;
    this.ema = null;
    this.ppm = 0;
    this.underruns = 0;
    this.concealed = 0;
    this.late = 0;
    this.dropped = 0;
    this.cut = 0;
    this.cutting = false;
    this.steady = 0; // frames played since the last one covered
  }

  setTarget(frames) { this.target = Math.max(1, Math.min(frames, SLOTS - 8)); }

  // A decoded frame (seq as an unsigned 32-bit number; planar samples).
  push(seq, left, right) {
    seq >>>= 0;
    if (this.next >= 0 && ((seq - this.next) | 0) < 0) { this.late++; return; }
    if (this.next >= 0 && ((seq - this.next) | 0) >= SLOTS) {
      // Far ahead: the frames in between will never fit; start again from here.
      this.dropped += this.count;
      this.clearSlots();
      this.next = seq;
    }
    const i = seq % SLOTS;
    if (this.held[i]) {
      if (this.slotSeq[i] === seq) return; // a duplicate
      this.dropped++; // an older frame gives way
      this.count--;
    }
    this.slotSeq[i] = seq;
    this.held[i] = 1;
    this.count++;
    this.slotL[i].set(left.subarray(0, FRAME));
    this.slotR[i].set((right ?? left).subarray(0, FRAME));
    if (this.next < 0) this.next = seq;
  }

  clearSlots() {
    this.held.fill(0);
    this.count = 0;
  }

  // The lowest sequence number held, or -1.
  oldest() {
    let best = -1;
    for (let i = 0; i < SLOTS; ++i) {
      if (!this.held[i]) continue;
      const s = this.slotSeq[i];
      if (best === -1 || ((s - best) | 0) < 0) best = s;
    }
    return best;
  }

  // Frames from the next to play (before a start: the oldest held) up to the newest held.
  spanFrames() {
    if (this.count === 0 || this.next < 0) return 0;
    const from = this.playing ? this.next : this.oldest();
    let newest = from;
    for (let i = 0; i < SLOTS; ++i) {
      if (this.held[i] && ((this.slotSeq[i] - newest) | 0) > 0) newest = this.slotSeq[i];
    }
    return ((newest - from) | 0) + 1;
  }

  fillMs() {
    return ((this.spanFrames() * FRAME) + (this.fifoLen - this.pos)) / 48;
  }

  // One frame into the FIFO: the next one, a cover for a missing one, or nothing.
  pullFrame() {
    if (!this.playing) {
      if (this.spanFrames() < this.target) return false;
      // After an underrun the numbers the sender skipped meanwhile are not waited for.
      this.next = this.oldest();
      this.playing = true;
      this.fadeIn = FADE;
    }
    const i = (this.next >>> 0) % SLOTS;
    const after = (this.next + 1) >>> 0;
    const j = after % SLOTS;
    if (this.held[i] && this.slotSeq[i] === this.next && this.held[j] && this.slotSeq[j] === after &&
        this.shouldCut()) {
      // Frame `next` goes: its start, which continues what was played, fades into the next.
      this.appendCrossFade(this.slotL[i], this.slotR[i], this.slotL[j], this.slotR[j]);
      this.lastL.set(this.slotL[j]);
      this.lastR.set(this.slotR[j]);
      this.held[i] = 0;
      this.held[j] = 0;
      this.count -= 2;
      this.missingRun = 0;
      this.cut++;
      this.next = (after + 1) >>> 0;
      return true;
    }
    if (this.held[i] && this.slotSeq[i] === this.next) {
      this.appendFrame(this.slotL[i], this.slotR[i], 1);
      this.lastL.set(this.slotL[i]);
      this.lastR.set(this.slotR[i]);
      this.held[i] = 0;
      this.count--;
      this.missingRun = 0;
      this.steady++;
    } else {
      // Missing: the last frame once more, fading out; silence after that.
      if (this.count === 0 && this.missingRun === 0) this.underruns++;
      this.concealed++;
      this.steady = 0;
      this.appendFrame(this.lastL, this.lastR, this.missingRun === 0 ? -1 : 0);
      this.missingRun++;
      if (this.count === 0) this.playing = false;
    }
    this.next = (this.next + 1) >>> 0;
    return true;
  }

  shouldCut() {
    const want = this.target * (FRAME / 48) + FRAME / 96;
    const fill = this.fillMs();
    if (!this.cutting && this.steady >= STEADY_FRAMES && this.ema !== null &&
        this.ema > want + CUT_FROM_MS && fill > want + CUT_FROM_MS) {
      this.cutting = true;
    }
    // A cut takes a frame off the fill; stop where that would go under the mark.
    if (this.cutting && fill - FRAME / 48 < want + CUT_TO_MS) {
      this.cutting = false;
      this.ema = fill; // the smoothed fill starts again from what is there now
    }
    return this.cutting;
  }

  appendCrossFade(goneL, goneR, l, r) {
    const at = this.fifoLen;
    for (let n = 0; n < FRAME; ++n) {
      const g = n < FADE ? n / FADE : 1;
      this.fifoL[at + n] = l[n] * g + (n < FADE ? goneL[n] * (1 - g) : 0);
      this.fifoR[at + n] = r[n] * g + (n < FADE ? goneR[n] * (1 - g) : 0);
    }
    this.fifoLen += FRAME;
  }

  // gain: 1 = as is (with a fade-in after a start), -1 = fade out, 0 = silence.
  appendFrame(l, r, gain) {
    const at = this.fifoLen;
    for (let n = 0; n < FRAME; ++n) {
      let g = gain === 1 ? 1 : gain === -1 ? 1 - n / FRAME : 0;
      if (gain === 1 && this.fadeIn > 0) g *= 1 - this.fadeIn-- / FADE;
      this.fifoL[at + n] = l[n] * g;
      this.fifoR[at + n] = r[n] * g;
    }
    this.fifoLen += FRAME;
  }

  // Fills one render quantum (any length up to a frame).
  render(outL, outR) {
    const n = outL.length;
    if (this.playing) this.steer();
    const step = 1 + this.ppm / 1e6;
    for (let k = 0; k < n; ++k) {
      while (this.pos + 1 >= this.fifoLen) {
        if (!this.pullFrame()) break;
      }
      if (this.pos + 1 >= this.fifoLen) {
        outL[k] = 0;
        if (outR) outR[k] = 0;
        continue;
      }
      const i = Math.floor(this.pos);
      const f = this.pos - i;
      outL[k] = this.fifoL[i] + (this.fifoL[i + 1] - this.fifoL[i]) * f;
      if (outR) outR[k] = this.fifoR[i] + (this.fifoR[i + 1] - this.fifoR[i]) * f;
      this.pos += step;
    }
    // Keep the unread tail (and the sample interpolation needs) at the FIFO's start.
    const drop = Math.floor(this.pos);
    if (drop > 0) {
      this.fifoL.copyWithin(0, drop, this.fifoLen);
      this.fifoR.copyWithin(0, drop, this.fifoLen);
      this.fifoLen -= drop;
      this.pos -= drop;
    }
  }

  // The rate follows the smoothed fill error; never a jump back to exactly 1/1.
  steer() {
    const fill = this.fillMs();
    this.ema = this.ema === null ? fill : this.ema + EMA * (fill - this.ema);
    const want = this.target * (FRAME / 48) + FRAME / 96;
    const err = this.ema - want;
    this.ppm = Math.max(-MAX_PPM, Math.min(MAX_PPM, err * GAIN_PPM_PER_MS));
  }

  stats() {
    return {
      level: this.spanFrames(),
      latencyMs: Math.round(this.fillMs()),
      ppm: Math.round(this.ppm),
      underruns: this.underruns,
      concealed: this.concealed,
      late: this.late,
      dropped: this.dropped,
      cut: this.cut,
    };
  }
}
