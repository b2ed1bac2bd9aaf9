// The CPU stock page: paging, a search that starts again at page 1, the clear icon, and the
// state cell (red while a CPU is being stocked, the board as tool-tip once used).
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

// A jig the simulator knows.
const JIG = '0123456789abcdef0123456789abcdef';

let svc;
let browser;
let page;

before(async () => {
  svc = await Service.start();
  await svc.ok('POST', '/api/masterkey', { name: '产线1' });
  // 22 CPUs "CPU-A01".. and three more in each state: B01 being stocked, B02 stocked, B03 used.
  for (let i = 1; i <= 22; i++) await svc.ok('POST', '/api/stock/cpu', { cpuid: `CPU-A${String(i).padStart(2, '0')}` });
  for (const cpuid of ['CPU-B01', 'CPU-B02', 'CPU-B03']) await svc.ok('GET', '/api/keygen', { cpuid, jid: JIG });
  for (const cpuid of ['CPU-B02', 'CPU-B03']) await svc.ok('POST', '/api/keygen', { cpuid, jid: JIG });
  await svc.ok('POST', '/api/bind', { cpuid: 'CPU-B03', board: 'S1' });
  browser = await launchBrowser();
  page = await newPage(browser);
  await openLoggedIn(page, svc, '/stock.html');
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

const pager = () => page.locator('.pager');
const body = () => page.locator('tbody');
const search = () => page.getByPlaceholder('请输入CPUID');

async function expectList(pages, first, count) {
  await expectText(pager(), `上一页 ${pages} 下一页`);
  await until(async () => {
    const r = await rows(body());
    return r.length === count && (count === 0 || r[0][0] === first);
  }, `${count} rows from ${first}`);
}

test('a search starts again at page 1; the clear icon lists everything', { timeout: 4 * WAIT_MS }, async () => {
  await expectList('1 / 3', 'CPU-A01', 10);
  await pager().locator('.next').click();
  await expectList('2 / 3', 'CPU-A11', 10);
  // 22 matches: still three pages, shown from the first.
  await search().fill('a');
  await page.getByRole('button', { name: '确定' }).click();
  await expectList('1 / 3', 'CPU-A01', 10);
  await pager().locator('.next').click();
  await pager().locator('.next').click();
  await expectList('3 / 3', 'CPU-A21', 2);
  // Enter in the box searches too.
  await search().fill('cpu-b');
  await search().press('Enter');
  await expectList('1 / 1', 'CPU-B01', 3);
  await search().fill('nothing-like-it');
  await page.getByRole('button', { name: '确定' }).click();
  await expectList('1 / 1', '', 0);
  await page.locator('.clear').click();
  assert.equal(await search().inputValue(), '');
  await expectList('1 / 3', 'CPU-A01', 10);
  assert.deepEqual(page.errors, []);
});

test('the state cell: red while stocking, the board as tool-tip once used', { timeout: 4 * WAIT_MS }, async () => {
  const stock = (await svc.ok('GET', '/api/stock/cpu', { cpuid: 'cpu-b' })).list;
  await search().fill('cpu-b');
  await page.getByRole('button', { name: '确定' }).click();
  await expectList('1 / 1', 'CPU-B01', 3);
  const r = await rows(body());
  for (const [i, cpu] of stock.entries()) {
    assert.deepEqual(r[i], [cpu.ident, cpu.batch, cpu.mkey, cpu.stat_label, cpu.updated]);
    const cell = body().locator('tr').nth(i).locator('td.stat');
    const red = await cell.evaluate((td) => td.classList.contains('red'));
    assert.equal(red, cpu.stat === 0, `${cpu.ident} red`);
    assert.equal(await cell.getAttribute('title'), cpu.stat === 2 ? cpu.used_by : null, `${cpu.ident} title`);
  }
  assert.deepEqual(
    stock.map((c) => c.stat),
    [0, 1, 2],
  );
  // Red is red to the eye, not only a class name.
  const colour = await body().locator('td.stat.red').evaluate((td) => getComputedStyle(td).color);
  const [red, green, blue] = colour.match(/\d+/g).map(Number);
  assert.ok(red > 150 && green < 100 && blue < 100, colour);
});

test('screenshots of the CPU stock page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'stock', '/stock.html', (p) => p.locator('tbody tr').first().waitFor());
});
