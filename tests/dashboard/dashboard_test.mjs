// The dashboard in a real browser: Debian's headless Chromium driven by
// playwright-core, against the collector over HTTPS on loopback with its
// SQLite store. Reports go in through the agent's endpoint, then a person's
// path is walked: a wrong token, the login, the overview charts, the schools
// table, the filtered report list, a detail page and the CSV export.
//   node dashboard_test.mjs COLLECTOR NPM_DIR ARTIFACT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { startCollector, launchLoopbackBrowser } from './collector_process.mjs';

const [collectorBinary, npmDir, artifactDir] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(npmDir, 'package.json'))('playwright-core');

const HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">学院';
const ROUTES = '目标网络 掩码 网关 接口 跃点数\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.23 25\n127.0.0.0 255.0.0.0 在链路上 127.0.0.1 331';

function report(school, c4Result, publicIp, extra = {}) {
  return {
    school,
    local_ip: '10.0.0.23',
    public_ip: publicIp,
    configured_dns: '10.0.0.1, 114.114.114.114',
    interfaces_info: '以太网: 10.0.0.23/24 DNS 10.0.0.1\nWLAN: 192.168.1.5/24 DNS 192.168.1.1',
    routes: ROUTES,
    outbound_if: '以太网 (10.0.0.23)',
    c4_result: c4Result,
    ...extra,
  };
}

const REPORTS = [
  report('清华大学', '166.111.0.61 (教育网)', '203.0.113.1'),
  report('清华大学', '166.111.0.61 (教育网), 221.0.0.130 (联通)', '203.0.113.2'),
  report('清华大学', '112.0.0.139 (移动)', '203.0.113.2'),
  report('北京大学', '218.0.0.189 (电信)', '198.51.100.7'),
  report('北京大学', '解析失败: lookup probe.netcheck.test on 10.0.0.1:53: i/o timeout', '198.51.100.7'),
  report('北京大学', '1.2.3.4 (未知)', '198.51.100.8'),
  report(HOSTILE, '221.0.0.130 (联通)', '192.0.2.9'),
];

// ---- the collector ---------------------------------------------------------

function request(collector, method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(target, collector.base), { method, ca: collector.ca, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// ---- a CSV reader, for the export ------------------------------------------------

function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; ++i; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      row.push(field); field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field); rows.push(row); row = []; field = ''; ++i;
    } else {
      field += c;
    }
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows;
}

// ---- the walk ------------------------------------------------------------------

