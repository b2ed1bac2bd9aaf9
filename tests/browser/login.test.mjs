// The login page: password and one-time code, Enter to move and submit, one submission at a
// time, the eye toggle, the refusal of a user without a role, and the ways back to it (no
// stored token, a token the service refuses).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Service,
  WAIT_MS,
  expectNotice,
  launchBrowser,
  newPage,
  openLoggedIn,
  screenshots,
} from './lib/harness.mjs';

let svc;
let browser;

before(async () => {
  svc = await Service.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

const stored = (page) => page.evaluate(() => localStorage.getItem('mgrt'));

async function openLogin() {
  const page = await newPage(browser);
  await page.goto(svc.url('/login.html'));
  return page;
}

async function fill(page, login, pass, otp) {
  await page.getByPlaceholder('请输入手机号').fill(login);
  await page.getByPlaceholder('请输入密码').fill(pass);
  await page.getByPlaceholder('请输入OTP码').fill(otp);
}

describe('login', () => {
  test('password and one-time code lead to the users page with a working token', { timeout: 4 * WAIT_MS }, async () => {
    // Every browser login is a user of its own: a one-time code is taken once.
    await svc.addUser('13900000001', { pass: 'Login-pass1', admin: true });
    const page = await openLogin();
    await fill(page, '13900000001', 'Login-pass1', await svc.code('13900000001'));
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForURL(/\/user\.html$/);
    const token = await stored(page);
    assert.ok(token, 'no token under "mgrt"');
    assert.equal((await svc.call('GET', '/api/user', { t: token })).code, 200);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('Enter moves from the phone number to the password and submits from the code', { timeout: 4 * WAIT_MS }, async () => {
    await svc.addUser('13900000002', { pass: 'Login-pass2', admin: true });
    const page = await openLogin();
    await page.getByPlaceholder('请输入手机号').fill('13900000002');
    await page.getByPlaceholder('请输入手机号').press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.placeholder), '请输入密码');
    await page.keyboard.type('Login-pass2');
    await page.getByPlaceholder('请输入OTP码').fill(await svc.code('13900000002'));
    await page.getByPlaceholder('请输入OTP码').press('Enter');
    await page.waitForURL(/\/user\.html$/);
    assert.ok(await stored(page));
    await page.context().close();
  });

  test('a submission in progress blocks further ones', { timeout: 4 * WAIT_MS }, async () => {
    await svc.addUser('13900000003', { pass: 'Login-pass3', admin: true });
    const page = await openLogin();
    // The first login call is held until the page has been asked to submit twice more.
    let calls = 0;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let first;
    const arrived = new Promise((resolve) => (first = resolve));
    await page.route('**/api/login*', async (route) => {
      calls += 1;
      if (calls === 1) {
        first();
        await held;
      }
      await route.continue();
    });
    await fill(page, '13900000003', 'Login-pass3', await svc.code('13900000003'));
    await page.getByRole('button', { name: '登录' }).click();
    await arrived;
    // The page may disable the button meanwhile: a click then does nothing, as wanted.
    await page.getByRole('button', { name: '登录' }).click({ force: true });
    await page.getByPlaceholder('请输入OTP码').press('Enter');
    // A round trip through the page: its handlers for both have run.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    release();
    await page.waitForURL(/\/user\.html$/);
    assert.equal(calls, 1);
    await page.context().close();
  });

  test('a user without a role is refused and nothing is stored', { timeout: 4 * WAIT_MS }, async () => {
    await svc.addUser('13900000004', { pass: 'Login-pass4', admin: false });
    const page = await openLogin();
    await fill(page, '13900000004', 'Login-pass4', await svc.code('13900000004'));
    const reply = page.waitForResponse('**/api/login*');
    await page.getByRole('button', { name: '登录' }).click();
    const envelope = await (await reply).json();
    assert.equal(envelope.code, 200);
    assert.deepEqual(envelope.data.role, []);
    await expectNotice(page, '您没有权限登录本系统');
    assert.equal(await stored(page), null);
    assert.match(page.url(), /\/login\.html$/);
    await page.context().close();
  });

  test('a refused login shows the service message; Enter in the password submits', { timeout: 4 * WAIT_MS }, async () => {
    await svc.addUser('13900000005', { pass: 'Login-pass5', admin: true });
    const page = await openLogin();
    await fill(page, '13900000005', 'Wrong-pass5', '000000');
    const reply = page.waitForResponse('**/api/login*');
    await page.getByPlaceholder('请输入密码').press('Enter');
    const envelope = await (await reply).json();
    assert.notEqual(envelope.code, 200);
    await expectNotice(page, envelope.mesg);
    assert.equal(await stored(page), null);
    await page.context().close();
  });

  test('the eye shows and hides the password', { timeout: 4 * WAIT_MS }, async () => {
    const page = await openLogin();
    const pass = page.getByPlaceholder('请输入密码');
    assert.equal(await pass.getAttribute('type'), 'password');
    await page.locator('#eye').click();
    assert.equal(await pass.getAttribute('type'), 'text');
    await page.locator('#eye').click();
    assert.equal(await pass.getAttribute('type'), 'password');
    await page.context().close();
  });
});

// Pages that need a login, and whether they ask the service for anything at once.
const pages = [
  { file: 'user.html', calls: true },
  { file: 'keys.html', calls: true },
  { file: 'jig.html', calls: true },
  { file: 'stock.html', calls: true },
  { file: 'monitor.html', calls: false },
];

describe('the way back to the login page', () => {
  for (const { file } of pages) {
    test(`${file} with no stored token`, { timeout: 4 * WAIT_MS }, async () => {
      const page = await newPage(browser);
      await page.goto(svc.url(`/${file}`));
      await page.waitForURL(/\/login\.html$/);
      await page.context().close();
    });
  }
  for (const { file } of pages.filter((p) => p.calls)) {
    test(`${file} with a token the service refuses (401)`, { timeout: 4 * WAIT_MS }, async () => {
      const page = await newPage(browser);
      await openLoggedIn(page, svc, `/${file}`, 'forged');
      await page.waitForURL(/\/login\.html$/);
      await page.context().close();
    });
  }
});

test('screenshots of the login page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'login', '/login.html', (page) => page.getByRole('button', { name: '登录' }).waitFor(), {
    loggedIn: false,
  });
});
