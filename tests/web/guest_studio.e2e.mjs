// The guest page against the real relay and a window-less STUDIO end of our program on the
// JACK server: Chromium's fake microphone plays a tone into the page, the probe (a JACK
// client, tests/web/jack_probe.cpp) plays another into the studio's capture and records its
// playback. Both tones carry a marker each second (20 ms at another frequency), which times
// each way from capture to playout against the wall clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { writeFileSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { toneWav, launchBrowser } from './stand_in.mjs';

let puppeteer = null, WebSocket = null;
try {
  puppeteer = (await import('puppeteer-core')).default;
  ({ WebSocket } = await import('ws'));
} catch { /* reported below */ }

const CHROMIUM = process.env.VN_CHROMIUM ?? '/usr/bin/chromium';
const RELAY = process.env.VN_RELAY_BIN;
const APP = process.env.VN_APP_BIN;
const PROBE = process.env.VN_JACK_PROBE;
const ROOM = 'GUEST1';
// The page's tone and the studio's, each with its marker frequency.
const PAGE_HZ = 1000, PAGE_MARK_HZ = 2000;
const STUDIO_HZ = 750, STUDIO_MARK_HZ = 2250;
const TONE_DBFS = -12;

const missing = !puppeteer ? 'the test packages (npm ci --prefix tests/web)'
  : !existsSync(CHROMIUM) ? CHROMIUM
  : !RELAY || !APP || !PROBE ? 'VN_RELAY_BIN, VN_APP_BIN and VN_JACK_PROBE (set by CTest)'
  : !process.env.JACK_DEFAULT_SERVER ? 'a JACK server (the test script starts one)' : null;
if (missing && (process.env.VN_REQUIRE_BROWSER || process.env.VN_REQUIRE_JACK)) {
  throw new Error(`missing: ${missing}`);
}
const skip = missing ? `missing: ${missing}` : false;

// The relay's room digits: HMAC-SHA256 of label + room code, first 10 bytes in upper-case hex.
const roomDigits = (key, label) =>
  createHmac('sha256', key).update(label + ROOM.trimEnd()).digest().subarray(0, 10)
    .toString('hex').toUpperCase();

