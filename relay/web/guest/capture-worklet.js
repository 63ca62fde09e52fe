// Cuts the microphone into 20 ms stereo frames for the encoder. Frame buffers come back
// from the page once encoded, so steady capture makes no garbage on the audio thread.
const FRAME = 960;

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.free = [];
    this.cur = null;
    this.n = 0;
    this.peak = 0;
    this.port.onmessage = (e) => { if (e.data?.give) this.free.push(e.data.give); };
  }

  take() {
    return this.free.pop() ?? new Float32Array(2 * FRAME); // planar: left, then right
  }

  process(inputs) {
    const inp = inputs[0];
    if (!inp || inp.length === 0) return true;
    const L = inp[0];
    const R = inp[1] ?? inp[0];
    for (let i = 0; i < L.length; ++i) {
      if (!this.cur) this.cur = this.take();
      this.cur[this.n] = L[i];
      this.cur[FRAME + this.n] = R[i];
      const a = Math.max(Math.abs(L[i]), Math.abs(R[i]));
      if (a > this.peak) this.peak = a;
      if (++this.n === FRAME) {
        this.port.postMessage({ frame: this.cur, peak: this.peak }, [this.cur.buffer]);
        this.cur = null;
        this.n = 0;
        this.peak = 0;
      }
    }
    return true;
  }
}
registerProcessor('vn-capture', Capture);
