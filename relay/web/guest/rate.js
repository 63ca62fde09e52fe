// The Opus bit rate the page sends at: stepped down at once when the far end sees a queue,
// the relay drops our audio for it, or our own socket does not take what is sent; back up
// once the path has kept up for a while. Up to what the path carried when it last fell
// behind the steps come every couple of seconds; past it only a probe after a longer calm,
// which doubles after each probe that failed: every probe on a narrow path fills the path's
// queue, which reaches the studio as delay. No timers inside: time is passed in (ms).
import { FROM_FAR_END, FROM_RELAY, REPORT_QUEUE, REPORT_DRAINING } from './protocol.js';

export const MIN_KBPS = 16;
export const OVERHEAD_KBPS = 6;     // the AUDIO header and length prefix: 15 bytes, 50 a second
export const DRAIN_SHARE = 0.8;     // below what the path carried: room for its queue to drain
export const CEILING_SHARE = 0.9;   // what the path carried, less its jitter: where climbs stop
export const SETTLE_MS = 1000;      // what queued at the faster rate still drains meanwhile
export const CALM_FIRST_MS = 3000;  // before the first step up after a change
export const STEP_UP_MS = 2000;     // between steps up while each one holds
export const PROBE_FIRST_MS = 10000;
export const PROBE_MAX_MS = 40000;
export const PROBE_FAILED_MS = 8000; // a step down this soon after a probe: the probe failed
export const HOLD_QUEUE_MS = 40;    // the far end still sees this much queue: no step up
export const FAR_STALE_MS = 3000;   // a far end silent this long no longer holds the climb
export const OUTAGE_KBPS = 16;      // carried less: an outage, which says nothing of the width
// A far end that sees a queue while what arrives keeps up with what we send is not behind a
// narrow path: its clock runs slower than ours (a loaded machine's sound card).
export const KEEPS_UP_SHARE = 0.9;

// Why the rate is where it is (keys of the page's texts).
export const WHY = Object.freeze({
  CHOSEN: 'rate_chosen',
  FAR_QUEUE: 'rate_far_queue',
  RELAY_DROPPED: 'rate_relay_dropped',
  OWN_SOCKET: 'rate_own_socket',
  CLIMBING: 'rate_climbing',
});

const down8 = (x) => Math.floor(x / 8) * 8;

export class SendRate {
  // chosen: the guest's bit rate, the most it sends; 0 for a codec that cannot step.
  constructor(chosen) {
    this.chosen = chosen;
    this.kbps = chosen;
    this.why = WHY.CHOSEN;
    this.ceiling = 0;             // what fitted when the path last fell behind; 0: none known
    this.lastChange = 0;          // the last step or trouble
    this.lastDown = -Infinity;
    this.lastUp = -Infinity;
    this.climbing = false;        // the last step was up
    this.probed = false;          // a probe left the ceiling behind since the last step down
    this.probeWait = PROBE_FIRST_MS;
    this.atChosenSince = 0;
    this.far = null;              // the last far-end report, and when it came
    this.farAt = -Infinity;
  }

  // A REPORT about our own audio; sentKbps: what we sent lately, whole frames with their
  // prefix (0: not known). Returns the rate to send at from now on.
  report(r, now, sentKbps = 0) {
    if (this.chosen <= 0) return 0;
    if (r.from === FROM_FAR_END) {
      this.far = r;
      this.farAt = now;
      const keepsUp = sentKbps > 0 && r.arrivalKbps >= KEEPS_UP_SHARE * sentKbps;
      if ((r.flags & REPORT_QUEUE) && !keepsUp) return this.behind(now, r.arrivalKbps, WHY.FAR_QUEUE);
    } else if (r.from === FROM_RELAY && r.lost > 0) {
      return this.behind(now, r.arrivalKbps, WHY.RELAY_DROPPED);
    }
    return this.calm(now);
  }

  // What our own socket says, every so often: whether it holds back what was sent, and the
  // rate it carried meanwhile.
  socket(behind, carriedKbps, now) {
    if (this.chosen <= 0) return 0;
    return behind ? this.behind(now, carriedKbps, WHY.OWN_SOCKET) : this.calm(now);
  }

