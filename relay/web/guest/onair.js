// The remote's on-air face: lights and blinks on the studio's cue, shows the end, and
// returns its hint after a while. Timers are injected so the sequence can be replayed.

export const LOOK = Object.freeze({
  wait: { text: 'onair_wait', bg: '#0d1117', fg: 'muted', ring: 'border' },
  live: { text: 'onair_live', bg: '#6e0000', fg: '#ffffff', ring: '#ff4444' },
  ended: { text: 'onair_end', bg: '#0d1117', fg: 'muted', ring: 'border' },
});
const BLINK_ON = '#ff0000';
const BLINK_OFF = '#6e0000';
const BLINKS = 3;
const HINT_BACK_MS = 3000;

export class RemoteFace {
  // view({indicator: {text, bg, fg, ring}, hint: {text, colour}}) gets every change.
  constructor(view, timers = globalThis) {
    this.view = view;
    this.timers = timers;
    this.blinkIds = [];
    this.hintId = null;
    this.reset();
  }

  reset() {
    this.cancelBlink();
    this.cancelHint();
    this.indicator = { ...LOOK.wait };
    this.hint = { text: 'onair_hint', colour: 'muted' };
    this.show();
  }

  cue(onAir) {
    if (onAir) {
      this.cancelHint();
      this.indicator = { ...LOOK.live };
      this.hint = { text: 'onair_live_hint', colour: 'red' };
      this.show();
      this.blink(BLINKS);
    } else {
      this.cancelBlink();
      this.indicator = { ...LOOK.ended };
      this.hint = { text: 'onair_end_hint', colour: 'muted' };
      this.show();
      this.hintId = this.timers.setTimeout(() => {
        this.hintId = null;
        this.hint = { ...this.hint, text: 'onair_hint' };
        this.show();
      }, HINT_BACK_MS);
    }
  }

  blink(n) {
    if (n <= 0) {
      this.setBg(BLINK_OFF);
      return;
    }
    this.setBg(BLINK_ON);
    this.blinkIds.push(this.timers.setTimeout(() => this.setBg(BLINK_OFF), 200));
    this.blinkIds.push(this.timers.setTimeout(() => this.blink(n - 1), 400));
  }

  setBg(bg) {
    this.indicator = { ...this.indicator, bg };
    this.show();
  }

  cancelBlink() {
    for (const id of this.blinkIds) this.timers.clearTimeout(id);
    this.blinkIds = [];
  }

  cancelHint() {
    if (this.hintId !== null) this.timers.clearTimeout(this.hintId);
    this.hintId = null;
  }

  show() {
    this.view({ indicator: { ...this.indicator }, hint: { ...this.hint } });
  }
}
