// The harness of the browser tests: the ERP simulator and the tazrin binary started on
// loopback as the integration tests start them, an administrator made with /api/init and
// logged in with a computed one-time code, and the system's Chromium driven by
// playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the ctest entries set it)`);
  return value;
};

// Under the sanitizers, and with another test beside this one on two cores, start-up and
// page loads take a while: every wait is for a condition, bounded by these.
export const START_WAIT_MS = 90_000;
export const WAIT_MS = 30_000;

// Keeps the last part of a child's output for the failure message; the simulator prints a
// line per call, so the pipe must be drained anyway.
class Child {
  constructor(argv, cwd) {
    this.out = '';
    this.err = '';
    this.exit = null;
    this.proc = spawn(argv[0], argv.slice(1), { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.waiters = [];
    const keep = (name) => (chunk) => {
      this[name] = (this[name] + chunk.toString('utf8')).slice(-200_000);
      this.waiters.forEach((w) => w());
    };
    this.proc.stdout.on('data', keep('out'));
    this.proc.stderr.on('data', keep('err'));
    this.proc.on('exit', (code, signal) => {
      this.exit = code ?? 128 + (os.constants.signals[signal] ?? 0);
      this.waiters.forEach((w) => w());
    });
    this.proc.on('error', (e) => {
      this.err += `\ncannot start ${argv[0]}: ${e.message}`;
      this.exit = -1;
      this.waiters.forEach((w) => w());
    });
  }

  // Resolves with the match of `re` in standard output; rejects when the child ends or
  // after `ms`.
  waitOut(re, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.out.match(re);
        if (m) return done(() => resolve(m));
        if (this.exit !== null) return done(() => reject(new Error(`ended with ${this.exit}: ${this.describe()}`)));
        return undefined;
      };
      const timer = setTimeout(() => done(() => reject(new Error(`no ${re} after ${ms} ms: ${this.describe()}`))), ms);
      const done = (then) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        then();
      };
      this.waiters.push(check);
      check();
    });
  }

  describe() {
    return `stdout: ${this.out.slice(-4000)}\nstderr: ${this.err.slice(-4000)}`;
  }

  async stop() {
    if (this.exit !== null) return;
    const ended = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGKILL');
    await ended;
  }
}

// Whether a listener could bind `port` on every address, as the service does.
function canListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ port, host: '::', exclusive: true }, () => server.close(() => resolve(true)));
  });
}

