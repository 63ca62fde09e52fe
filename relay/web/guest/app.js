// The guest page: a remote end of a room, in the browser, opened from the studio's link
// (/LISTENTOKEN/guest#KEY). The key stays in the fragment: browsers never send it in a
// request, so it reaches no server log; the page hands it over inside the WebSocket.
import * as P from './protocol.js';
import { t, setLang, getLang } from './strings.js';
import { RemoteFace } from './onair.js';
import { Meter } from './meter.js';
import { GuestLink, statusOf } from './link.js';
import { ReportMaker } from './report.js';
import { SendRate, SocketWatch } from './rate.js';
import { opusSupported, fallbackSupported, OpusSender, OpusReceiver, PcmSender, PcmReceiver } from './codec.js';

const BITRATES = [64, 96, 128, 192, 256, 320];
const DEFAULT_BITRATE = 128;
const TARGET_FRAMES = 4; // 80 ms, the program's default jitter buffer
const CHAT_LINES = 50;
const SOCKET_EVERY_MS = 250; // how often the socket's backlog is read
const $ = (id) => document.getElementById(id);
const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim();
const palette = () => ({
  bg: css('bg'), bar_bg: css('bar-bg'), border: css('border'), muted: css('muted'),
  green: css('green'), yellow: css('yellow'), red: css('red'),
});
const colour = (c) => (c.startsWith('#') ? c : css(c));
const store = {
  get: (k) => { try { return localStorage.getItem(k); } catch { return null; } },
  set: (k, v) => { try { localStorage.setItem(k, v); } catch { /* private mode */ } },
};

const token = location.pathname.split('/').filter(Boolean)[0] ?? '';
const key = decodeURIComponent(location.hash.slice(1));
const state = {
  active: false, codecName: null, status: { key: 'status_ready', led: 'muted' }, notice: null,
  room: '', inPeak: 0, outPeak: 0, inShown: 0, outShown: 0, stats: null, history: [],
  send: null, // { kbps, why, far }: the send rate, the reason of its last step, the far end's last report
};
let link = null;
let audio = null; // { ctx, stream, source, capture, playout, analyser, sender, receiver, maker, rate, watch }
let seq = 0;

const face = new RemoteFace((v) => {
  const el = $('onair');
  el.textContent = t(v.indicator.text);
  el.style.background = colour(v.indicator.bg);
  el.style.color = colour(v.indicator.fg);
  el.style.borderColor = colour(v.indicator.ring);
  const hint = $('onair-hint');
  hint.textContent = t(v.hint.text);
  hint.style.color = colour(v.hint.colour);
  state.face = v;
});
const meters = { in: null, out: null };

function applyTexts() {
  document.documentElement.lang = getLang();
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  if (state.face) face.show();
  showStatus(state.status);
  showNotice(state.notice);
  $('codec').textContent = state.codecName === 'Opus' ? t('codec_ok')
    : state.codecName === 'PCM+zlib' ? t('codec_fail') : '';
  $('codec').style.color = state.codecName === 'Opus' ? css('green') : css('yellow');
  showRecvMode();
  showBuffer();
  showSend();
  $('connect').textContent = t(state.active ? 'btn_disconnect' : 'btn_connect');
  if (state.history.length === 0) showHistory();
}

function showStatus(s) {
  state.status = s;
  const values = s.values ? { ...s.values } : undefined;
  if (values && s.whyKey) values.why = t(values.why);
  $('status').textContent = t(s.key, values);
  $('status').title = $('status').textContent;
  $('led').style.color = css(s.led);
}

function showNotice(n) {
  state.notice = n;
  const el = $('notice');
  el.hidden = !n;
  if (!n) return;
  el.textContent = t(n.key, n.values);
  el.classList.toggle('error', !!n.error);
}

function showRecvMode() {
  const on = $('recv').checked;
  $('recv-mode').textContent = t(on ? 'recv_bidir' : 'recv_simplex');
  $('recv-mode').style.color = on ? css('muted') : css('yellow');
}

function showBuffer() {
  const s = state.stats;
  $('buf').textContent = state.active && s
    ? t('buf_label', { lvl: s.level, ms: s.level * 20, codec: state.codecName ?? '—' })
    : t('buf_empty');
  $('buf').title = s ? `${s.latencyMs} ms · ${s.ppm} ppm · ${s.concealed} / ${s.underruns}` : '';
}