test('the dashboard in headless Chromium', { timeout: 180000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'netcheck-dashboard-'));
  const collector = await startCollector(collectorBinary, dir);
  let browser;
  t.after(() => {
    collector.child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const r of REPORTS) {
    const answer = await request(collector, 'POST', '/api/client_submit',
      { body: JSON.stringify(r), headers: { 'Content-Type': 'application/json' } });
    assert.equal(answer.status, 200, answer.body.toString());
  }

  let page;
  ({ browser, page } = await launchLoopbackBrowser(chromium, { width: 1280, height: 1100 }));
  t.after(() => browser.close());
  const problems = [];
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });

  await t.test('a wrong token is refused', async () => {
    await page.goto(new URL('dashboard/', collector.base).href);
    await page.locator('#login-view').waitFor({ state: 'visible' });
    await page.fill('#token', `${collector.token}x`);
    await page.click('#login-form button[type=submit]');
    await page.locator('#login-error', { hasText: '令牌不正确' }).waitFor();
    assert.equal(await page.locator('#overview-view').isVisible(), false);
    assert.deepEqual(await browser.cookies(), []);
    const data = await request(collector, 'GET', '/dashboard/api/overview');
    assert.equal(data.status, 401);
    // The console shows the failed login as a 401; that one is expected.
    problems.length = 0;
  });

  await t.test('logging in shows the overview with its charts drawn', async () => {
    await page.fill('#token', collector.token);
    await page.click('#login-form button[type=submit]');
    await page.locator('#overview-view').waitFor({ state: 'visible' });
    await page.locator('#stat-reports', { hasText: String(REPORTS.length) }).waitFor();
    assert.equal(await page.textContent('#stat-failed'), '1');
    assert.equal(await page.textContent('#stat-schools'), '3');
    const [cookie] = await browser.cookies();
    assert.equal(cookie.name, 'netcheck_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.secure, true);
    assert.equal(cookie.sameSite, 'Strict');
    // Each chart has painted pixels on its canvas, not just an empty box.
    for (const id of ['chart-daily', 'chart-carriers', 'chart-failed', 'chart-schools']) {
      await page.locator(`#${id} canvas`).waitFor();
      const painted = await page.waitForFunction((chartId) => {
        const canvas = document.querySelector(`#${chartId} canvas`);
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let inked = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) ++inked;
        return inked > 500 ? inked : false;
      }, id, { timeout: 10000 });
      assert.ok(await painted.jsonValue() > 500, `${id} is blank`);
    }
    fs.mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-overview.png'), fullPage: true });
  });

  await t.test('the schools table shows a hostile name as text and sorts and filters', async () => {
    await page.click('#nav a[data-view=schools]');
    await page.locator('#schools-view').waitFor({ state: 'visible' });
    const names = await page.$$eval('#schools-table tbody tr td:first-child', (cells) => cells.map((c) => c.textContent));
    // Most reports first; equal counts keep the store's order.
    assert.deepEqual(names, ['北京大学', '清华大学', HOSTILE]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#schools-table img, #schools-table script').count(), 0);
    const tsinghua = page.locator('#schools-table tbody tr', { hasText: '清华大学' });
    const cells = await tsinghua.locator('td').allTextContents();
    // 3 reports, 2 public addresses, the most common DNS server first, then
    // the carrier shares of its 4 answers: 移动 1, 电信 0, 联通 1, 教育网 2.
    assert.deepEqual(cells.slice(1, 9), ['3', '2', '10.0.0.1（3），114.114.114.114（3）', '25.0%', '0.0%', '25.0%', '50.0%', '0.0%']);
    await page.click('#schools-table th[data-key=school]');
    const sortedUp = await page.$$eval('#schools-table tbody td:first-child', (c) => c.map((x) => x.textContent));
    await page.click('#schools-table th[data-key=school]');
    const sortedDown = await page.$$eval('#schools-table tbody td:first-child', (c) => c.map((x) => x.textContent));
    assert.deepEqual(sortedDown, [...sortedUp].reverse());
    await page.fill('#school-filter', '清华');
    assert.deepEqual(await page.$$eval('#schools-table tbody td:first-child', (c) => c.map((x) => x.textContent)), ['清华大学']);
  });

  await t.test('the report list filters and opens a detail page', async () => {
    await page.click('#nav a[data-view=reports]');
    await page.locator('#reports-count', { hasText: `共 ${REPORTS.length} 份报告` }).waitFor();
    await page.fill('#report-filter input[name=school]', '北京');
    await page.click('#report-filter button[type=submit]');
    await page.locator('#reports-count', { hasText: '共 3 份报告' }).waitFor();
    await page.selectOption('#report-filter select[name=failed]', '1');
    await page.click('#report-filter button[type=submit]');
    await page.locator('#reports-count', { hasText: '共 1 份报告' }).waitFor();
    assert.match(await page.textContent('#reports-table tbody'), /解析失败/);
    await page.selectOption('#report-filter select[name=failed]', '');
    await page.fill('#report-filter input[name=school]', '');
    await page.selectOption('#report-filter select[name=carrier]', '联通');
    await page.click('#report-filter button[type=submit]');
    await page.locator('#reports-count', { hasText: '共 2 份报告' }).waitFor();

    await page.locator('#reports-table tbody tr', { hasText: 'script' }).click();
    await page.locator('#detail-view').waitFor({ state: 'visible' });
    const labels = await page.$$eval('#detail-fields dt', (d) => d.map((x) => x.textContent));
    for (const label of ['学校', '本机出口地址', '公网地址', '配置的 DNS 服务器', '网卡信息', '路由表', '出口网卡', '探测结果',
      '公网地址运营商', '探测所用 DNS 服务器', '探测结果分类', 'DNS 出口与流量出口一致'])
      assert.ok(labels.includes(label), `${label} missing from ${labels}`);
    const values = await page.$$eval('#detail-fields dd', (d) => d.map((x) => x.textContent));
    // What the collector worked out; it runs without prefix lists here.
    const shown = Object.fromEntries(labels.map((label, i) => [label, values[i]]));
    assert.equal(shown['公网地址运营商'], '未知');
    assert.equal(shown['探测结果分类'], 'ok');
    assert.equal(shown['DNS 出口与流量出口一致'], '无法判断 (unknown)');
    assert.ok(values.includes(HOSTILE));
    assert.equal(await page.textContent('#detail-fields pre >> nth=1'), ROUTES);
    assert.deepEqual(await page.$$eval('#detail-answers tbody td', (c) => c.map((x) => x.textContent)), ['1', '221.0.0.130', '联通']);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-detail.png'), fullPage: true });
  });

  await t.test('the CSV export of a filtered list has the right rows and columns', async () => {
    const answer = await page.request.get(new URL('dashboard/export.csv?school=%E6%B8%85%E5%8D%8E&carrier=%E6%95%99%E8%82%B2%E7%BD%91', collector.base).href);
    assert.equal(answer.status(), 200);
    const bytes = await answer.body();
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const rows = parseCsv(bytes.subarray(3).toString('utf8'));
    assert.deepEqual(rows[0], ['id', 'received_at', 'client_ip', 'school', 'local_ip', 'public_ip', 'configured_dns',
      'interfaces_info', 'routes', 'outbound_if', 'c4_result', 'probe_failed', 'public_carrier', 'probe_server',
      'probe_outcome', 'egress_match']);
    assert.deepEqual(rows.slice(1).map((r) => [r[0], r[3], r[5], r[10], r[11], r[12], r[14], r[15]]), [
      ['1', '清华大学', '203.0.113.1', '166.111.0.61 (教育网)', '0', '未知', 'ok', 'unknown'],
      ['2', '清华大学', '203.0.113.2', '166.111.0.61 (教育网), 221.0.0.130 (联通)', '0', '未知', 'ok', 'unknown'],
    ]);
    assert.equal(rows[1][8], ROUTES);
    assert.match(rows[1][1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const lines = (await (await page.request.get(new URL('dashboard/export.jsonl?failed=1', collector.base).href)).text())
      .trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => [l.school, l.probe_failed, l.answers.length]), [['北京大学', true, 0]]);
    const anonymous = await request(collector, 'GET', '/dashboard/export.csv');
    assert.equal(anonymous.status, 401);
  });

  await t.test('nothing from a report ran as script', () => {
    assert.deepEqual(problems, []);
  });
});