// A child process whose output lines are kept and can be waited for. It dies with the test
// (a test killed at its timeout must not leave a relay or a JACK client behind).
const SETPRIV = '/usr/bin/setpriv';
function child(cmd, args, { env, stream = 'stdout' } = {}) {
  const [file, argv] = existsSync(SETPRIV) ? [SETPRIV, ['--pdeathsig', 'KILL', cmd, ...args]] : [cmd, args];
  const p = spawn(file, argv, { env: env ?? process.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const c = { p, lines: [], exited: null, waiters: [] };
  for (const s of stream === 'both' ? ['stdout', 'stderr'] : [stream]) {
    createInterface({ input: p[s] }).on('line', (l) => {
      c.lines.push(l);
      for (const w of [...c.waiters]) w();
    });
  }
  if (stream !== 'both') p[stream === 'stdout' ? 'stderr' : 'stdout'].resume();
  p.on('exit', (code, signal) => { c.exited = { code, signal }; for (const w of [...c.waiters]) w(); });
  c.text = () => c.lines.join('\n');
  // The first line at or after `from` that matches, within `ms`.
  c.waitLine = (re, ms = 15000, from = 0) => new Promise((resolve, reject) => {
    const check = () => {
      const i = c.lines.findIndex((l, k) => k >= from && re.test(l));
      if (i >= 0) { done(); resolve(c.lines[i]); return true; }
      if (c.exited) { done(); reject(new Error(`${cmd} ended (${JSON.stringify(c.exited)}) before ${re}:\n${c.text()}`)); return true; }
      return false;
    };
    const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${re}:\n${c.text()}`)); }, ms);
    const done = () => { clearTimeout(timer); c.waiters = c.waiters.filter((w) => w !== wake); };
    const wake = () => { check(); };
    if (!check()) c.waiters.push(wake);
  });
  c.stop = async () => {
    if (c.exited) return;
    p.kill('SIGTERM');
    await new Promise((r) => { const t = setTimeout(() => { p.kill('SIGKILL'); r(); }, 10000); p.on('exit', () => { clearTimeout(t); r(); }); });
  };
  return c;
}

// One command to the probe, its one-line JSON answer.
async function ask(probe, cmd, ms = 30000) {
  const from = probe.lines.length;
  probe.p.stdin.write(`${cmd}\n`);
  const line = await probe.waitLine(/^\{/, ms, from);
  const answer = JSON.parse(line);
  if (answer.error) throw new Error(`probe: ${answer.error}`);
  return answer;
}

async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
// A delay between two marker trains one second apart: the nearest later mark.
const laterBy = (from, to) => from.map((f) => {
  const d = to.map((t) => t - f).filter((x) => x > 0 && x < 1000);
  return d.length ? Math.min(...d) : null;
}).filter((d) => d !== null);

let dir, relay, studio, probe, browser, base, guestKey, relayHttp, relayPort;
before(async () => {
  if (skip) return;
  dir = mkdtempSync(path.join(tmpdir(), 'vn-guest-studio-'));
  // Longer than the test's audio: Chromium's fake microphone restarts a file at its end.
  toneWav(path.join(dir, 'tone.wav'), 60, PAGE_HZ, TONE_DBFS, { markHz: PAGE_MARK_HZ });
  const key = randomBytes(32);
  writeFileSync(path.join(dir, 'relay.key'), key, { mode: 0o600 });
  guestKey = roomDigits(key, 'guest:');
  const token = roomDigits(key, '');

  relay = child(RELAY, ['--port', '0', '--http-port', 'any', '--bind', '127.0.0.1',
    '--key-file', path.join(dir, 'relay.key')], { stream: 'stderr' });
  relayPort = Number((await relay.waitLine(/listening on \S+:\d+$/)).match(/:(\d+)$/)[1]);
  relayHttp = Number((await relay.waitLine(/listening for HTTP on \S+:\d+$/)).match(/:(\d+)$/)[1]);

  // The probe takes the ports that appear after it: the studio's.
  probe = child(PROBE, [String(STUDIO_HZ), String(STUDIO_MARK_HZ), String(TONE_DBFS)]);
  await probe.waitLine(/"ready"/);
  const env = { ...process.env };
  for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete env[v];
  env.HOME = dir; // the nickname file of the test, not the user's
  studio = child(APP, ['--no-window', '--relay', `127.0.0.1:${relayPort}`, '--room', ROOM,
    '--role', 'studio', '--input', 'system', '--output', 'system', '--report-every', '1'], { env });
  await studio.waitLine(/link: relay reached/, 20000);
  await ask(probe, 'attach 20');
  studio.p.stdin.write('nick Studio\n');

  base = `http://127.0.0.1:${relayHttp}/${token}/guest`;
  browser = await launchBrowser(puppeteer, path.join(dir, 'tone.wav'), CHROMIUM);
});
after(async () => {
  await browser?.close();
  if (studio && !studio.exited) studio.p.stdin.end('quit\n');
  await studio?.stop();
  if (probe && !probe.exited) probe.p.stdin.end('quit\n');
  await probe?.stop();
  await relay?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openPage(hash, lang = 'en') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.evaluateOnNewDocument((l) => localStorage.setItem('vn.lang', l), lang);
  await page.goto(`${base}${hash}`);
  return { page, errors };
}

async function joinedPage() {
  const { page, errors } = await openPage(`#${guestKey}`);
  await page.waitForFunction(() => !document.getElementById('connect').disabled, { timeout: 15000 });
  await page.click('#connect');
  await waitFor('the page to see the studio', () => page.evaluate(() => window.vnGuest.phase === 'peer'), 20000);
  return { page, errors };
}

const remoteJoins = () => relay.lines.filter((l) => / as REMOTO/.test(l) && /joined/.test(l)).length;

// What the page plays: the dominant frequency (between bins, by the parabola through the
// peak) and the level as a sine's peak, from the analyser.
const listen = (page) => page.evaluate(() => {
  const a = window.vnGuest.analyser;
  const f = new Float32Array(a.frequencyBinCount);
  a.getFloatFrequencyData(f);
  let best = 1;
  for (let i = 2; i < f.length - 1; ++i) if (f[i] > f[best]) best = i;
  const [l, c, r] = [f[best - 1], f[best], f[best + 1]];
  const shift = (l - r) / (2 * (l - 2 * c + r)) || 0;
  const t = new Float32Array(a.fftSize);
  a.getFloatTimeDomainData(t);
  let sum = 0;
  for (const v of t) sum += v * v;
  return { hz: ((best + shift) * a.context.sampleRate) / a.fftSize, dbfs: 20 * Math.log10(Math.sqrt((2 * sum) / t.length)) };
});

// Puts a marker detector on a node of the page's graph: the middles of the runs where
// markHz stands above hz, as wall-clock milliseconds of the render and of the hearing.
async function watchMarks(page, which, hz, markHz) {
  await page.evaluate(async (which, hz, markHz) => {
    const ctx = window.vnGuest.analyser.context;
    if (!window.vnMarks) {
      const code = `
        const power = (x, hz) => {
          const c = 2 * Math.cos(2 * Math.PI * hz / sampleRate);
          let s1 = 0, s2 = 0;
          for (const v of x) { const s0 = v + c * s1 - s2; s2 = s1; s1 = s0; }
          return (s1 * s1 + s2 * s2 - c * s1 * s2) / (x.length * x.length);
        };
        registerProcessor('vn-marks', class extends AudioWorkletProcessor {
          constructor(o) {
            super();
            Object.assign(this, o.processorOptions, { on: false, start: 0 });
          }
          process(inputs) {
            const x = inputs[0]?.[0];
            if (!x) return true;
            const m = power(x, this.markHz);
            const on = m > power(x, this.hz) && m > 1e-4;
            if (on && !this.on) this.start = currentTime;
            if (!on && this.on && currentTime - this.start >= 0.01) {
              this.port.postMessage({ mark: (this.start + currentTime) / 2, now: currentTime });
            }
            this.on = on;
            return true;
          }
        });`;
      await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
      window.vnMarks = {};
    }
    const node = new AudioWorkletNode(ctx, 'vn-marks', { numberOfOutputs: 0, processorOptions: { hz, markHz } });
    const marks = [];
    node.port.onmessage = (e) => {
      // Context time to the wall clock: the render thread posts right after the quantum it
      // rendered, so the message's arrival dates that quantum (headless Chromium's output
      // timestamps moved by a good part of a second between runs). What is rendered now is
      // heard outputLatency later.
      const rendered = performance.timeOrigin + performance.now() + (e.data.mark - e.data.now) * 1000;
      marks.push({ rendered, heard: rendered + (ctx.outputLatency || 0) * 1000 });
    };
    (which === 'microphone' ? window.vnGuest.microphone : window.vnGuest.analyser).connect(node);
    window.vnMarks[which] = marks;
  }, which, hz, markHz);
}

// Capture-to-playout delays each way from the markers of the last seconds, printed.
async function measureDelays(page, when) {
  const offset = await browserClockOffset(page);
  const clock = await ask(probe, 'clock');
  const recent = await ask(probe, `analyse ${PAGE_HZ} ${PAGE_MARK_HZ} 6`);
  const marks = await page.evaluate(() => window.vnMarks);
  const captured = marks.microphone.map((m) => m.rendered + offset);
  const playedAtPage = marks.playout.map((m) => m.heard + offset).filter((t) => t > clock.playedMarksWallMs.at(-1));
  const toStudio = laterBy(captured.filter((t) => t > recent.marksWallMs[0] - 1000), recent.marksWallMs);
  const toPage = laterBy(clock.playedMarksWallMs, playedAtPage);
  const ctx = await page.evaluate(() => {
    const c = window.vnGuest.analyser.context;
    return { base: c.baseLatency, output: c.outputLatency, stats: window.vnGuest.stats };
  });
  const fmt = (v) => `${median(v)?.toFixed(1)} ms (median of ${v.length}: ${v.map((d) => d.toFixed(1)).join(' ')})`;
  console.log(`delays, ${when}: page → studio ${fmt(toStudio)}; studio → page ${fmt(toPage)}`);
  console.log(`  browser clock offset ${offset.toFixed(2)} ms; the page's context: base latency ${(ctx.base * 1000).toFixed(1)} ms, output latency ${(ctx.output * 1000).toFixed(1)} ms, buffer ${ctx.stats?.latencyMs} ms`);
  console.log(`  JACK's frames ran at ${clock.jackRate.toFixed(4)} × the wall clock; the studio: ${studio.lines.filter((l) => /audio:/.test(l)).at(-1)?.replace(/.*(delay \d+ ms, correction -?\d+ ppm).*/, '$1')}`);
  return { toStudio, toPage };
}

// The browser's wall clock against node's (both the system's), by the middle of a round trip.
async function browserClockOffset(page) {
  let best = { spread: Infinity, offset: 0 };
  for (let i = 0; i < 10; ++i) {
    const a = performance.timeOrigin + performance.now();
    const b = await page.evaluate(() => performance.timeOrigin + performance.now());
    const c = performance.timeOrigin + performance.now();
    if (c - a < best.spread) best = { spread: c - a, offset: (a + c) / 2 - b };
  }
  return best.offset;
}

test('a wrong key and a missing key are refused on the page and join nothing', { skip }, async () => {
  const joins = remoteJoins();
  const wrong = await openPage('#0000000000000000BAD0', 'it');
  await wrong.page.waitForFunction(() => !document.getElementById('connect').disabled, { timeout: 15000 });
  await wrong.page.click('#connect');
  await waitFor('the refusal', () => wrong.page.evaluate(() => window.vnGuest.phase === 'refused'));
  assert.equal(await wrong.page.$eval('#status', (e) => e.textContent),
    '✖ Link ospite non valido: chiedi allo studio un nuovo link');
  assert.deepEqual(wrong.errors, []);
  await wrong.page.close();

  // No key at all: the page says so and never opens a socket.
  const none = await openPage('', 'en');
  await none.page.waitForFunction(() => !document.getElementById('notice').hidden, { timeout: 15000 });
  assert.equal(await none.page.$eval('#notice', (e) => e.textContent),
    '✖ The guest link is incomplete: the key after # is missing');
  assert.equal(await none.page.$eval('#connect', (e) => e.disabled), true);
  await none.page.close();

  // A socket that sends a JOIN where the key belongs is closed as a wrong key.
  const ws = new WebSocket(base.replace(/^http/, 'ws').replace(/guest$/, 'ws'));
  const code = await new Promise((resolve, reject) => {
    ws.on('open', () => ws.send(Buffer.from([1, ...Buffer.from(ROOM), 1])));
    ws.on('close', (c) => resolve(c));
    ws.on('error', reject);
  });
  assert.equal(code, 4401);
  assert.equal(remoteJoins(), joins, 'no REMOTO joined the room');
  assert.ok(!studio.lines.some((l) => /link: peer connected/.test(l)), studio.text());
});

test('the page links with the window-less studio: tones, delays, cue, chat, leaving', { skip, timeout: 200000 }, async () => {
  const { page, errors } = await joinedPage();
  await studio.waitLine(/link: peer connected/, 10000);
  assert.equal(remoteJoins(), 1, relay.text());
  assert.match(await page.$eval('#status', (e) => e.textContent), new RegExp(`PEER CONNECTED {2}· {2}room ${ROOM}`));

  // The page's tone at the studio's output: frequency and level, and no silent 10 ms window
  // over 20 s once it arrived.
  await waitFor('the page\'s tone at the studio', async () => (await ask(probe, `analyse ${PAGE_HZ} ${PAGE_MARK_HZ} 1`)).dbfs > -30, 20000);
  await watchMarks(page, 'microphone', PAGE_HZ, PAGE_MARK_HZ);
  await watchMarks(page, 'playout', STUDIO_HZ, STUDIO_MARK_HZ);
  const started = Date.now();
  const heardAtPage = await waitFor('the studio\'s tone at the page', async () => {
    const h = await listen(page);
    return h.dbfs > -30 ? h : null;
  }, 20000);
  // Delays from capture to playout, each way, on the wall clock, from the first seconds
  // of marks (the dummy driver on a loaded machine may run late, and the drift with it).
  await new Promise((r) => setTimeout(r, Math.max(0, 7000 - (Date.now() - started))));
  const early = await measureDelays(page, 'first seconds');
  assert.ok(early.toStudio.length >= 3 && early.toPage.length >= 3, 'markers heard both ways');
  // Sanity only (the markers' period bounds them above): no way through codecs, sockets and
  // two buffers is shorter than one 20 ms frame; shorter is a marker dated wrongly.
  for (const d of [median(early.toStudio), median(early.toPage)]) assert.ok(d > 20, `${d} ms`);

  await new Promise((r) => setTimeout(r, Math.max(0, 20500 - (Date.now() - started))));
  const atStudio = await ask(probe, `analyse ${PAGE_HZ} ${PAGE_MARK_HZ} 20`);
  // The analyser sees 170 ms at a time: the middle of a few looks.
  const looks = [];
  for (let i = 0; i < 5; ++i) {
    looks.push(await listen(page));
    await new Promise((r) => setTimeout(r, 200));
  }
  const atPage = { hz: median(looks.map((l) => l.hz)), dbfs: median(looks.map((l) => l.dbfs)) };
  const pageStats = await page.evaluate(() => window.vnGuest.stats);
  console.log(`page → studio: ${atStudio.hz.toFixed(1)} Hz at ${atStudio.dbfs.toFixed(2)} dBFS over ${atStudio.seconds} s, longest silence ${atStudio.longestGapMs} ms`);
  console.log(`studio → page: ${atPage.hz.toFixed(1)} Hz at ${atPage.dbfs.toFixed(2)} dBFS (first heard ${heardAtPage.hz.toFixed(1)} Hz), the page's buffer ${JSON.stringify(pageStats)}`);
  assert.ok(atStudio.seconds >= 20, JSON.stringify(atStudio));
  assert.ok(Math.abs(atStudio.hz - PAGE_HZ) <= PAGE_HZ * 0.01, `${atStudio.hz} Hz`);
  assert.ok(Math.abs(atStudio.dbfs - TONE_DBFS) <= 1, `${atStudio.dbfs} dBFS`);
  assert.equal(atStudio.longestGapMs, 0, `silent 10 ms windows at the studio from ${atStudio.silentAt.join(', ')} s:\n${studio.lines.filter((l) => /audio:/.test(l)).slice(-3).join('\n')}`);
  assert.ok(Math.abs(atPage.hz - STUDIO_HZ) <= STUDIO_HZ * 0.01, `${atPage.hz} Hz`);
  assert.ok(Math.abs(atPage.dbfs - TONE_DBFS) <= 1, `${atPage.dbfs} dBFS`);
  // What the page tells the studio of its audio (a relay that does not pass REPORTs drops
  // them), and where its own rate stands.
  const send = await page.evaluate(() => window.vnGuest.send);
  console.log(`the page's reports: ${send.reportsSent} sent, the last ${JSON.stringify(send.lastReport)}; `
    + `${send.reportsHeard} heard, sending at ${send.kbps} kbit/s (${send.why})`);
  assert.ok(send.reportsSent >= 15 && send.lastReport.packets > 0, JSON.stringify(send));
  // Again once the page's buffer has had time to settle (a start's burst is cut after 10 s).
  await measureDelays(page, 'after 20 s');


  // The studio's cue lights the page's face, its end clears it.
  studio.p.stdin.write('cue on\n');
  await waitFor('on air', () => page.evaluate(() => window.vnGuest.face?.indicator.text === 'onair_live'));
  assert.equal(await page.$eval('#onair', (e) => e.textContent), '🔴  ON AIR');
  await studio.waitLine(/cue sent: on air/);
  studio.p.stdin.write('cue off\n');
  await waitFor('the end of the cue', () => page.evaluate(() => window.vnGuest.face?.indicator.text === 'onair_end'));

  // Chat both ways.
  studio.p.stdin.write('chat ciao ospite 👋\n');
  await waitFor('the studio\'s line', () => page.evaluate(() => window.vnGuest.chatLines().some((l) => l.endsWith('Studio: ciao ospite 👋'))));
  await page.type('#nick', 'Guest');
  await page.type('#message', '  pronto  ');
  await page.click('#send');
  await studio.waitLine(/chat: <Guest> pronto$/);

  // Closing the tab: the studio hears its peer go silent, and a new page takes the place.
  const from = studio.lines.length;
  await page.close({ runBeforeUnload: false });
  await studio.waitLine(/link: peer silent/, 10000, from);
  // The page said BYE as it went: the place is free at once, not after the idle timeout.
  await relay.waitLine(/left room \d+ as REMOTO: BYE/, 5000);
  assert.deepEqual(errors, []);
  const again = await joinedPage();
  await studio.waitLine(/link: peer connected/, 10000, from);
  assert.equal(remoteJoins(), 2, relay.text());
  assert.deepEqual(again.errors, []);
  await again.page.close({ runBeforeUnload: false });
});

test('the guest key appears in no relay log line', { skip }, () => {
  assert.ok(relay.lines.length > 0);
  const leaks = relay.lines.filter((l) => l.toUpperCase().includes(guestKey));
  assert.deepEqual(leaks, []);
  assert.ok(!studio.text().toUpperCase().includes(guestKey), 'the studio logged the key');
});
