// The status page: a card per device, a plot per device, the ports, the
// live list of alarms, state changes and writes, the MQTT link and the
// gateway. Values come from the API once and then from the event stream;
// the stream breaking means the gateway is unreachable, and the page tries
// again by itself.

import * as api from './api.js';
import { duration, el, fromInputTime, inputTime, localTime, measured } from './format.js';
import { DevicePlot } from './plot.js';

const RETRY_MS = 2000;          // between attempts while unreachable
const STATUS_EVERY_MS = 2000;   // ports, counters, the link
const DEVICES_EVERY_MS = 5000;  // counters and ages beside the stream
const EVENTS_KEPT = 200;
const HISTORY_POINTS = 300;
const SIGNALS = { temperature: '温度值', humidity: '湿度值' }; // the device's value names
const $ = (id) => document.getElementById(id);

const state = {
  devices: new Map(), // data_id -> { info, card, plot }
  lastStatus: null,   // { at, ports: [{ polls }] } for polls per second
  windowMs: 3600000,
  range: null,        // { from, to } when a fixed range is shown
  stream: null,       // AbortController of the open stream
  timers: [],
  reachable: true,
};

// ---------------------------------------------------------------- token

function showLogin(message = '') {
  stop();
  $('main').hidden = true;
  $('unreachable').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message;
  $('link').textContent = 'Token required';
  $('token').focus();
}

$('login').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  api.setToken($('token').value.trim());
  $('token').value = '';
  try {
    await api.getJson('/api/status');
    $('login').hidden = true;
    start();
  } catch (e) {
    api.clearToken();
    showLogin(e instanceof api.Unauthorized ? 'The gateway refused that token.' : `No answer: ${e.message}`);
  }
});

// ---------------------------------------------------------------- devices

function stateWord(word) {
  return el('span', { class: `state ${word}`, text: word });
}

function card(info) {
  const c = el('article', { class: 'card', 'data-id': info.data_id, 'aria-labelledby': `dev-${info.data_id}` });
  c.innerHTML = '';
  c.append(
    el('h3', { id: `dev-${info.data_id}` }, `Device ${info.data_id}`, el('span', { class: 'comm' })),
    el('div', { class: 'values' },
      el('div', {}, el('span', { class: 'label', text: 'Temperature' }), el('span', { class: 'value temperature' })),
      el('div', {}, el('span', { class: 'label', text: 'Humidity' }), el('span', { class: 'value humidity' }))),
    el('p', { class: 'meta age' }),
    el('p', { class: 'meta where', text: `data id ${info.data_id} · port ${info.port} · slave ${info.slave} · every ${info.poll_ms} ms` }),
    el('ul', { class: 'alarms', 'aria-label': 'Active alarms' }));
  return c;
}

let firstValues = false; // marked once for the benchmark's time to first values

function renderDevice(d) {
  const { info, card: c } = d;
  if (!firstValues && info.temperature.value !== null) {
    firstValues = true;
    performance.mark('first-values');
  }
  c.querySelector('.temperature').textContent = measured(info.temperature.value, info.temperature.unit);
  c.querySelector('.humidity').textContent = measured(info.humidity.value, info.humidity.unit);
  c.dataset.comm = info.comm_state;
  c.querySelector('.comm').replaceChildren(stateWord(info.comm_state));
  renderAge(d);
  const list = c.querySelector('.alarms');
  list.replaceChildren(...info.alarms.map((a) => el('li', { 'data-alarm': a.id }, alarmText(a))));
  c.dataset.alarm = info.alarms.length > 0 ? 'true' : 'false';
}

const SIGNAL_WORDS = { [SIGNALS.temperature]: ['temperature', '°C'], [SIGNALS.humidity]: ['humidity', '%'] };

// "T42001 · level 2 · temperature 35.0 °C · <the device's text>"
function alarmText(a) {
  const [word, unit] = SIGNAL_WORDS[a.signal] || [a.signal || a.source, ''];
  const value = a.value !== null && a.value !== undefined && a.value !== '' ? ` ${measured(Number(a.value), unit)}` : '';
  return [a.id, `level ${a.level ?? '–'}`, `${word}${value}`, a.message].filter(Boolean).join(' · ');
}

function renderAge(d) {
  const ms = d.info.last_good_ms;
  d.card.querySelector('.age').textContent = ms
    ? `newest reading ${duration((Date.now() - ms) / 1000)} old, at ${localTime(ms)}`
    : 'no reading yet';
}

function setDevices(list) {
  const seen = new Set();
  for (const info of list) {
    seen.add(info.data_id);
    let d = state.devices.get(info.data_id);
    if (!d) {
      d = { info, card: card(info), plot: null };
      $('devices').append(d.card);
      d.plot = new DevicePlot($('plots'), info);
      state.devices.set(info.data_id, d);
    }
    d.info = info;
    renderDevice(d);
  }
  for (const [id, d] of state.devices) {
    if (seen.has(id)) continue;
    d.card.remove();
    d.plot.destroy();
    state.devices.delete(id);
  }
}