// A free port below the kernel's range of source ports for outgoing connections, so that no
// connection made before the service listens (its own login to the simulator among them)
// takes it.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    // keep the default
  }
  const first = 10000;
  const span = Math.max(low - first, 1000);
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = first + Math.floor(Math.random() * span);
    if (await canListen(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// RFC 6238 with HMAC-SHA1, 30-second steps and 6 digits, as the service checks user codes.
export function totp(base32Secret, now = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32Secret.replace(/=+$/, '').toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error(`not Base32: ${base32Secret}`);
    bits += v.toString(2).padStart(5, '0');
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const value = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(value).padStart(6, '0');
}

// The text a QR image decodes to (zbarimg).
export function decodeQr(pngFile) {
  return execFileSync('/usr/bin/zbarimg', ['--nodbus', '-q', '--raw', pngFile], {
    encoding: 'utf8',
    timeout: 30_000,
  }).trim();
}

export function secretOf(keyLink) {
  const m = keyLink.match(/[?&]secret=([A-Z2-7]+)/);
  if (!m) throw new Error(`no secret in ${keyLink}`);
  return m[1];
}

// The simulator, the service with its temporary folder, and an administrator's token.
export class Service {
  static async start() {
    const s = new Service();
    try {
      await s.#start();
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  async #start() {
    const source = env('TAZRIN_SOURCE_DIR');
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'tazrin-browser-'));
    this.sim = new Child([env('ERPSIM_BINARY'), '-seed', path.join(source, 'tools/erpsim/seed.yaml'), '-port', '0']);
    const m = await this.sim.waitOut(/listening on 127\.0\.0\.1:(\d+)/, START_WAIT_MS);
    const simUrl = `http://127.0.0.1:${m[1]}`;

    this.port = await freePort();
    writeFileSync(path.join(this.dir, 'stations.yaml'), 'st01: {ident: ST01, memo: 主板测试, models: [PLB7]}\n');
    const conf = {
      http_port: String(this.port),
      database: 'data.db',
      station_cfg: 'stations.yaml',
      frs_addr: simUrl,
      ccs_addr: simUrl,
      // No such folder: the console carried in the binary serves "/".
      gui_path: 'no-console-here',
      logging: '{path: logs}',
      upload: '{store: upload, queue: upload/queue}',
      erp:
        `{addr: '${simUrl}', api_key: tazrin-dev, ` +
        'api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU, ' +
        'totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}',
    };
    const confFile = path.join(this.dir, 'svc.yaml');
    writeFileSync(confFile, Object.entries(conf).map(([k, v]) => `${k}: ${v}\n`).join(''));
    this.svc = new Child([env('TAZRIN_BINARY'), '-conf', confFile], this.dir);
    await this.svc.waitOut(/service on port/, START_WAIT_MS);
    // The line comes just before the listener opens.
    const deadline = Date.now() + START_WAIT_MS;
    for (;;) {
      try {
        const r = await fetch(this.url('/api/version'));
        if (r.status === 200) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline || this.svc.exit !== null) {
        throw new Error(`no answer on port ${this.port}: ${this.svc.describe()}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    this.admin = '13800000001';
    this.token = await this.initAdmin(this.admin);
  }

  // The console's own address: the brief's host name, not 127.0.0.1 (the request wrapper
  // treats that one as a development setup).
  url(p) {
    return `http://localhost:${this.port}${p}`;
  }

  // The reply envelope of a call with its parameters in the query; HTTP 200 expected.
  async call(method, p, params = {}) {
    const q = new URLSearchParams(params).toString();
    const r = await fetch(this.url(p + (q ? `?${q}` : '')), { method });
    const body = await r.text();
    assert.equal(r.status, 200, `${method} ${p}: ${body}`);
    return JSON.parse(body);
  }

  // A call with the administrator's token that must succeed; its data.
  async ok(method, p, params = {}) {
    const reply = await this.call(method, p, { ...params, t: this.token });
    assert.equal(reply.code, 200, `${method} ${p} ${JSON.stringify(params)}: ${JSON.stringify(reply)}`);
    return reply.data;
  }

  // The key link of a user's one-time-password QR image, as the service draws it.
  async keyLink(login) {
    const q = new URLSearchParams({ login, ...(this.token ? { t: this.token } : {}) });
    const r = await fetch(this.url(`/api/otp?${q}`));
    assert.equal(r.status, 200, await r.clone().text());
    const file = path.join(this.dir, `qr-${login}-${Date.now()}.png`);
    writeFileSync(file, Buffer.from(await r.arrayBuffer()));
    return decodeQr(file);
  }

  // A current one-time code of `login`.
  async code(login) {
    return totp(secretOf(await this.keyLink(login)));
  }

  async initAdmin(login) {
    const init = await this.call('GET', '/api/init', { login });
    assert.equal(init.code, 200, JSON.stringify(init));
    const reply = await this.call('POST', '/api/login', {
      user: login,
      pass: init.data.password,
      otp: await this.code(login),
    });
    assert.equal(reply.code, 200, JSON.stringify(reply));
    return reply.data.token;
  }

  // Makes a user with a password; an administrator when `admin`.
  async addUser(login, { name = '', pass = 'Console-pass1', admin = false } = {}) {
    await this.ok('POST', '/api/user', { login, ...(name ? { name } : {}), pass, admin: admin ? '1' : '0' });
  }

  async stop() {
    await this.svc?.stop();
    await this.sim?.stop();
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// The system's Chromium; never a downloaded one.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BINARY || '/usr/bin/chromium',
    headless: true,
    timeout: START_WAIT_MS,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh context at `width` × 800 whose pages collect page errors and dialogs (the tests
// assert there are none where it matters).
export async function newPage(browser, width = 1280) {
  const context = await browser.newContext({ viewport: { width, height: 800 }, locale: 'zh-CN' });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => {
    page.dialogs.push(`${d.type()}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return page;
}

// Opens `p` of the console with `token` stored as the console's login does.
export async function openLoggedIn(page, svc, p, token = svc.token) {
  await page.goto(svc.url('/login.html'));
  await page.evaluate((t) => localStorage.setItem('mgrt', t), token);
  await page.goto(svc.url(p));
}

// Waits until fn() (a page-side or node-side async check) gives a truthy value; returns it.
export async function until(fn, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Waits until the locator's text, white space collapsed, equals `expected`.
export async function expectText(locator, expected, ms = WAIT_MS) {
  const norm = (s) => s.replace(/\s+/g, ' ').trim();
  let last = '';
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      last = norm(await locator.innerText({ timeout: 1000 }));
      if (last === expected) return;
    } catch (e) {
      last = `(${e.message.split('\n')[0]})`;
    }
    if (Date.now() > deadline) assert.equal(last, expected, `text of ${locator}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The folder for screenshots (the build folder's, set by ctest).
export function screenshotDir() {
  const dir = process.env.TAZRIN_SCREENSHOTS || path.join(os.tmpdir(), 'tazrin-browser-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves a full-page screenshot of `p` (opened with the administrator's token unless
// `loggedIn` is false) at 1280 × 800 and 375 × 800 as <name>-<width>.png. `prepare` runs
// before the page is opened (route fixtures), `ready` waits for the page's content.
export async function screenshots(browser, svc, name, p, ready, { loggedIn = true, prepare } = {}) {
  for (const width of [1280, 375]) {
    const page = await newPage(browser, width);
    try {
      if (prepare) await prepare(page);
      if (loggedIn) await openLoggedIn(page, svc, p);
      else await page.goto(svc.url(p));
      await ready(page);
      await page.screenshot({ path: path.join(screenshotDir(), `${name}-${width}.png`), fullPage: true });
    } finally {
      await page.context().close();
    }
  }
}

// Waits for a notice whose text is `text`, or matches it when a RegExp (several may be shown
// at once).
export async function expectNotice(page, text, ms = WAIT_MS) {
  const notices = page.locator('.notice');
  const fits = (t) => (text instanceof RegExp ? text.test(t.trim()) : t.trim() === text);
  await until(async () => (await notices.allInnerTexts()).some(fits), `the notice ${text}`, ms).catch(
    async (e) => {
      assert.fail(`${e.message}; notices: ${JSON.stringify(await notices.allInnerTexts())}`);
    },
  );
}

// The rows of the table body `tbody` as lists of cell texts.
export async function rows(tbody) {
  return tbody.locator('tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
}

// Clicks "保存" in the open dialog and waits until it closes; a dialog left open fails with
// the notices shown (the service's refusal).
export async function saveDialog(page) {
  const dialog = page.locator('.dialog:visible');
  await dialog.getByRole('button', { name: '保存' }).click();
  const outcome = await until(async () => {
    if ((await dialog.count()) === 0) return 'closed';
    const notices = await page.locator('.notice').allInnerTexts();
    return notices.length ? `the dialog stayed open; notices: ${JSON.stringify(notices)}` : null;
  }, 'the dialog to close');
  if (outcome !== 'closed') assert.fail(outcome);
}

// The cell texts of the first row `tr` finds, or undefined when it finds none.
export async function cells(tr) {
  if ((await tr.count()) === 0) return undefined;
  return tr.first().evaluate((row) => [...row.cells].map((td) => td.innerText.trim()));
}
