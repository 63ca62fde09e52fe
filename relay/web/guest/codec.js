// Opus through WebCodecs, or the program's fallback (16-bit PCM, zlib) where a browser
// has no Opus. Frames are planar Float32 (960 left, then 960 right); payloads are what
// an AUDIO packet carries. Sequence numbers ride on the timestamps, 20 ms apart.

const SR = 48000;
const FRAME = 960;
const US = 20000;

export async function opusSupported(bitrate) {
  if (typeof AudioEncoder === 'undefined' || typeof AudioDecoder === 'undefined') return false;
  try {
    const e = await AudioEncoder.isConfigSupported(encoderConfig(bitrate));
    const d = await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: SR, numberOfChannels: 2 });
    return !!(e.supported && d.supported);
  } catch {
    return false;
  }
}

export const fallbackSupported = () =>
  typeof CompressionStream !== 'undefined' && typeof DecompressionStream !== 'undefined';

function encoderConfig(bitrate) {
  return {
    codec: 'opus', sampleRate: SR, numberOfChannels: 2, bitrate: bitrate * 1000,
    opus: { frameDuration: US, complexity: 9 },
  };
}

// Frames a new encoder takes before its packets replace the old one's: its look-ahead and
// analysis are filled with the same audio, so the studio's decoder goes on without a gap.
export const HANDOVER_FRAMES = 3;

const after = (seq, from) => ((seq - from) | 0) >= 0; // across the 2^32 wrap

// onPacket(seq, Uint8Array) for every frame encoded, in order, once each.
//
// A new bit rate needs configure(), and WebCodecs (Chromium at least) answers a configure()
// with another bit rate by a fresh encoder: frames queued before it still go through the
// old one, but the new one starts from silence, which the studio hears as a click and a
// few milliseconds missing. So a new rate gets an encoder of its own, fed the same frames
// alongside the old one for HANDOVER_FRAMES, and its packets take over from the next frame
// on; the old one is flushed and closed, and the new one's packets wait for its last.
export class OpusSender {
  constructor(bitrate, onPacket, onError) {
    this.onPacket = onPacket;
    this.onError = onError;
    this.cur = this.stage(bitrate);
    this.cur.open = true;
    this.next = null;
  }

  // The rate of the packets being sent, and the rate asked for.
  get kbps() { return this.cur.kbps; }
  get target() { return this.next?.kbps ?? this.cur.kbps; }

  stage(kbps) {
    // from, to: the numbers it sends, from its turn up to the next one's (null: no bound).
    const st = { kbps, from: null, to: null, open: false, held: [] };
    st.enc = new AudioEncoder({
      output: (chunk) => {
        const seq = Math.round(chunk.timestamp / US) >>> 0;
        // A newcomer's frames before its turn, and the old one's past it, are not sent.
        if ((st.from !== null && !after(seq, st.from)) || (st.to !== null && after(seq, st.to))) return;
        const data = new Uint8Array(chunk.byteLength);
        chunk.copyTo(data);
        if (st.open) this.onPacket(seq, data);
        else st.held.push([seq, data]);
      },
      error: (e) => this.failed(st, e),
    });
    st.enc.configure(encoderConfig(kbps));
    return st;
  }

  // A rate this browser's encoder refuses leaves the rate where it was; an encoder that
  // breaks while sending is replaced at once (a gap, but the guest stays on air).
  failed(st, e) {
    this.onError(e);
    if (st === this.next) {
      this.next = null;
    } else if (st === this.cur) {
      this.cur = this.stage(st.kbps);
      this.cur.open = true;
      this.cur.opened = Promise.resolve();
    }
  }

  setBitrate(kbps) {
    if (kbps === this.target) return;
    if (this.next) {
      this.next.enc.close();
      this.next = null;
    }
    if (kbps !== this.cur.kbps) this.next = this.stage(kbps);
  }