// ---------------------------------------------------------------- plots

function historyRange() {
  if (state.range) return { ...state.range, live: false };
  const to = Date.now();
  return { from: to - state.windowMs, to, live: true };
}

async function loadPlots() {
  const { from, to, live } = historyRange();
  await Promise.all([...state.devices.values()].map(async (d) => {
    const h = await api.getJson(`/api/devices/${d.info.data_id}/history?from=${from}&to=${to}&points=${HISTORY_POINTS}`);
    d.plot.load(h, live);
  }));
}

function pressWindow(button) {
  for (const b of $('window').querySelectorAll('button[data-window]')) b.setAttribute('aria-pressed', String(b === button));
}

$('window').addEventListener('click', (ev) => {
  const b = ev.target.closest('button');
  if (!b) return;
  if (b.dataset.window) {
    state.windowMs = Number(b.dataset.window);
    state.range = null;
    pressWindow(b);
  } else if (b.id === 'range-show') {
    const from = fromInputTime($('range-from').value);
    const to = fromInputTime($('range-to').value);
    if (from === null || to === null || to <= from) {
      $('range-to').setCustomValidity('The end must come after the start.');
      $('range-to').reportValidity();
      return;
    }
    $('range-to').setCustomValidity('');
    state.range = { from, to };
    pressWindow(null);
  } else {
    return;
  }
  loadPlots().catch(failed);
});

// ---------------------------------------------------------------- ports, link, gateway

