// The status page in Debian's chromium, driven by playwright-core, against
// fentra-gateway on fentra-sim (whose --control takes new values and
// silence at run time): values and their changes, alarms raised and
// cleared, a silent sensor, the plot against the history API, no request
// beyond 127.0.0.1 and a clean console, the gateway stopped and started
// again, and the token prompt. Screenshots go to FENTRA_SHOTS.
//
// FENTRA_GATEWAY, FENTRA_SIM: the commands; FENTRA_NODE_MODULES: where
// npm ci put playwright-core; FENTRA_CHROMIUM: the browser.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const need = (name) => {
  const v = process.env[name];
  assert.ok(v, `${name} must be set (the test runs under CTest)`);
  return v;
};
const { chromium } = createRequire(path.join(need('FENTRA_NODE_MODULES'), 'x.js'))('playwright-core');
const GATEWAY = need('FENTRA_GATEWAY');
const SIM = need('FENTRA_SIM');
const SHOTS = need('FENTRA_SHOTS');
const CHROMIUM = process.env.FENTRA_CHROMIUM || '/usr/bin/chromium';

const CHANGE_MS = 2000;   // the bound for a change to show
const WAIT_MS = 15000;    // for what has no bound of its own (a start, offline)
const IDS = [42, 43];     // two slaves of the one simulated line
const HOST = '127.0.0.1';

let dir, port, sim, gateway, browser, context, page;
const outside = [];       // requests to anywhere but 127.0.0.1
const problems = [];      // console errors and warnings, page errors
let phase = 'normal';     // 'unreachable' while the gateway is down on purpose