  encode(seq, planar) {
    const a = new AudioData({
      format: 'f32-planar', sampleRate: SR, numberOfFrames: FRAME, numberOfChannels: 2,
      timestamp: seq * US, data: planar,
    });
    const next = this.next;
    if (next && next.from === null) next.from = (seq + HANDOVER_FRAMES) >>> 0;
    if (next && seq === next.from) {
      const old = this.cur;
      old.to = seq;
      this.cur = next;
      this.next = null;
      const done = (old.opened ?? Promise.resolve())
        .then(() => old.enc.flush())
        .catch(() => {})
        .then(() => { if (old.enc.state !== 'closed') old.enc.close(); });
      next.opened = done.then(() => {
        next.open = true;
        for (const [s, d] of next.held) this.onPacket(s, d);
        next.held = [];
      });
    }
    this.cur.enc.encode(a);
    if (this.next) this.next.enc.encode(a);
    a.close();
  }

  close() {
    for (const st of [this.cur, this.next]) if (st && st.enc.state !== 'closed') st.enc.close();
  }
}

// onFrame(seq, Float32Array planar) for every payload decoded; bad payloads are dropped.
export class OpusReceiver {
  constructor(onFrame, onError) {
    this.onError = onError;
    this.make = () => {
      this.dec = new AudioDecoder({
        output: (a) => {
          const planar = new Float32Array(2 * FRAME);
          const n = Math.min(a.numberOfFrames, FRAME);
          a.copyTo(planar.subarray(0, n), { planeIndex: 0, format: 'f32-planar' });
          a.copyTo(planar.subarray(FRAME, FRAME + n),
            { planeIndex: a.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
          const seq = Math.round(a.timestamp / US) >>> 0;
          a.close();
          onFrame(seq, planar);
        },
        // A payload the decoder refuses closes it: a fresh one takes the next packet.
        error: (e) => { this.onError(e); this.make(); },
      });
      this.dec.configure({ codec: 'opus', sampleRate: SR, numberOfChannels: 2 });
    };
    this.make();
  }
  decode(seq, payload) {
    if (this.dec.state !== 'configured') this.make();
    this.dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: seq * US, data: payload }));
  }
  close() { if (this.dec.state !== 'closed') this.dec.close(); }
}

async function through(stream, bytes) {
  const w = stream.writable.getWriter();
  w.write(bytes);
  w.close();
  return new Uint8Array(await new Response(stream.readable).arrayBuffer());
}

// The fallback codec; calls keep their order.
export class PcmSender {
  constructor(onPacket) { this.onPacket = onPacket; this.chain = Promise.resolve(); }
  encode(seq, planar) {
    const pcm = new Int16Array(2 * FRAME);
    for (let n = 0; n < FRAME; ++n) {
      pcm[2 * n] = Math.max(-32768, Math.min(32767, Math.round(planar[n] * 32767)));
      pcm[2 * n + 1] = Math.max(-32768, Math.min(32767, Math.round(planar[FRAME + n] * 32767)));
    }
    const bytes = new Uint8Array(pcm.buffer); // little-endian on every browser platform
    this.chain = this.chain.then(() => through(new CompressionStream('deflate'), bytes))
      .then((z) => this.onPacket(seq, z));
  }
  close() {}
}

export class PcmReceiver {
  constructor(onFrame) { this.onFrame = onFrame; this.chain = Promise.resolve(); }
  decode(seq, payload) {
    const copy = payload.slice();
    this.chain = this.chain.then(() => through(new DecompressionStream('deflate'), copy))
      .then((raw) => {
        if (raw.length !== 4 * FRAME) return;
        const pcm = new Int16Array(raw.buffer, raw.byteOffset, 2 * FRAME);
        const planar = new Float32Array(2 * FRAME);
        for (let n = 0; n < FRAME; ++n) {
          planar[n] = pcm[2 * n] / 32768;
          planar[FRAME + n] = pcm[2 * n + 1] / 32768;
        }
        this.onFrame(seq, planar);
      }, () => {}); // a payload that does not inflate is dropped
  }
  close() {}
}