function showSend() {
  const s = state.send;
  const el = $('send-rate');
  el.hidden = !(state.active && s);
  if (el.hidden) return;
  el.textContent = t('send_label', { kbps: s.kbps, why: t(s.why) });
  el.style.color = s.why === 'rate_far_queue' || s.why === 'rate_relay_dropped' || s.why === 'rate_own_socket'
    ? css('yellow') : css('muted');
  const f = s.far;
  el.title = f ? `${f.arrivalKbps} kbps · ${f.queueMs} ms · ${f.lost}` : '';
}

function showHistory() {
  const h = $('history');
  h.replaceChildren();
  if (state.history.length === 0) {
    const e = document.createElement('div');
    e.className = 'sys';
    e.textContent = t('chat_empty');
    h.append(e);
    return;
  }
  for (const line of state.history) h.append(line);
  h.scrollTop = h.scrollHeight;
}

function addChat(nick, message, mine) {
  const line = document.createElement('div');
  const ts = document.createElement('span');
  const d = new Date();
  ts.className = 'ts';
  ts.textContent = `[${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}] `;
  const who = document.createElement('span');
  who.className = mine ? 'me' : 'peer';
  who.textContent = `${nick || '?'}: `;
  line.append(ts, who, document.createTextNode(message));
  state.history.push(line);
  if (state.history.length > CHAT_LINES) state.history.shift();
  showHistory();
}

function addSystemLine(textKey) {
  const line = document.createElement('div');
  line.className = 'sys';
  line.textContent = t(textKey);
  if (state.history.length === 0) $('history').replaceChildren();
  $('history').append(line);
  $('history').scrollTop = $('history').scrollHeight;
}

async function listDevices() {
  let devices = [];
  try { devices = await navigator.mediaDevices.enumerateDevices(); } catch { /* none */ }
  const fill = (sel, kind, fixedText) => {
    const keep = sel.value || store.get(`vn.${kind}`);
    sel.replaceChildren();
    const list = devices.filter((d) => d.kind === kind);
    if (fixedText !== undefined) {
      sel.append(new Option(fixedText, ''));
      sel.disabled = true;
      return;
    }
    if (list.length === 0) sel.append(new Option(t('no_device'), ''));
    list.forEach((d, i) => sel.append(new Option(d.label || `${kind === 'audioinput' ? '🎙' : '🔊'} ${i + 1}`, d.deviceId)));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
  };
  fill($('mic'), 'audioinput');
  const canChoose = typeof AudioContext !== 'undefined' && 'setSinkId' in AudioContext.prototype;
  fill($('out'), 'audiooutput', canChoose ? undefined : t('guest_out_default'));
}

function httpsUrl() {
  const port = document.querySelector('meta[name="vn-https-port"]')?.content ?? '';
  if (!/^\d{1,5}$/.test(port)) return null;
  return `https://${location.hostname}:${port}${location.pathname}${location.hash}`;
}

async function checkCapabilities() {
  if (!/^[0-9A-F]{20}$/.test(token) || !key) {
    showNotice({ key: 'guest_no_key', error: true });
    return false;
  }
  if (!window.isSecureContext || !navigator.mediaDevices?.getUserMedia) {
    const url = httpsUrl();
    showNotice(url ? { key: 'guest_https', values: { url } } : { key: 'guest_https_none' });
    return false;
  }
  const bitrate = Number($('bitrate').value);
  if (await opusSupported(bitrate)) state.codecName = 'Opus';
  else if (fallbackSupported()) state.codecName = 'PCM+zlib';
  else {
    showNotice({ key: 'guest_no_codec', error: true });
    return false;
  }
  applyTexts();
  return true;
}

