// The master keys page: adding, editing and switching a key, and a key name that looks like
// markup shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Service,
  WAIT_MS,
  expectNotice,
  expectText,
  launchBrowser,
  newPage,
  openLoggedIn,
  cells,
  rows,
  saveDialog,
  screenshots,
  until,
} from './lib/harness.mjs';

let svc;
let browser;
let page;

before(async () => {
  svc = await Service.start();
  browser = await launchBrowser();
  page = await newPage(browser);
  await openLoggedIn(page, svc, '/keys.html');
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

const body = () => page.locator('tbody');
const row = (id) => body().locator('tr', { has: page.getByRole('cell', { name: String(id), exact: true }) }).first();
const dialog = () => page.locator('.dialog:visible');
// The stored key `id` as {id, name, stat}.
async function apiKey(id) {
  const k = (await svc.ok('GET', '/api/masterkey')).find((key) => String(key.id) === String(id));
  return k && { id: String(k.id), name: k.name, stat: k.stat };
}

// Waits until the row of key `id` reads [id, name, state] with the switch button `button`.
async function expectRow(id, name, state, button) {
  await until(async () => {
    const c = await cells(row(id));
    return c && c[1] === name && c[2] === state;
  }, `row ${id}: ${name} ${state}`);
  assert.deepEqual((await cells(row(id))).slice(0, 3), [String(id), name, state]);
  assert.equal(await row(id).getByRole('button', { name: button, exact: true }).count(), 1);
}

async function addKey(name) {
  await page.getByRole('button', { name: '新建密钥' }).click();
  await expectText(dialog().locator('.dialog-title'), '新建密钥');
  assert.equal(await dialog().locator('input[name=stat]:visible').count(), 0, 'the add dialog shows only the name');
  await dialog().getByLabel('名称').fill(name);
  await saveDialog(page);
}

test('adding, editing and switching a master key', { timeout: 4 * WAIT_MS }, async () => {
  await addKey('产线A');
  await expectRow(1, '产线A', '启用', '停用');
  assert.deepEqual(await apiKey(1), { id: '1', name: '产线A', stat: 0 });

  await row(1).getByTitle('编辑').click();
  await expectText(dialog().locator('.dialog-title'), '编辑密钥');
  assert.equal(await dialog().getByLabel('名称').inputValue(), '产线A');
  assert.equal(await dialog().getByLabel('启用').isChecked(), true);
  await dialog().getByLabel('名称').fill('产线B');
  await dialog().getByLabel('停用').check();
  await saveDialog(page);
  await expectRow(1, '产线B', '停用', '启用');
  assert.deepEqual(await apiKey(1), { id: '1', name: '产线B', stat: 1 });

  // The switch: a stopped key gets "启用", one in use "停用".
  for (const [click, state, button, stat] of [
    ['启用', '启用', '停用', 0],
    ['停用', '停用', '启用', 1],
  ]) {
    await row(1).getByRole('button', { name: click, exact: true }).click();
    await expectRow(1, '产线B', state, button);
    assert.equal((await apiKey(1)).stat, stat);
  }
  assert.deepEqual(page.errors, []);
});

test('a key named like markup is shown as text and runs nothing', { timeout: 4 * WAIT_MS }, async () => {
  const name = '<img src=x onerror=alert(1)>';
  // The service refuses such a name; its message is shown as text.
  await page.getByRole('button', { name: '新建密钥' }).click();
  await dialog().getByLabel('名称').fill(name);
  await dialog().getByRole('button', { name: '保存' }).click();
  await expectNotice(page, /^母密钥长度必须为1~64/);
  assert.equal(await page.locator('.notice img').count(), 0);
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'hidden' });

  // A stored name of that kind (one kept from before the check, say) is drawn as text too:
  // the list call is answered with it added.
  await page.route(
    (url) => url.pathname === '/api/masterkey',
    async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const reply = await (await route.fetch()).json();
      reply.data.push({ id: '9', name, stat: 0 });
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    },
  );
  await page.reload();
  await expectRow(9, name, '启用', '停用');
  await row(9).getByTitle('编辑').click();
  assert.equal(await dialog().getByLabel('名称').inputValue(), name);
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'hidden' });
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await body().locator('img').count(), 0);
  // A round trip through the page after the list was drawn: an alert would have come.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
  await page.unroute((url) => url.pathname === '/api/masterkey');
});

test('screenshots of the master keys page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'keys', '/keys.html', (p) => p.locator('tbody tr').first().waitFor());
});
