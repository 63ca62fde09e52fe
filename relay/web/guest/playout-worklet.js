// Plays the peer from the receive buffer; reports the buffer and the output peak.
import { PlayoutBuffer } from './playout.js';

const REPORT_QUANTA = 19; // about every 50 ms

class Playout extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.buf = new PlayoutBuffer(options.processorOptions?.targetFrames ?? 4);
    this.enabled = true;
    this.peak = 0;
    this.q = 0;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.frame) {
        this.buf.push(m.seq, m.frame.subarray(0, 960), m.frame.subarray(960));
      } else if (m.reset) {
        this.buf = new PlayoutBuffer(this.buf.target);
      } else if ('enabled' in m) {
        this.enabled = m.enabled;
        if (!m.enabled) this.buf = new PlayoutBuffer(this.buf.target);
      } else if (m.target) {
        this.buf.setTarget(m.target);
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const L = out[0];
    const R = out[1] ?? null;
    if (this.enabled) {
      this.buf.render(L, R);
    } else {
      L.fill(0);
      R?.fill(0);
    }
    for (let i = 0; i < L.length; ++i) {
      const a = Math.abs(L[i]);
      if (a > this.peak) this.peak = a;
      if (R && Math.abs(R[i]) > this.peak) this.peak = Math.abs(R[i]);
    }
    if (++this.q >= REPORT_QUANTA) {
      this.port.postMessage({ stats: this.buf.stats(), peak: this.peak });
      this.q = 0;
      this.peak = 0;
    }
    return true;
  }
}
registerProcessor('vn-playout', Playout);
