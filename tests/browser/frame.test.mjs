// The page frame every page but the login page shares (header with its links and logout,
// footer with the versions), and the monitor page, a static sample.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Service, WAIT_MS, expectText, launchBrowser, newPage, openLoggedIn, screenshots, until } from './lib/harness.mjs';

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

const LINKS = [
  ['用户', 'user.html'],
  ['母密钥', 'keys.html'],
  ['治具', 'jig.html'],
  ['CPU库存', 'stock.html'],
  ['产线状态', 'monitor.html'],
];

test('every page: title, header links with the current one marked, footer versions', { timeout: 10 * WAIT_MS }, async () => {
  const version = (await svc.call('GET', '/api/version')).data;
  const page = await newPage(browser);
  for (const [, file] of LINKS) {
    await openLoggedIn(page, svc, `/${file}`);
    assert.equal(await page.title(), '授权管理服务');
    const nav = page.locator('header nav');
    await until(async () => (await nav.locator('a.active').count()) === 1, `the marked link on ${file}`);
    const links = await nav.locator('a').evaluateAll((as) =>
      as.map((a) => [a.innerText.trim(), a.getAttribute('href'), a.classList.contains('active'), a.classList.contains('disabled')]),
    );
    assert.deepEqual(
      links,
      LINKS.map(([text, href]) => [text, href, href === file, href === 'monitor.html']),
    );
    await expectText(page.locator('footer #version'), `${version.core} ${version.gui}`.trim());
    assert.deepEqual(page.errors, [], file);
  }
  await page.context().close();
});

test('navigating by the header, the disabled link staying put, and logging out', { timeout: 4 * WAIT_MS }, async () => {
  const page = await newPage(browser);
  await openLoggedIn(page, svc, '/user.html');
  await page.locator('header nav').getByText('母密钥').click();
  await page.waitForURL(/\/keys\.html$/);
  await page.locator('header nav').getByText('产线状态').click({ force: true });
  // A click on it changes nothing; the page still answers a round trip.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.match(page.url(), /\/keys\.html$/);
  await page.getByRole('button', { name: '退出' }).click();
  await page.waitForURL(/\/login\.html$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('mgrt')), null);
  await page.context().close();
});

test('at 375 pixels the navigation folds into a menu that opens on hover or a tap', { timeout: 4 * WAIT_MS }, async () => {
  const page = await newPage(browser, 375);
  await openLoggedIn(page, svc, '/user.html');
  const link = page.locator('header nav').getByText('母密钥');
  await link.waitFor({ state: 'attached' });
  assert.equal(await link.isVisible(), false);
  await page.locator('header .menu').hover();
  await link.waitFor({ state: 'visible' });
  await page.mouse.move(370, 790);
  await link.waitFor({ state: 'hidden' });
  await page.locator('header .menu').click();
  await link.click();
  await page.waitForURL(/\/keys\.html$/);
  // Nothing sticks out sideways at this width.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375));
  await page.context().close();
});

test('the monitor page shows its sample figures and chart', { timeout: 4 * WAIT_MS }, async () => {
  const page = await newPage(browser);
  const calls = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/') && !r.url().includes('/api/version')) calls.push(r.url());
  });
  await openLoggedIn(page, svc, '/monitor.html');
  await expectText(page.locator('main h1'), '简报');
  for (const label of ['总共需要完成的设备数', '未完成的设备数', '已完成的设备数', '未完成报表', '未完成设备列表']) {
    assert.equal(await page.getByText(label, { exact: true }).count(), 1, label);
  }
  await page.locator('#chart canvas').first().waitFor();
  assert.deepEqual(calls, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('screenshots of the monitor page', { timeout: 4 * WAIT_MS }, async () => {
  await screenshots(browser, svc, 'monitor', '/monitor.html', (p) => p.locator('#chart canvas').first().waitFor());
});
