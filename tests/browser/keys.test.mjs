// The master keys page: adding, editing and switching a key, and a key name that looks like
// markup shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Service,
  WAIT_MS,
  expectText,
  launchBrowser,
  newPage,
  openLoggedIn,
  rows,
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
const apiKey = async (id) => (await svc.ok('GET', '/api/masterkey')).find((k) => k.id === id);

// Waits until the row of key `id` reads [id, name, state] with the switch button `button`.
async function expectRow(id, name, state, button) {
  await until(async () => {
    const [cells] = await rows(row(id));
    return cells && cells[1] === name && cells[2] === state;
  }, `row ${id}: ${name} ${state}`);
  assert.deepEqual((await rows(row(id)))[0].slice(0, 3), [String(id), name, state]);
  assert.equal(await row(id).getByRole('button', { name: button, exact: true }).count(), 1);
}

async function addKey(name) {
  await page.getByRole('button', { name: '新建密钥' }).click();
  await expectText(dialog().locator('.dialog-title'), '新建密钥');
  assert.equal(await dialog().locator('input[name=stat]:visible').count(), 0, 'the add dialog shows only the name');
  await dialog().getByLabel('名称').fill(name);
  await dialog().getByRole('button', { name: '保存' }).click();
  await dialog().waitFor({ state: 'hidden' });
}

test('adding, editing and switching a master key', { timeout: 4 * WAIT_MS }, async () => {
  await addKey('产线A');
  await expectRow(1, '产线A', '启用', '停用');
  assert.deepEqual(await apiKey(1), { id: 1, name: '产线A', stat: 0 });

  await row(1).getByTitle('编辑').click();
  await expectText(dialog().locator('.dialog-title'), '编辑密钥');
  assert.equal(await dialog().getByLabel('名称').inputValue(), '产线A');
  assert.equal(await dialog().getByLabel('启用').isChecked(), true);
  await dialog().getByLabel('名称').fill('产线B');
  await dialog().getByLabel('停用').check();
  await dialog().getByRole('button', { name: '保存' }).click();
  await dialog().waitFor({ state: 'hidden' });
  await expectRow(1, '产线B', '停用', '启用');
  assert.deepEqual(await apiKey(1), { id: 1, name: '产线B', stat: 1 });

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
  await addKey(name);
  await expectRow(2, name, '启用', '停用');
  assert.equal((await apiKey(2)).name, name);
  await row(2).getByTitle('编辑').click();
  assert.equal(await dialog().getByLabel('名称').inputValue(), name);
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'hidden' });
  // A fresh load of the page draws the stored name again.
  await page.reload();
  await expectRow(2, name, '启用', '停用');
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await body().locator('img').count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

test('screenshots of the master keys page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'keys', '/keys.html', (p) => p.locator('tbody tr').first().waitFor());
});
