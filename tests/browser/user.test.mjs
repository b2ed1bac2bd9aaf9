// The users page: paging, adding, editing and deleting a user, and the one-time-password QR
// code with its reset.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Service,
  WAIT_MS,
  decodeQr,
  expectText,
  launchBrowser,
  newPage,
  openLoggedIn,
  cells,
  rows,
  saveDialog,
  screenshots,
  secretOf,
  totp,
  until,
} from './lib/harness.mjs';

let svc;
let browser;
let page;

// The administrator (13800000001) and 20 more: 21 users.
const others = Array.from({ length: 20 }, (_, i) => `137000000${String(i + 1).padStart(2, '0')}`);

before(async () => {
  svc = await Service.start();
  // Each new user costs a password hash: made side by side, on every core the hasher has.
  await Promise.all(others.map((login) => svc.addUser(login)));
  browser = await launchBrowser();
  page = await newPage(browser);
  await openLoggedIn(page, svc, '/user.html');
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

const pager = () => page.locator('.pager');
const body = () => page.locator('tbody');
const row = (login) => body().locator('tr', { has: page.getByRole('cell', { name: login, exact: true }) });
const dialog = () => page.locator('.dialog:visible');

async function apiUser(login) {
  const data = await svc.ok('GET', '/api/user', { limit: '100', page: '1' });
  return data.list.find((u) => u.login === login);
}

test('21 users make three pages; the buttons stop at either end', { timeout: 4 * WAIT_MS }, async () => {
  const steps = [
    { click: null, pages: '1 / 3', first: '13700000001', count: 10 },
    { click: '.prev', pages: '1 / 3', first: '13700000001', count: 10, atEnd: true },
    { click: '.next', pages: '2 / 3', first: '13700000011', count: 10 },
    { click: '.next', pages: '3 / 3', first: '13800000001', count: 1 },
    { click: '.next', pages: '3 / 3', first: '13800000001', count: 1, atEnd: true },
    { click: '.prev', pages: '2 / 3', first: '13700000011', count: 10 },
  ];
  // The pages the list is asked for: the buttons never ask past either end.
  const asked = [];
  const onRequest = (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/api/user' && r.method() === 'GET') asked.push(Number(url.searchParams.get('page')));
  };
  page.on('request', onRequest);
  for (const s of steps) {
    // At either end the button may be disabled: a click then does nothing, as wanted.
    if (s.click) await pager().locator(s.click).click({ force: s.atEnd });
    await expectText(pager(), `上一页 ${s.pages} 下一页`);
    await until(async () => (await rows(body())).length === s.count && (await rows(body()))[0][0] === s.first, `${s.first} first of ${s.count}`);
  }
  const [first] = await rows(body());
  assert.deepEqual(first.slice(0, 3), ['13700000011', '手机用户0011', '否']);
  await pager().locator('.prev').click();
  await expectText(pager(), '上一页 1 / 3 下一页');
  // One more round trip to the service: a call a button made meanwhile has been sent.
  await svc.ok('GET', '/api/user');
  page.off('request', onRequest);
  assert.ok(asked.length >= 4 && asked.every((n) => n >= 1 && n <= 3), `pages asked for: ${asked}`);
  assert.deepEqual(page.errors, []);
});

test('adding, editing and deleting a user', { timeout: 4 * WAIT_MS }, async () => {
  // The smallest login: it lands on page 1.
  const login = '13000000000';
  await page.getByRole('button', { name: '新建用户' }).click();
  await expectText(dialog().locator('.dialog-title'), '新增用户');
  assert.equal(await dialog().locator('input[name=pass]').isVisible(), false, 'the add dialog hides the password');
  await dialog().getByLabel('手机号').fill(login);
  await dialog().getByLabel('用户名').fill('新同事');
  await dialog().getByLabel('是').check();
  await saveDialog(page);
  await until(async () => (await row(login).count()) === 1, 'the new row');
  assert.deepEqual((await cells(row(login))).slice(0, 3), [login, '新同事', '是']);
  assert.deepEqual(await apiUser(login), { login, name: '新同事', admin: 1 });
  await expectText(pager(), '上一页 1 / 3 下一页');

  // Edit: the dialog is filled with the row.
  await row(login).getByTitle('编辑').click();
  await expectText(dialog().locator('.dialog-title'), '编辑用户');
  assert.equal(await dialog().getByLabel('手机号').inputValue(), login);
  assert.equal(await dialog().getByLabel('用户名').inputValue(), '新同事');
  assert.equal(await dialog().getByLabel('是').isChecked(), true);
  assert.equal(await dialog().locator('input[name=pass]').isVisible(), true, 'the edit dialog shows the password');
  const name = '改名 (2)';
  await dialog().getByLabel('用户名').fill(name);
  await dialog().getByLabel('否').check();
  await dialog().locator('input[name=pass]').fill('Changed-pass1');
  await saveDialog(page);
  await until(async () => (await cells(row(login)))?.[1] === name, 'the renamed row');
  assert.deepEqual((await cells(row(login))).slice(0, 3), [login, name, '否']);
  assert.deepEqual(await apiUser(login), { login, name, admin: 0 });
  // The new password is the one the service now takes.
  const signIn = await svc.call('POST', '/api/login', { user: login, pass: 'Changed-pass1', otp: await svc.code(login) });
  assert.equal(signIn.code, 200, JSON.stringify(signIn));

  // Delete: "取消" keeps the user, "确定" deletes it.
  await row(login).getByTitle('删除').click();
  const confirm = page.locator('.dialog:visible', { hasText: '确定删除？' });
  await expectText(confirm.locator('.dialog-title'), '提示');
  await confirm.getByRole('button', { name: '取消' }).click();
  await confirm.waitFor({ state: 'hidden' });
  assert.ok(await apiUser(login));
  await row(login).getByTitle('删除').click();
  await confirm.getByRole('button', { name: '确定' }).click();
  await until(async () => (await row(login).count()) === 0, 'the row gone');
  assert.equal(await apiUser(login), undefined);
  await expectText(pager(), '上一页 1 / 3 下一页');
  assert.deepEqual(page.errors, []);
});

// The text the QR image shown in the dialog decodes to.
async function shownKeyLink(tag) {
  const img = dialog().locator('img.qr');
  await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), 'the QR image loaded');
  const file = path.join(svc.dir, `shown-${tag}.png`);
  await img.screenshot({ path: file });
  return decodeQr(file);
}