  behind(now, carried, why) {
    this.lastChange = now;
    this.climbing = false;
    const probeFailed = this.probed && now - this.lastUp < PROBE_FAILED_MS;
    this.probed = false;
    // Next to nothing carried is an outage: what was learnt of the path stands. Otherwise
    // the narrowest seen, a little under what it carried, to the nearest step.
    if (carried >= OUTAGE_KBPS) {
      const fits = Math.max(MIN_KBPS, Math.round((carried * CEILING_SHARE - OVERHEAD_KBPS) / 8) * 8);
      this.ceiling = this.ceiling > 0 ? Math.min(this.ceiling, fits) : fits;
    }
    if (now - this.lastDown < SETTLE_MS) return this.kbps;
    const next = Math.max(MIN_KBPS,
      down8(Math.min((this.kbps * 3) / 4, carried * DRAIN_SHARE - OVERHEAD_KBPS)));
    if (next < this.kbps) {
      if (probeFailed) this.probeWait = Math.min(this.probeWait * 2, PROBE_MAX_MS);
      this.kbps = next;
      this.lastDown = now;
      this.why = why;
    }
    return this.kbps;
  }

  // Nothing fell behind: climb when the path has kept up long enough.
  calm(now) {
    if (this.kbps >= this.chosen) {
      // Long at the chosen rate: what the probes learnt is forgotten.
      if (now - this.atChosenSince >= 30000) this.probeWait = PROBE_FIRST_MS;
      return this.kbps;
    }
    const f = this.far;
    if (f && now - this.farAt < FAR_STALE_MS
        && ((f.flags & REPORT_DRAINING) || f.queueMs >= HOLD_QUEUE_MS)) return this.kbps;
    const probe = this.ceiling > 0 && this.kbps >= this.ceiling;
    const wait = probe ? this.probeWait : this.climbing ? STEP_UP_MS : CALM_FIRST_MS;
    if (now - this.lastChange < wait) return this.kbps;
    let next = Math.min(this.chosen, Math.max(this.kbps + 16, down8(this.kbps * 1.5)));
    if (probe) {
      this.ceiling = 0; // the path kept up long enough: try past it
      this.probed = true;
    } else if (this.ceiling > 0) {
      next = Math.max(this.kbps, Math.min(next, this.ceiling));
    }
    if (next === this.kbps) return this.kbps;
    this.kbps = next;
    this.lastChange = this.lastUp = now;
    this.climbing = true;
    this.why = WHY.CLIMBING;
    if (this.kbps >= this.chosen) this.atChosenSince = now;
    return this.kbps;
  }
}

// What the page's own WebSocket says: what it holds back (bufferedAmount) and what it let
// go over the last second. A browser's socket buffers hold seconds of audio, so this sees
// a narrow uplink late; the far end's reports see it early, and this is for a relay or a
// studio that sends none.
export const SOCKET_BEHIND_MS = 200; // this much audio held back at the rate sent: behind
export const SOCKET_SPAN_MS = 1000;

export class SocketWatch {
  constructor() {
    this.prev = 0;
    this.seen = []; // [time, bytes that left the socket since the sample before]
  }

  // buffered: bufferedAmount now; sent: the bytes handed to the socket since the last call
  // (each packet with the TCP link's 4-byte prefix, so that rates compare with the program's);
  // kbps: the rate being sent.
  sample(buffered, sent, now, kbps) {
    const left = Math.max(0, sent - (buffered - this.prev));
    const draining = buffered < this.prev;
    this.prev = buffered;
    this.seen.push([now, left]);
    while (this.seen.length > 1 && now - this.seen[1][0] >= SOCKET_SPAN_MS) this.seen.shift();
    const span = Math.max(now - this.seen[0][0], 1);
    const bytes = this.seen.slice(1).reduce((sum, [, b]) => sum + b, 0);
    return {
      // Held back and not shrinking: what queued at a faster rate is still let drain.
      behind: buffered > (kbps * SOCKET_BEHIND_MS) / 8 && !draining,
      carriedKbps: this.seen.length > 1 ? (bytes * 8) / span : kbps,
    };
  }
}