function renderStatus(s) {
  const now = performance.now();
  const before = state.lastStatus;
  const rows = s.ports.map((p, i) => {
    const prev = before && before.ports[i];
    const rate = prev ? ((p.counters.polls - prev.polls) * 1000) / (now - before.at) : null;
    const c = p.counters;
    const why = p.error ? ` (${p.error})` : '';
    return el('tr', { 'data-port': p.name },
      el('th', { scope: 'row' }, `${p.name}`, el('br'), el('small', { text: `${p.path} · ${p.baud} baud` })),
      el('td', { class: 'text' }, stateWord(p.state), `${why} since ${localTime(p.since_ms)}`),
      el('td', { text: rate === null ? '–' : rate.toFixed(1) }),
      ...[c.polls, c.ok, c.timeouts, c.crc_errors, c.exceptions, c.malformed, c.link_errors, c.retries,
        c.foreign_frames, c.late_frames, p.reopen_attempts].map((v) => el('td', { text: String(v) })));
  });
  $('ports').tBodies[0].replaceChildren(...rows);
  state.lastStatus = { at: now, ports: s.ports.map((p) => ({ polls: p.counters.polls })) };

  const m = s.mqtt;
  const facts = m.configured
    ? [['State', stateWord(m.state)], ['Broker', m.broker || '–'], ['Reason', m.reason || '–'],
      ['Since', localTime(m.since_ms)], ['Backlog', m.backlog_rows === null ? '–' : `${m.backlog_rows} rows`],
      ['Oldest undelivered', m.oldest_undelivered_ms ? `${localTime(m.oldest_undelivered_ms)} (${duration(m.oldest_undelivered_age_s)} old)` : 'none'],
      ['Published', `${m.published} (acknowledged ${m.acknowledged})`], ['Pruned undelivered', `${m.pruned_undelivered} rows`]]
    : [['State', stateWord('off')], ['', 'No "mqtt" member in the gateway file.']];
  $('mqtt').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', {}, v)]));

  const g = s.gateway;
  $('gw-version').textContent = g.version;
  $('gateway').replaceChildren(...[
    ['Version', g.version], ['Up for', duration(g.uptime_s)], ['Started', localTime(g.started_ms)],
    ['Gateway file', g.config_file || '–'], ['Devices', String(g.devices)],
    ['Last answer', localTime(g.last_answer_ms)], ['History', s.history.rows === null ? 'none' : `${s.history.rows} rows`],
  ].flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
}

function renderConfig(c) {
  const list = c.findings || [];
  $('findings').replaceChildren(...(list.length ? list.map((f) => el('li', { text: f })) : [el('li', { text: 'none' })]));
}

// ---------------------------------------------------------------- the live list

function describe(e) {
  const dev = e.data_id !== undefined ? `device ${e.data_id}: ` : '';
  switch (e.event) {
    case 'alarm':
      return [`alarm ${e.state}`, `${dev}${alarmText({ id: e.alarm_id, ...e })}`, e.state];
    case 'comm':
      return ['comm', `${dev}${e.state}`, e.state === 'online' ? 'cleared' : 'raised'];
    case 'port':
      return ['port', `${e.port} ${e.state}${e.error ? ` (${e.error})` : ''}`, e.state === 'open' ? 'cleared' : 'raised'];
    case 'mqtt':
      return ['MQTT', `${e.state} ${e.broker || ''}${e.reason ? ` (${e.reason})` : ''}`, e.state === 'connected' ? 'cleared' : 'raised'];
    case 'result':
      return [e.request || 'write', `${dev}${e.request === 'write' ? `register ${e.address} × ${e.count}: ` : ''}${e.confirmed === false ? 'not confirmed' : e.result ?? e.text ?? ''}`, ''];
    case 'control':
      return ['write', `${dev}code ${e.code}${e.text ? `: ${e.text}` : ''}`, ''];
    default:
      return null;
  }
}

function listEvent(e) {
  const d = describe(e);
  if (!d) return;
  const [kind, text, cls] = d;
  const ts = e.ts_ms || Date.now();
  const item = el('li', { class: cls, 'data-kind': e.event },
    el('time', { datetime: new Date(ts).toISOString(), text: localTime(ts) }),
    el('span', { class: 'kind', text: kind }), el('span', { class: 'what', text }));
  const list = $('events');
  list.prepend(item);
  while (list.children.length > EVENTS_KEPT) list.lastElementChild.remove();
}

// ---------------------------------------------------------------- the stream

function onEvent(e) {
  const d = e.data_id !== undefined ? state.devices.get(e.data_id) : null;
  if (e.event === 'values' && d && !e.restored) {
    const v = e.values || {};
    const t = v[SIGNALS.temperature];
    const h = v[SIGNALS.humidity];
    if (typeof t === 'number' && typeof h === 'number') {
      d.info.temperature.value = Math.round(t * 10) / 10;
      d.info.humidity.value = Math.round(h * 10) / 10;
      d.info.last_good_ms = Date.now();
      d.info.comm_state = 'online';
      renderDevice(d);
      d.plot.addReading(Date.now(), [d.info.temperature.value, d.info.humidity.value]);
    }
  } else if (e.event === 'alarm' && d) {
    const rest = d.info.alarms.filter((a) => !(a.id === e.alarm_id && a.source === e.source));
    if (e.state === 'raised')
      rest.push({ id: e.alarm_id, source: e.source, signal: e.signal, level: e.level, message: e.message, value: e.value });
    d.info.alarms = rest;
    renderDevice(d);
  } else if (e.event === 'comm' && d) {
    d.info.comm_state = e.state;
    renderDevice(d);
    if (e.state === 'offline') d.plot.offline(e.ts_ms || Date.now());
  }
  listEvent(e);
}

function setReachable(ok) {
  state.reachable = ok;
  $('unreachable').hidden = ok;
  $('link').replaceChildren(ok ? stateWord('connected') : stateWord('unreachable'), ok ? ' live' : ' retrying');
}

async function streamLoop(abort) {
  while (!abort.signal.aborted) {
    try {
      await api.readEvents({
        signal: abort.signal,
        onOpen: () => {
          if (!state.reachable) refresh().catch(failed); // what changed while away
          setReachable(true);
        },
        onEvent,
      });
    } catch (e) {
      if (e.name === 'AbortError') return;
      if (e instanceof api.Unauthorized) {
        api.clearToken();
        showLogin('The gateway asks for the token again.');
        return;
      }
    }
    if (abort.signal.aborted) return;
    setReachable(false);
    await new Promise((r) => setTimeout(r, RETRY_MS));
  }
}

// ---------------------------------------------------------------- running

function failed(e) {
  if (e instanceof api.Unauthorized) {
    api.clearToken();
    showLogin('The gateway asks for the token again.');
  }
  // Unreachable: the stream says so and brings the page back.
}

async function refresh() {
  const [status, devices, config] = await Promise.all([
    api.getJson('/api/status'), api.getJson('/api/devices'), api.getJson('/api/config')]);
  renderStatus(status);
  setDevices(devices.devices);
  renderConfig(config);
  await loadPlots();
}

function tick() {
  const now = new Date();
  $('clock').textContent = `Local time ${localTime(now.getTime())}`;
  for (const d of state.devices.values()) renderAge(d);
}

function every(ms, fn) {
  state.timers.push(setInterval(() => { if (state.reachable) fn().catch(failed); }, ms));
}

function stop() {
  if (state.stream) state.stream.abort();
  state.stream = null;
  for (const t of state.timers) clearInterval(t);
  state.timers = [];
}

async function start() {
  stop();
  $('main').hidden = false;
  const now = Date.now();
  $('range-from').value = inputTime(now - 86400000);
  $('range-to').value = inputTime(now);
  tick();
  state.timers.push(setInterval(tick, 1000));
  every(STATUS_EVERY_MS, async () => renderStatus(await api.getJson('/api/status')));
  every(DEVICES_EVERY_MS, async () => setDevices((await api.getJson('/api/devices')).devices));
  state.stream = new AbortController();
  streamLoop(state.stream);
  await refresh().catch(failed);
}

async function boot() {
  try {
    await api.getJson('/api/status');
  } catch (e) {
    if (e instanceof api.Unauthorized) {
      showLogin();
      return;
    }
  }
  start();
}

boot();