async function connect() {
  showNotice(null);
  const bitrate = Number($('bitrate').value);
  store.set('vn.bitrate', String(bitrate));
  const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        deviceId: $('mic').value ? { exact: $('mic').value } : undefined,
        echoCancellation: false, noiseSuppression: false, autoGainControl: false,
        channelCount: { ideal: 2 }, sampleRate: { ideal: 48000 },
      },
    });
  } catch (e) {
    ctx.close();
    showNotice({ key: e?.name === 'NotAllowedError' ? 'guest_mic_denied' : 'no_device', error: true });
    return;
  }
  await listDevices(); // labels are known once the microphone is allowed
  const base = new URL('.', import.meta.url);
  await ctx.audioWorklet.addModule(new URL('capture-worklet.js', base));
  await ctx.audioWorklet.addModule(new URL('playout-worklet.js', base));
  if ($('out').value && ctx.setSinkId) {
    try { await ctx.setSinkId($('out').value); } catch { /* the default output plays */ }
  }
  const source = ctx.createMediaStreamSource(stream);
  const capture = new AudioWorkletNode(ctx, 'vn-capture',
    { channelCount: 2, channelCountMode: 'explicit', numberOfOutputs: 0 });
  const playout = new AudioWorkletNode(ctx, 'vn-playout',
    { numberOfInputs: 0, outputChannelCount: [2], processorOptions: { targetFrames: TARGET_FRAMES } });
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 8192;
  source.connect(capture);
  playout.connect(analyser);
  analyser.connect(ctx.destination);
  playout.port.postMessage({ enabled: $('recv').checked });

  const onPacket = (n, payload) => {
    if (!link?.room) return;
    const packet = P.audio(link.room, n, payload);
    link.send(packet);
    if (audio) audio.sentBytes += packet.length + P.HDR_LEN;
  };
  const onFrame = (n, planar) => playout.port.postMessage({ seq: n, frame: planar }, [planar.buffer]);
  const sender = state.codecName === 'Opus'
    ? new OpusSender(bitrate, onPacket, () => {}) : new PcmSender(onPacket);
  const receiver = state.codecName === 'Opus' ? new OpusReceiver(onFrame, () => {}) : new PcmReceiver(onFrame);
  capture.port.onmessage = (e) => {
    const { frame, peak } = e.data;
    state.inPeak = Math.max(state.inPeak, peak);
    // Audio only once the studio is in the room, numbered from 0 in every link.
    if (link?.peerReady) sender.encode(seq++ >>> 0, frame);
    capture.port.postMessage({ give: frame }, [frame.buffer]);
  };
  playout.port.onmessage = (e) => {
    if (!e.data.stats) return;
    state.stats = e.data.stats;
    state.outPeak = Math.max(state.outPeak, e.data.peak);
  };
  // The REPORTs: what the page sees of the studio's audio goes back to it, and what the
  // studio (or the relay) sees of the page's steps the page's encoder. The fallback codec
  // has no bit rate to step.
  const maker = new ReportMaker();
  const rate = state.codecName === 'Opus' ? new SendRate(bitrate) : null;
  const watch = new SocketWatch();
  state.send = rate ? { kbps: rate.kbps, why: rate.why, far: null } : null;
  audio = { ctx, stream, source, capture, playout, analyser, sender, receiver, maker, rate, watch,
    sentBytes: 0, sentKbps: 0, lastSocket: performance.now(), reportsSent: 0, reportsHeard: 0 };

  const wsUrl = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/${token}/ws`;
  link = new GuestLink({
    url: wsUrl,
    key,
    events: {
      phase: (name, detail, attempt) => {
        if (name === 'relay' || name === 'connecting') {
          seq = 0; // a new link numbers from 0, and the peer's numbering starts again
          playout.port.postMessage({ reset: true });
          maker.reset();
          if (audio) audio.watch = new SocketWatch(); // a new socket holds nothing yet
        }
        if (name === 'relay' || name === 'peer') state.room = link.roomName;
        if (name === 'relay') $('room').textContent = link.roomName;
        if (name === 'refused') stopAudio();
        showStatus(statusOf(name, detail, attempt, state.room));
        if (name === 'refused') setActive(false);
      },
      packet: (p) => {
        if (p.type === P.PKT.AUDIO) {
          // Dated here, as it arrives: the lateness of each frame is what the report is made of.
          sendReport(maker.audio(p.seq, P.HDR_AUDIO + p.payload.length + P.HDR_LEN, performance.now()));
          if ($('recv').checked) receiver.decode(p.seq, p.payload);
        } else if (p.type === P.PKT.REPORT && audio) {
          audio.reportsHeard++;
          if (rate) stepRate(rate.report(p, performance.now(), audio.sentKbps), p.from === P.FROM_FAR_END ? p : null);
        } else if (p.type === P.PKT.CUE) {
          face.cue(p.onAir);
        } else if (p.type === P.PKT.CHAT) {
          addChat(p.nick, p.message, false);
        }
      },
    },
  });
  setActive(true);
  link.start();
}

function sendReport(r) {
  if (!r || !link?.room || !audio) return;
  link.send(P.report(link.room, r));
  audio.reportsSent++;
  audio.lastReport = r;
}

function stepRate(kbps, far) {
  audio.sender.setBitrate(kbps);
  state.send = { kbps, why: audio.rate.why, far: far ?? state.send?.far ?? null };
  showSend();
}

// The slot that ends without a frame to close it, and what the page's own socket holds back.
function watchLink() {
  if (!audio || !link) return;
  const now = performance.now();
  sendReport(audio.maker.poll(now));
  if (!audio.rate || now - audio.lastSocket < SOCKET_EVERY_MS) return;
  audio.sentKbps = (audio.sentBytes * 8) / (now - audio.lastSocket);
  audio.lastSocket = now;
  const seen = audio.watch.sample(link.bufferedAmount, audio.sentBytes, now, audio.rate.kbps);
  audio.sentBytes = 0;
  if (link.peerReady) stepRate(audio.rate.socket(seen.behind, seen.carriedKbps, now), null);
}

function stopAudio() {
  if (!audio) return;
  audio.sender.close();
  audio.receiver.close();
  for (const tr of audio.stream.getTracks()) tr.stop();
  audio.ctx.close();
  audio = null;
}

function disconnect() {
  link?.stop();
  link = null;
  stopAudio();
  face.reset();
  setActive(false);
  showStatus({ key: 'status_disconn', led: 'muted' });
}

function setActive(on) {
  state.active = on;
  const b = $('connect');
  b.textContent = t(on ? 'btn_disconnect' : 'btn_connect');
  b.classList.toggle('active', on);
  $('mic').disabled = on;
  $('bitrate').disabled = on;
  if (!on) {
    state.stats = null;
    state.inPeak = state.outPeak = state.inShown = state.outShown = 0;
    meters.in.clear();
    meters.out.clear();
    state.send = null;
  }
  showBuffer();
  showSend();
}

function sendChat() {
  const nick = $('nick').value;
  if (!link?.peerReady) {
    addSystemLine('chat_offline');
    return;
  }
  if (!nick.trim()) {
    addSystemLine('chat_no_nick');
    $('nick').focus();
    return;
  }
  const packet = P.chat(link.room, nick, $('message').value);
  if (!packet) return;
  link.send(packet);
  const sent = P.parse(packet);
  addChat(sent.nick, sent.message, true);
  $('message').value = '';
}

function tick() {
  if (state.active) {
    // Peaks fall back smoothly, like the program's meters.
    state.inShown = Math.max(state.inPeak, state.inShown * 0.85);
    state.outShown = Math.max($('recv').checked ? state.outPeak : 0, state.outShown * 0.85);
    state.inPeak = state.outPeak = 0;
    meters.in.draw(state.inShown);
    meters.out.draw(state.outShown);
    showBuffer();
    watchLink();
  }
}

async function boot() {
  setLang(store.get('vn.lang') ?? (navigator.language?.startsWith('it') ? 'it' : 'en'));
  for (const b of BITRATES) $('bitrate').append(new Option(String(b), String(b)));
  $('bitrate').value = String(BITRATES.includes(Number(store.get('vn.bitrate'))) ? store.get('vn.bitrate') : DEFAULT_BITRATE);
  $('nick').value = store.get('vn.nick') ?? '';
  meters.in = new Meter($('vu-in'), palette());
  meters.out = new Meter($('vu-out'), palette());
  meters.in.clear();
  meters.out.clear();
  face.reset();
  applyTexts();

  $('lang').onclick = () => { setLang(getLang() === 'it' ? 'en' : 'it'); store.set('vn.lang', getLang()); applyTexts(); };
  $('nick').oninput = () => store.set('vn.nick', $('nick').value);
  $('send').onclick = sendChat;
  $('message').onkeydown = (e) => { if (e.key === 'Enter') sendChat(); };
  $('recv').onchange = () => {
    audio?.playout.port.postMessage({ enabled: $('recv').checked });
    state.outShown = 0;
    showRecvMode();
  };
  $('mic').onchange = () => store.set('vn.audioinput', $('mic').value);
  $('out').onchange = async () => {
    store.set('vn.audiooutput', $('out').value);
    if (audio?.ctx.setSinkId) { try { await audio.ctx.setSinkId($('out').value); } catch { /* kept */ } }
  };
  window.addEventListener('pagehide', () => link?.stop());
  setInterval(tick, 50);

  const ok = await checkCapabilities();
  $('connect').disabled = !ok;
  $('connect').onclick = () => (state.active ? disconnect() : connect());
  if (ok) await listDevices();
}

// What the page plays and shows, for the end-to-end test.
window.vnGuest = {
  get analyser() { return audio?.analyser ?? null; },
  get microphone() { return audio?.source ?? null; },
  get phase() { return link?.phase ?? 'idle'; },
  get stats() { return state.stats; },
  get face() { return state.face; },
  // The send rate asked for and the rate of the packets going out, the reason of the last
  // step, and the REPORTs sent and heard.
  get send() {
    if (!audio) return null;
    return { kbps: state.send?.kbps ?? null, encoding: audio.sender.kbps ?? null,
      why: state.send?.why ?? null, reportsSent: audio.reportsSent, reportsHeard: audio.reportsHeard,
      lastReport: audio.lastReport ?? null };
  },
  chatLines: () => [...$('history').children].map((e) => e.textContent),
};

boot();
