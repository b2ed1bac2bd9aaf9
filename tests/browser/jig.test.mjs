// The jig page. The service has no endpoints for stations, jigs, station types, sites and
// plans; the page's calls to them are answered here by route fixtures, and what the page
// sends is recorded.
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
  screenshots,
  until,
} from './lib/harness.mjs';

let svc;
let browser;

before(async () => {
  svc = await Service.start();
  await svc.ok('POST', '/api/masterkey', { name: '产线1' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

const TYPES = [
  { type: 'B', name: '部件工位' },
  { type: 'Z', name: '整机工位' },
  { type: 'A', name: '辅助工位' },
  { type: 'C', name: '元器件工位（CPU）' },
  { type: 'S', name: '空闲治具（未分配工位）' },
];
const STATIONS = [
  {
    ident: 'ST01',
    memo: '主板测试',
    type: 'B',
    jigs: [
      { id: 'j1', ident: 'JIG-001', location: '一号线', site: 1, type: 'B', memo: '老治具', selected: ['B'] },
      { id: 'j2', ident: 'JIG-002', location: '', site: 0, type: '', memo: '', selected: [] },
    ],
  },
  { ident: 'IDLE', memo: '<i>空闲</i>', type: 'S', jigs: [] },
];
const SITES = [
  { id: 1, name: '一号线' },
  { id: 2, name: '二号线' },
];

const envelope = (data) => JSON.stringify({ code: 200, ...(data === undefined ? {} : { data }) });

// Answers the endpoints the service lacks; `calls` gets {method, path, params} of each, with
// the multipart form of a POST read into params.
async function routeFixtures(page, calls = []) {
  await page.route(
    (url) => ['/api/station', '/api/jig', '/api/jig/type', '/api/sites', '/api/plan'].includes(url.pathname),
    async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const params = Object.fromEntries(url.searchParams);
      if (req.method() === 'POST') {
        const form = await new Response(req.postDataBuffer(), {
          headers: { 'content-type': req.headers()['content-type'] },
        }).formData();
        for (const [k, v] of form) params[k] = v;
      }
      calls.push({ method: req.method(), path: url.pathname, params });
      let data;
      switch (`${req.method()} ${url.pathname}`) {
        case 'GET /api/station':
          data = STATIONS;
          break;
        case 'GET /api/jig/type':
          data = TYPES;
          break;
        case 'GET /api/sites':
          data = SITES;
          break;
        case 'GET /api/jig':
          data = { batch: 'AB12CD34', fwver: '1.2.3', memo: '老治具', mkey: 1, plan_id: 'P1' };
          break;
        case 'GET /api/plan':
          data = params.model ? [{ id: 'P1', label: '计划一' }] : [{ label: '型号', val: 'PLB7' }];
          break;
        default:
          data = undefined;
      }
      await route.fulfill({ status: 200, contentType: 'application/json', body: envelope(data) });
    },
  );
  return calls;
}

async function openJigs(calls) {
  const page = await newPage(browser);
  await routeFixtures(page, calls);
  await openLoggedIn(page, svc, '/jig.html');
  await page.locator('.card').first().waitFor();
  return page;
}

const jig = (page, ident) => page.locator('li', { hasText: ident });

test('one card per station with its jigs', { timeout: 4 * WAIT_MS }, async () => {
  const calls = [];
  const page = await openJigs(calls);
  await until(async () => (await page.locator('.card').count()) === 2, 'two cards');
  const headings = await page.locator('.card h2').allInnerTexts();
  assert.deepEqual(headings.map((h) => h.trim()), ['ST01: 主板测试', 'IDLE: <i>空闲</i>']);
  assert.equal(await page.locator('.card i:not(.bi)').count(), 0);
  await expectText(jig(page, 'JIG-001').locator('.loc'), '(一号线)');
  await expectText(jig(page, 'JIG-002').locator('.loc'), '(未设置所在地)');
  assert.ok(await jig(page, 'JIG-002').locator('.loc').evaluate((e) => e.classList.contains('red')));
  for (const title of ['设置', '删除']) assert.equal(await jig(page, 'JIG-001').getByTitle(title).count(), 1);
  const station = calls.find((c) => c.path === '/api/station');
  assert.deepEqual(station.params, { t: svc.token, limit: '12', page: '1' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('"S" clears every other station type and any other clears "S"; saving posts the choice', { timeout: 4 * WAIT_MS }, async () => {
  const calls = [];
  const page = await openJigs(calls);
  await jig(page, 'JIG-001').getByTitle('设置').click();
  const dialog = page.locator('.dialog:visible');
  await expectText(dialog.locator('.dialog-title'), '设置治具');
  const box = (type) => dialog.locator(`input[name=steps][value="${type}"]`);
  await until(async () => (await dialog.locator('input[name=steps]').count()) === TYPES.length, 'the station types');
  // Each type is found by its caption.
  for (const t of TYPES) assert.equal(await dialog.getByLabel(t.name).getAttribute('value'), t.type);
  const chosen = async () =>
    dialog.locator('input[name=steps]:checked').evaluateAll((inputs) => inputs.map((i) => i.value).join(','));
  assert.equal(await chosen(), 'B');
  const steps = [
    { click: 'Z', then: 'B,Z' },
    { click: 'C', then: 'B,Z,C' },
    { click: 'S', then: 'S' },
    { click: 'A', then: 'A' },
    { click: 'S', then: 'S' },
    { click: 'S', then: '' }, // "S" off again
    { click: 'B', then: 'B' },
    { click: 'C', then: 'B,C' },
    { click: 'B', then: 'C' }, // a type off leaves the others
  ];
  for (const s of steps) {
    await dialog.getByLabel(TYPES.find((t) => t.type === s.click).name).click();
    assert.equal(await chosen(), s.then, `after ${s.click}`);
  }
  assert.equal(await box('S').isChecked(), false);

  await dialog.getByLabel('治具说明').fill('新说明');
  await dialog.getByLabel('二号线').check();
  const reloads = calls.filter((c) => c.path === '/api/station').length;
  await dialog.getByRole('button', { name: '保存' }).click();
  await dialog.waitFor({ state: 'hidden' });
  const post = calls.find((c) => c.method === 'POST' && c.path === '/api/jig');
  assert.deepEqual(post.params, { memo: '新说明', site: '2', t: svc.token, id: 'j1', steps: 'C' });
  await until(() => calls.filter((c) => c.path === '/api/station').length > reloads, 'the list loaded again');
  const types = calls.find((c) => c.path === '/api/jig/type');
  assert.deepEqual(types.params, { t: svc.token, id: 'j1' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('deleting a jig asks first', { timeout: 4 * WAIT_MS }, async () => {
  const calls = [];
  const page = await openJigs(calls);
  await jig(page, 'JIG-002').getByTitle('删除').click();
  const confirm = page.locator('.dialog:visible', { hasText: '确定删除？' });
  await expectText(confirm.locator('.dialog-title'), '提示');
  await confirm.getByRole('button', { name: '确定' }).click();
  const del = await until(() => calls.find((c) => c.method === 'DELETE'), 'the DELETE call');
  assert.deepEqual(del, { method: 'DELETE', path: '/api/jig', params: { t: svc.token, id: 'j2' } });
  await page.context().close();
});

test('the edit dialog of a production jig', { timeout: 4 * WAIT_MS }, async () => {
  const page = await openJigs([]);
  await jig(page, 'JIG-001').getByTitle('编辑').click();
  const dialog = page.locator('.dialog:visible');
  await expectText(dialog.locator('.dialog-title'), '编辑治具');
  const batch = dialog.getByLabel('批次代号');
  assert.equal(await batch.inputValue(), 'AB12CD34');
  assert.equal(await batch.getAttribute('readonly'), '');
  // Keys in use come from the service itself.
  await until(async () => (await dialog.getByLabel('母密钥').inputValue()) === '1', 'the key chosen');
  assert.ok((await dialog.getByLabel('母密钥').locator('option').allInnerTexts()).includes('产线1'));
  await until(async () => (await dialog.getByLabel('选择生产计划').inputValue()) === 'P1', 'the plan chosen');
  await expectText(dialog.locator('.plan-detail'), '型号 PLB7');
  await expectText(dialog.getByText('请确认治具参数无误'), '请确认治具参数无误');
  await dialog.getByRole('button', { name: '重置批次代号' }).click();
  assert.equal(await batch.inputValue(), '');
  await page.context().close();
});

test('an endpoint the service lacks shows its failure as a notice', { timeout: 4 * WAIT_MS }, async () => {
  const page = await newPage(browser);
  await openLoggedIn(page, svc, '/jig.html');
  await expectNotice(page, /\b404\b/);
  await page.context().close();
});

test('screenshots of the jig page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'jig', '/jig.html', (p) => p.locator('.card').first().waitFor(), {
    prepare: (p) => routeFixtures(p),
  });
});
