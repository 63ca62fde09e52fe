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

// onPacket(seq, Uint8Array) for every frame encoded, in order.
export class OpusSender {
  constructor(bitrate, onPacket, onError) {
    this.enc = new AudioEncoder({
      output: (chunk) => {
        const data = new Uint8Array(chunk.byteLength);
        chunk.copyTo(data);
        onPacket(Math.round(chunk.timestamp / US) >>> 0, data);
      },
      error: (e) => onError(e),
    });
    this.enc.configure(encoderConfig(bitrate));
  }
  encode(seq, planar) {
    const a = new AudioData({
      format: 'f32-planar', sampleRate: SR, numberOfFrames: FRAME, numberOfChannels: 2,
      timestamp: seq * US, data: planar,
    });
    this.enc.encode(a);
    a.close();
  }
  close() { if (this.enc.state !== 'closed') this.enc.close(); }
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