// ------------------------------------------------------------------ processes

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, HOST, () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function startSim() {
  const proc = spawn(SIM, ['--control', '--slave', '1', '--also', '2', '--temp', '25.3', '--hum', '61.2'],
    { stdio: ['pipe', 'pipe', fs.openSync(path.join(dir, 'sim.err'), 'w')] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  let first;
  const pty = new Promise((resolve) => { first = resolve; });
  lines.on('line', (l) => {
    if (first) { first(l); first = null; return; }
    const w = waiting.shift();
    if (w) w(l);
  });
  const say = async (command) => {
    const answer = new Promise((resolve) => waiting.push(resolve));
    proc.stdin.write(`${command}\n`);
    const a = await answer;
    assert.equal(a, `ok ${command}`, `fentra-sim on "${command}"`);
  };
  return { proc, say, pty: await pty };
}

function gatewayFile(http) {
  const threshold = (id) => ({
    appSetting: { b_mode: 5 },
    thresholdSetting: { t: { ID: `T${id}`, SignalName: '温度值', UpValue: 35, UpReconverValue: 33, UpAlarmLevel: 2,
      LowValue: 18, LowReconverValue: 20, LowAlarmLevel: 1 } },
  });
  return {
    history: 'history.db',
    ports: [{ name: 'bus0', path: sim.pty, timeout_ms: 150, gap_ms: 2, retries: 0, backoff_after: 2, backoff_max_ms: 150 }],
    devices: IDS.map((id, i) => ({ data_id: id, port: 'bus0', slave: i + 1, poll_ms: 200, settings: threshold(id) })),
    http: { listen: `${HOST}:${port}`, ...http },
  };
}

async function waitHttp(headers = {}) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      const r = await fetch(`http://${HOST}:${port}/readyz`, { headers });
      if (r.status === 200) return;
    } catch { /* not listening yet */ }
    assert.ok(Date.now() < deadline, 'the gateway did not get ready');
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function startGateway(http = {}, headers = {}) {
  fs.writeFileSync(path.join(dir, 'gw.json'), JSON.stringify(gatewayFile(http), null, 2));
  const log = fs.openSync(path.join(dir, 'gateway.log'), 'a');
  gateway = spawn(GATEWAY, ['-c', 'gw.json', '-f', 'json'], { cwd: dir, stdio: ['ignore', log, log] });
  await waitHttp(headers);
}

async function stopGateway() {
  if (!gateway || gateway.exitCode !== null) return;
  const exited = once(gateway, 'exit');
  gateway.kill('SIGTERM');
  const timer = setTimeout(() => gateway.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

async function api(p, headers = {}) {
  const r = await fetch(`http://${HOST}:${port}${p}`, { headers });
  assert.equal(r.status, 200, p);
  return r.json();
}

// ------------------------------------------------------------------ the page

async function newPage() {
  const c = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await c.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== HOST) {
      outside.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  const p = await c.newPage();
  p.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push({ phase, text: `${m.type()}: ${m.text()}` });
  });
  p.on('pageerror', (e) => problems.push({ phase, text: `page error: ${e.message}` }));
  return { c, p };
}

const card = (id) => page.locator(`article.card[data-id="${id}"]`);

// The plot's series as [x, y] pairs: temperature max, min, mean, humidity max, min, mean.
function series(id) {
  return page.evaluate((i) => {
    const canvas = document.querySelector(`figure.plot[data-id="${i}"] canvas`);
    return window.Chart.getChart(canvas).data.datasets.slice(0, 6).map((d) => d.data.map((p) => [p.x, p.y]));
  }, id);
}

async function expectValues(t, h, timeout) {
  for (const id of IDS) {
    await card(id).locator('.temperature').filter({ hasText: `${t.toFixed(1)} °C` }).waitFor({ timeout });
    await card(id).locator('.humidity').filter({ hasText: `${h.toFixed(1)} %` }).waitFor({ timeout });
  }
}

async function shoot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}-desktop.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  // The plots follow the width once their resize observers have run.
  await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth, null, { timeout: WAIT_MS })
    .catch(() => {});
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  await page.screenshot({ path: path.join(SHOTS, `${name}-phone.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  return wide;
}

// ------------------------------------------------------------------ the run

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fentra-page-'));
  fs.mkdirSync(path.join(dir, 'ini'));
  fs.writeFileSync(path.join(dir, 'ini', 'fentra_m4.ini'), '[ALARM]\nT42=temperature\nT43=temperature\n');
  port = await freePort();
  sim = await startSim();
  await startGateway();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-dev-shm-usage'],
  });
  ({ c: context, p: page } = await newPage());
  await page.goto(`http://${HOST}:${port}/`);
});

after(async () => {
  await browser?.close();
  await stopGateway();
  if (sim) {
    sim.proc.kill('SIGTERM');
    await once(sim.proc, 'exit');
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('every card shows the simulated values and follows a change within 2 s', async () => {
  await expectValues(25.3, 61.2, WAIT_MS);
  for (const id of IDS) {
    const text = await card(id).innerText();
    assert.match(text, new RegExp(`data id ${id} · port bus0 · slave ${IDS.indexOf(id) + 1}`));
    assert.match(text, /online/);
    assert.match(text, /newest reading \d+ s old, at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d/);
  }
  await sim.say('values 27.8 55.4');
  await expectValues(27.8, 55.4, CHANGE_MS);
});

test('the page\'s files carry their type, an entity tag, gzip and a self-only policy; thresholds are drawn', async () => {
  const files = { '/': 'text/html', '/app.js': 'text/javascript', '/style.css': 'text/css', '/chart.js': 'text/javascript', '/icon.svg': 'image/svg+xml' };
  for (const [p, type] of Object.entries(files)) {
    const r = await fetch(`http://${HOST}:${port}${p}`, { headers: { 'Accept-Encoding': 'gzip' } });
    assert.equal(r.status, 200, p);
    assert.ok(r.headers.get('content-type').startsWith(type), `${p}: ${r.headers.get('content-type')}`);
    assert.equal(r.headers.get('content-encoding'), 'gzip', p);
    assert.equal(r.headers.get('content-security-policy'), "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'", p);
    assert.equal(r.headers.get('cache-control'), 'no-cache', p);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff', p);
    assert.ok((await r.arrayBuffer()).byteLength > 0, p);
    const again = await fetch(`http://${HOST}:${port}${p}`, { headers: { 'If-None-Match': r.headers.get('etag') } });
    assert.equal(again.status, 304, `${p} again with its entity tag`);
  }
  const apiPolicy = (await fetch(`http://${HOST}:${port}/api/status`)).headers.get('content-security-policy');
  assert.equal(apiPolicy, "default-src 'none'; frame-ancestors 'none'");

  for (const id of IDS) {
    const { thresholds } = await api(`/api/devices/${id}`);
    assert.deepEqual(thresholds, [
      { alarm_id: `T${id}001`, group: 'up', level: 2, recover: 33, signal: 'temperature', value: 35 },
      { alarm_id: `T${id}003`, group: 'low', level: 1, recover: 20, signal: 'temperature', value: 18 }]);
    const lines = await page.evaluate((i) => window.Chart.getChart(document.querySelector(`figure.plot[data-id="${i}"] canvas`))
      .data.datasets.filter((d) => d.role === 'threshold').map((d) => [d.yAxisID, d.data.map((p) => p.y)]), id);
    assert.deepEqual(lines, [['yT', [35, 35]], ['yT', [18, 18]]]);
  }
});

test('a threshold crossing shows the alarm on the card and in the list within 2 s, and its clearing', async () => {
  await sim.say('values 36.1 50.0');
  for (const id of IDS) {
    await card(id).locator(`.alarms li[data-alarm="T${id}001"]`).filter({ hasText: 'level 2' }).waitFor({ timeout: CHANGE_MS });
    await page.locator('#events li.raised', { hasText: `device ${id}: T${id}001` }).first().waitFor({ timeout: CHANGE_MS });
  }
  const wide = await shoot('page');
  assert.ok(wide <= 390, `the page is ${wide} px wide at a phone's 390 px`);
  await sim.say('values 30.0 50.0');
  for (const id of IDS) {
    await card(id).locator(`.alarms li[data-alarm="T${id}001"]`).waitFor({ state: 'detached', timeout: CHANGE_MS });
    await page.locator('#events li.cleared', { hasText: `device ${id}: T${id}001` }).first().waitFor({ timeout: CHANGE_MS });
  }
  // Newest first: the clearing above the raising.
  const kinds = await page.locator('#events li[data-kind="alarm"] .kind').allInnerTexts();
  assert.equal(kinds[0], 'alarm cleared');
  assert.ok(kinds.includes('alarm raised'));
});

test('a silent sensor shows offline and a gap; the last hour holds exactly the history API\'s points', async () => {
  const silentFrom = Date.now();
  await sim.say('silent');
  for (const id of IDS) {
    await card(id).locator('.comm', { hasText: 'offline' }).waitFor({ timeout: WAIT_MS });
    const s = await series(id);
    for (const line of s) assert.ok(line.some(([x, y]) => y === null && x >= silentFrom - 1000), 'a break in every line');
  }

  // While nothing new is stored: the hour again, against the API.
  await page.locator('#window button[data-window="3600000"]').click();
  await page.waitForFunction((t) => Number(document.querySelector('figure.plot').dataset.to) > t, silentFrom);
  for (const id of IDS) {
    const box = page.locator(`figure.plot[data-id="${id}"]`);
    const q = await box.evaluate((e) => ({ ...e.dataset }));
    const h = await api(`/api/devices/${id}/history?from=${q.from}&to=${q.to}&points=${q.points}`);
    assert.ok(h.buckets.length > 0);
    const want = ['temperature', 'humidity'].flatMap((k) => ['max', 'min', 'mean'].map((m) => h.buckets.map((b) => [b.t_ms, b[k][m]])));
    const got = (await series(id)).map((line) => line.filter(([x, y]) => y !== null && x <= Number(q.to)));
    assert.deepEqual(got, want);
  }

  await sim.say('answer');
  await sim.say('values 24.4 48.8');
  await expectValues(24.4, 48.8, WAIT_MS);
  for (const id of IDS) await card(id).locator('.comm', { hasText: 'online' }).waitFor({ timeout: WAIT_MS });
});

test('no request left 127.0.0.1 and the console showed no error or warning', () => {
  assert.deepEqual(outside, []);
  assert.deepEqual(problems, []);
});

test('stopping the gateway shows "gateway unreachable"; started again, the page recovers without a reload', async () => {
  await page.evaluate(() => { window.notReloaded = true; });
  phase = 'unreachable';
  await stopGateway();
  const banner = page.locator('#unreachable');
  await banner.waitFor({ state: 'visible', timeout: WAIT_MS });
  assert.match(await banner.innerText(), /Gateway unreachable/i);
  await startGateway();
  await banner.waitFor({ state: 'hidden', timeout: WAIT_MS });
  phase = 'normal';
  await sim.say('values 22.2 44.4');
  await expectValues(22.2, 44.4, WAIT_MS);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  // While it was down the browser logs its refused connections; nothing else.
  const other = problems.filter((p) => !(p.phase === 'unreachable' && /ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/.test(p.text)));
  assert.deepEqual(other, []);
  assert.deepEqual(outside, []);
});

test('with a token required, nothing is shown before it is entered', async () => {
  const token = 'page-test-token-0123456789';
  fs.writeFileSync(path.join(dir, 'token'), `${token}\n`);
  await stopGateway();
  await startGateway({ token_file: 'token' }, { Authorization: `Bearer ${token}` });
  assert.equal((await fetch(`http://${HOST}:${port}/`)).status, 200, 'the page itself holds no data');
  assert.equal((await fetch(`http://${HOST}:${port}/api/devices`)).status, 401);
  const { c, p } = await newPage();
  try {
    await p.goto(`http://${HOST}:${port}/`);
    await p.locator('#login').waitFor({ state: 'visible', timeout: WAIT_MS });
    const shown = async () => p.evaluate(() => ({
      main: !document.getElementById('main').hidden,
      cards: document.querySelectorAll('.card').length,
      text: document.body.innerText,
    }));
    let s = await shown();
    assert.equal(s.main, false);
    assert.equal(s.cards, 0);
    assert.doesNotMatch(s.text, /°C|Device 42|bus0/);

    await p.fill('#token', 'wrong');
    await p.press('#token', 'Enter'); // the keyboard is enough
    await p.locator('#login-error', { hasText: 'refused' }).waitFor({ timeout: WAIT_MS });
    s = await shown();
    assert.equal(s.main, false);
    assert.equal(s.cards, 0);

    await p.fill('#token', token);
    await p.press('#token', 'Enter');
    await p.locator('article.card[data-id="42"] .temperature', { hasText: '22.2 °C' }).waitFor({ timeout: WAIT_MS });
    assert.equal(await p.locator('#login').isVisible(), false);

    // Kept for the session: a reload asks no more.
    await p.reload();
    await p.locator('article.card[data-id="42"] .temperature', { hasText: '°C' }).waitFor({ timeout: WAIT_MS });
    assert.equal(await p.locator('#login').isVisible(), false);
  } finally {
    await c.close();
  }
});
