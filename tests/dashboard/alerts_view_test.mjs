// Change detection through the whole collector: a history is imported, the
// collector runs with a webhook on loopback and a check every 2 s, and the
// school whose DNS answers moved from 教育网 to 电信 (its traffic still on
// 教育网) is reported once per change within 30 s while a steady school is
// not. Then the 变化提醒 view in headless Chromium: the changes, their
// delivery state, the link to 趋势 on the change's window, and the date
// controls of the survey views.
//
// node alerts_view_test.mjs COLLECTOR NPM_DIR ARTIFACT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startCollector, launchLoopbackBrowser } from './collector_process.mjs';

const [collectorBinary, npmDir, artifactDir] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(npmDir, 'package.json'))('playwright-core');
const ZONE = 'Asia/Shanghai';
const HOUR = 3600000;

// count reports of a school spread over [from, to), traffic from a 教育网
// address, the probe answering from `answer`.
function reportLines(school, count, from, to, answer, firstId) {
  const probe = answer === '电信' ? '218.0.0.189 (电信)' : '166.111.0.61 (教育网)';
  const lines = [];
  for (let i = 0; i < count; ++i) {
    const fields = {
      school, local_ip: '10.0.0.5', public_ip: '203.0.113.2', configured_dns: '10.0.0.1', interfaces_info: '以太网',
      routes: '0.0.0.0 10.0.0.1', outbound_if: '以太网 (10.0.0.5)', c4_result: probe,
    };
    const at = new Date(from + Math.floor(((to - from) * i) / count)).toISOString();
    lines.push(JSON.stringify({ id: firstId + i, received_at: at, client_ip: '127.0.0.1', ...fields, probe_failed: false,
      raw_body: JSON.stringify(fields) }));
  }
  return lines;
}