test("the QR code decodes to the user's key link; 重置 makes a new key", { timeout: 4 * WAIT_MS }, async () => {
  const login = '13700000001';
  await expectText(pager(), '上一页 1 / 3 下一页');
  await row(login).getByTitle('二维码').click();
  await expectText(dialog().locator('.qr-caption'), `手机用户0001(${login})`);
  const before = await shownKeyLink('before');
  assert.match(before, /^otpauth:\/\/totp\//);
  assert.equal(before, await svc.keyLink(login));

  const reset = page.waitForResponse((r) => r.url().includes('/api/otp') && r.url().includes('reset=1'));
  await dialog().getByRole('button', { name: '重置' }).click();
  await reset;
  // The image shown is the new key, and it is the one the service keeps.
  const after = await until(async () => {
    const link = await shownKeyLink('after');
    return link !== before ? link : null;
  }, 'a new key in the QR image');
  assert.match(after, /^otpauth:\/\/totp\//);
  assert.notEqual(secretOf(after), secretOf(before));
  assert.equal(after, await svc.keyLink(login));
  const signIn = await svc.call('POST', '/api/login', { user: login, pass: 'Console-pass1', otp: totp(secretOf(after)) });
  assert.equal(signIn.code, 200, JSON.stringify(signIn));
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

test('user names that look like markup are shown as text', { timeout: 4 * WAIT_MS }, async () => {
  // The service refuses such names; the list call is answered with one all the same.
  const name = '<img src=x onerror=alert(2)>';
  const p = await newPage(browser);
  await p.route(
    (url) => url.pathname === '/api/user',
    async (route) => {
      const reply = await (await route.fetch()).json();
      reply.data.list[0].name = name;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    },
  );
  await openLoggedIn(p, svc, '/user.html');
  const first = p.locator('tbody tr').first();
  await until(async () => (await cells(first))?.[1] === name, 'the name as text');
  await first.getByTitle('二维码').click();
  await expectText(p.locator('.dialog:visible .qr-caption'), `${name}(13700000001)`);
  await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(await p.locator('img[src="x"]').count(), 0);
  assert.deepEqual(p.dialogs, []);
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test('screenshots of the users page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'user', '/user.html', async (p) => {
    await p.locator('tbody tr').first().waitFor();
    await until(async () => (await p.locator('#version').innerText()).trim(), 'the footer');
  });
});
