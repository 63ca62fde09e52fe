// The console's level meter, drawn on a canvas: -60..0 dB, green to -12, yellow to -6,
// red above, a peak held 2 s, the same scale and readout.

export const DB_MIN = -60;
export const DB_MAX = 0;
export const TICKS = [[-60, ''], [-48, ''], [-36, ''], [-24, ''], [-18, '-18'], [-12, '-12'],
  [-6, '-6'], [-3, '-3'], [0, '0']];
const FLOOR_DB = -80;
const HOLD_S = 2;

export function linToDb(level) {
  if (!(level > 0)) return FLOOR_DB;
  return Math.max(20 * Math.log10(Math.max(level, 1e-10)), FLOOR_DB);
}

export function dbToPx(db, width) {
  const r = Math.min(Math.max((db - DB_MIN) / (DB_MAX - DB_MIN), 0), 1);
  return Math.trunc(r * width);
}

// Whole dB with its sign, halves to the even neighbour; "-0 dB" just under zero.
export function readout(db) {
  if (db <= DB_MIN) return '— dB';
  const fl = Math.floor(db);
  const diff = db - fl;
  let r = diff > 0.5 ? fl + 1 : diff < 0.5 ? fl : (fl % 2 === 0 ? fl : fl + 1);
  const neg = r < 0 || (r === 0 && db < 0);
  return `${neg ? '-' : '+'}${Math.abs(r)} dB`;
}

export function zoneOf(db) {
  return db >= -6 ? 'red' : db >= -12 ? 'yellow' : null;
}

export class Meter {
  constructor(canvas, palette, now = () => performance.now() / 1000) {
    this.canvas = canvas;
    this.c = palette;
    this.now = now;
    this.peakDb = FLOOR_DB;
    this.peakTs = 0;
  }

  draw(level) {
    const cv = this.canvas;
    const g = cv.getContext('2d');
    const w = cv.width;
    const c = this.c;
    g.fillStyle = c.bg;
    g.fillRect(0, 0, w, cv.height);
    g.fillStyle = c.bar_bg;
    g.fillRect(0, 0, w, 20);
    const db = linToDb(level);
    const px = dbToPx(db, w);
    const gx = dbToPx(-12, w);
    const yx = dbToPx(-6, w);
    const bar = (from, to, colour) => { g.fillStyle = colour; g.fillRect(from, 2, to - from, 16); };
    if (px > 0) bar(0, Math.min(px, gx), c.green);
    if (px > gx) bar(gx, Math.min(px, yx), c.yellow);
    if (px > yx) bar(yx, px, c.red);
    const t = this.now();
    if (db > this.peakDb || t - this.peakTs > HOLD_S) {
      this.peakDb = db;
      this.peakTs = t;
    }
    const p = dbToPx(this.peakDb, w);
    if (p > 0) {
      g.fillStyle = c[zoneOf(this.peakDb) ?? 'green'];
      g.fillRect(p - 2, 1, 3, 18);
    }
    this.scale(g, w, '#2d333b');
    g.font = 'bold 8pt Consolas, "DejaVu Sans Mono", monospace';
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    g.fillStyle = c[db > DB_MIN ? (zoneOf(db) ?? 'muted') : 'muted'];
    g.fillText(readout(db), w - 2, 10);
  }

  clear() {
    const cv = this.canvas;
    const g = cv.getContext('2d');
    g.fillStyle = this.c.bg;
    g.fillRect(0, 0, cv.width, cv.height);
    g.fillStyle = this.c.bar_bg;
    g.fillRect(0, 0, cv.width, 20);
    this.scale(g, cv.width, this.c.border);
  }

  scale(g, w, lineColour) {
    g.font = '7pt Consolas, "DejaVu Sans Mono", monospace';
    g.textBaseline = 'middle';
    for (const [db, label] of TICKS) {
      const x = dbToPx(db, w);
      g.fillStyle = lineColour;
      g.fillRect(Math.min(x, w - 1), 0, 1, 20);
      if (label) {
        g.fillStyle = this.c.muted;
        // Labels at the edge lean inward so they are read whole.
        g.textAlign = x >= w - 4 ? 'right' : 'center';
        g.fillText(label, x >= w - 4 ? w : x, 28);
      }
    }
  }
}