test('a changed school reaches the webhook once, and the 变化提醒 view shows it', { timeout: 180000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'netcheck-alerts-'));
  const lists = path.join(dir, 'carriers');
  fs.mkdirSync(lists);
  fs.writeFileSync(path.join(lists, 'cmcc.txt'), '# none\n');
  fs.writeFileSync(path.join(lists, 'cucc.txt'), '# none\n');
  fs.writeFileSync(path.join(lists, 'ctcc.txt'), '198.51.100.0/24\n');
  fs.writeFileSync(path.join(lists, 'cernet.txt'), '203.0.113.0/29\n');
  const now = Date.now();
  const lines = [
    ...reportLines('变化大学', 40, now - 8 * 24 * HOUR, now - 2 * 24 * HOUR, '教育网', 1),
    ...reportLines('变化大学', 25, now - 20 * HOUR, now - 60000, '电信', 100),
    ...reportLines('稳定中学', 40, now - 8 * 24 * HOUR, now - 2 * 24 * HOUR, '教育网', 200),
    ...reportLines('稳定中学', 25, now - 20 * HOUR, now - 60000, '教育网', 300),
  ];
  fs.writeFileSync(path.join(dir, 'history.jsonl'), `${lines.join('\n')}\n`);
  const imported = execFileSync(collectorBinary, ['import', path.join(dir, 'history.jsonl'),
    '--data-dir', path.join(dir, 'data'), '--carrier-prefixes', lists], { encoding: 'utf8' });
  assert.match(imported, /imported 130 reports/);

  const received = [];
  const receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ url: req.url, body: JSON.parse(body) });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
  t.after(() => receiver.close());
  const hook = `http://127.0.0.1:${receiver.address().port}/hook?key=SECRET-KEY`;

  const started = Date.now();
  const collector = await startCollector(collectorBinary, dir, ['--carrier-prefixes', lists,
    '--alert-webhook', hook, '--alert-check-seconds', '2']);
  let stderr = '';
  collector.child.stderr.on('data', (c) => { stderr += c; });
  t.after(() => {
    collector.child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });

  await t.test('the webhook gets each change of the changed school once, within 30 s', async () => {
    while (received.length < 2 && Date.now() - started < 30000) await new Promise((r) => setTimeout(r, 200));
    // A few more checks, which must send nothing more.
    await new Promise((r) => setTimeout(r, 6000));
    const got = received.map((m) => `${m.body.kind} ${m.body.school} ${m.body.event}`).sort();
    assert.deepEqual(got, ['carrier 变化大学 raised', 'mismatch 变化大学 raised']);
    const carrier = received.find((m) => m.body.kind === 'carrier').body;
    assert.deepEqual(carrier.before, { carrier: '教育网', share: 1 });
    assert.deepEqual(carrier.after, { carrier: '电信', share: 1 });
    assert.equal(carrier.after_reports, 25);
    assert.match(carrier.link, /\/dashboard\/#\/trend\?school_key=%E5%8F%98%E5%8C%96%E5%A4%A7%E5%AD%A6&from=\d{4}-\d\d-\d\d&to=/);
    assert.ok(!stderr.includes('SECRET'), 'the webhook key was printed');
  });

  await t.test('the 变化提醒 view, its link to 趋势, and the date controls', async () => {
    const { browser, page } = await launchLoopbackBrowser(chromium,
      { width: 1400, height: 900, timezoneId: ZONE, env: { TZ: ZONE } });
    t.after(() => browser.close());
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.goto(new URL('dashboard/', collector.base).href);
    await page.fill('#token', collector.token);
    await page.click('#login-form button[type=submit]');
    await page.locator('#overview-view').waitFor({ state: 'visible' });

    await page.click('#nav a[data-view=alerts]');
    await page.locator('#alerts-view').waitFor({ state: 'visible' });
    await page.locator('#alerts-table tbody tr').nth(1).waitFor();
    const rows = await page.$$eval('#alerts-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(rows.length, 2);
    const kinds = rows.map((r) => r[3]).sort();
    assert.deepEqual(kinds, ['DNS 出口不一致比例', '主要解析运营商'].sort());
    for (const r of rows) {
      assert.equal(r[1], '变化大学');
      assert.equal(r[2], '全部');
      assert.equal(r[6], '仍在变化中');
      assert.match(r[7], /变化 → json http:\/\/127\.0\.0\.1\/…：已发送/);
      assert.ok(!r[7].includes('SECRET'));
    }
    const carrierRow = rows.find((r) => r[3] === '主要解析运营商');
    // The baseline is the 7 days before the window: most of the 40 older reports.
    const before = carrierRow[4].match(/^教育网（100\.0%）（(\d+) 份）$/);
    assert.ok(before && Number(before[1]) >= 30 && Number(before[1]) <= 40, carrierRow[4]);
    assert.match(carrierRow[5], /^电信（100\.0%）（25 份）$/);
    fs.mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-alerts.png'), fullPage: true });

    // The link opens 趋势 for the school on the change's window.
    await page.locator('#alerts-table tbody tr').first().locator('a').click();
    await page.locator('#trend-view').waitFor({ state: 'visible' });
    const hash = new URLSearchParams((await page.evaluate(() => location.hash)).split('?')[1]);
    assert.equal(hash.get('school_key'), '变化大学');
    assert.equal(await page.inputValue('#trend-from'), hash.get('from'));
    assert.equal(await page.inputValue('#trend-to'), hash.get('to'));
    assert.equal(await page.inputValue('#trend-school'), '变化大学');
    await page.locator('#trend-table tbody tr').first().waitFor();
    const days = await page.$$eval('#trend-table tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.ok(days.every((d) => d >= hash.get('from') && d <= hash.get('to')), `days outside the window: ${days}`);

    // Each survey view keeps a date range in its hash and asks for it.
    for (const view of ['egress', 'resolvers', 'failures', 'trend']) {
      await page.goto(new URL(`dashboard/#/${view}?school_key=${encodeURIComponent('变化大学')}`, collector.base).href);
      await page.locator(`#${view}-view`).waitFor({ state: 'visible' });
      const asked = page.waitForRequest((r) => r.url().includes(`/dashboard/api/${view}?`) && r.url().includes('from='));
      await page.fill(`#${view}-from`, '2020-01-01');
      await page.dispatchEvent(`#${view}-from`, 'change');
      const request = await asked;
      const query = new URL(request.url()).searchParams;
      assert.equal(Number(query.get('from')), new Date(2020, 0, 1).getTime() - (new Date(2020, 0, 1).getTimezoneOffset() + 480) * 60000);
      assert.equal(query.get('school_key'), '变化大学');
      assert.match(await page.evaluate(() => location.hash), /from=2020-01-01/);
    }
    assert.deepEqual(problems, []);
  });
});
