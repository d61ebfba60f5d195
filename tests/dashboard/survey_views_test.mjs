// The survey views in a real browser: a generated survey (scripts/make-survey.py)
// is imported with its example carrier lists, the collector serves it over
// HTTPS on loopback, and Debian's headless Chromium walks 出口一致性,
// 解析服务器, 失败原因 and 趋势, then merges two school names in the schools
// table and undoes it.
// The expected figures are worked out here from the survey file itself (names
// grouped by Unicode NFKC, public addresses labelled by longest prefix), not
// taken from the collector's JSON. A screenshot of each view goes to
// ARTIFACT_DIR.
//   node survey_views_test.mjs COLLECTOR NPM_DIR ARTIFACT_DIR SOURCE_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startCollector, launchLoopbackBrowser } from './collector_process.mjs';

const [collectorBinary, npmDir, artifactDir, sourceDir] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(npmDir, 'package.json'))('playwright-core');

const LISTS = { 'cmcc.txt': '移动', 'ctcc.txt': '电信', 'cucc.txt': '联通', 'cernet.txt': '教育网' };
const KNOWN = Object.values(LISTS);
const FAILED = '解析失败: ';
// The viewer's zone, fixed so the day boundaries here and in the page agree.
const ZONE = 'Asia/Shanghai';
const ZONE_MINUTES = 480;

// ---- the oracle: what the survey file says ---------------------------------------

function readLists(dir) {
  const prefixes = [];
  for (const [file, label] of Object.entries(LISTS)) {
    for (let line of fs.readFileSync(path.join(dir, file), 'utf8').split('\n')) {
      line = line.replace(/#.*/, '').trim().replace(/;$/, '');
      if (!line) continue;
      const [address, bits] = line.split('/');
      const family = net.isIPv6(address) ? 'ipv6' : 'ipv4';
      const block = new net.BlockList();
      block.addSubnet(address, Number(bits), family);
      prefixes.push({ block, family, bits: Number(bits), label });
    }
  }
  return prefixes;
}

function publicCarrier(prefixes, address) {
  const family = net.isIPv6(address) ? 'ipv6' : net.isIPv4(address) ? 'ipv4' : null;
  let best = null;
  for (const p of prefixes) {
    if (family === p.family && p.block.check(address, family) && (!best || p.bits > best.bits)) best = p;
  }
  return best ? best.label : '未知';
}

// Trimmed, NFKC, ASCII letters lowered.
function schoolKey(name) {
  return name.normalize('NFKC').replace(/^\s+|\s+$/gu, '').replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function outcomeOf(c4) {
  if (!c4.startsWith(FAILED)) return 'ok';
  if (c4.endsWith('i/o timeout')) return 'timeout';
  if (/connection refused|forcibly closed|强迫关闭/.test(c4)) return 'refused';
  if (c4.endsWith(': no such host')) return 'nxdomain';
  if (c4.endsWith(': server misbehaving')) return 'servfail';
  return 'other';
}

function readSurvey(file, prefixes) {
  return fs.readFileSync(file, 'utf8').trimEnd().split('\n').map((text) => {
    const line = JSON.parse(text);
    const pub = publicCarrier(prefixes, line.public_ip);
    const answerCarriers = [...new Set(line.answers.map((a) => a.carrier))];
    let match = 'unknown';
    if (!line.probe_failed && KNOWN.includes(pub)) {
      if (answerCarriers.includes(pub)) match = 'yes';
      else if (answerCarriers.some((c) => KNOWN.includes(c))) match = 'no';
    }
    // The survey's outbound adapter is always the first one it lists.
    const server = line.interfaces_info.split(';')[0].split('|')[2].split(',')[0] || 'system';
    const day = Math.floor((Date.parse(line.received_at) + ZONE_MINUTES * 60000) / 86400000);
    return { ...line, key: schoolKey(line.school), pub, answerCarriers, match, server, outcome: outcomeOf(line.c4_result), day };
  });
}

const count = (rows, predicate) => rows.filter(predicate).length;
const pct = (part, whole) => (whole > 0 ? (100 * part / whole).toFixed(1) + '%' : '–');

// ---- the collector ---------------------------------------------------------------

// Every canvas of the chart has ink on it, not just an empty box.
async function assertPainted(page, id) {
  await page.locator(`#${id} canvas`).first().waitFor();
  const painted = await page.waitForFunction((chartId) => {
    const canvas = document.querySelector(`#${chartId} canvas`);
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) ++inked;
    return inked > 500 ? inked : false;
  }, id, { timeout: 10000 });
  assert.ok(await painted.jsonValue() > 500, `${id} is blank`);
}

const cellsOf = (page, selector) => page.$$eval(selector, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

// ---- the walk ----------------------------------------------------------------------

test('the survey views in headless Chromium', { timeout: 240000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'netcheck-survey-'));
  const survey = path.join(dir, 'survey');
  execFileSync('python3', [path.join(sourceDir, 'scripts', 'make-survey.py'), survey, '--reports', '600', '--weeks', '4'],
    { stdio: 'pipe' });
  const lists = path.join(survey, 'carriers');
  const imported = execFileSync(collectorBinary, ['import', path.join(survey, 'survey.jsonl'),
    '--data-dir', path.join(dir, 'data'), '--carrier-prefixes', lists], { encoding: 'utf8' });
  assert.match(imported, /imported 600 reports/);
  const rows = readSurvey(path.join(survey, 'survey.jsonl'), readLists(lists));

  const collector = await startCollector(collectorBinary, dir, ['--carrier-prefixes', lists]);
  t.after(() => {
    collector.child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const { browser, page } = await launchLoopbackBrowser(chromium, { width: 1400, height: 1100, env: { TZ: ZONE } });
  t.after(() => browser.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  fs.mkdirSync(artifactDir, { recursive: true });
  // After the charts' one-second entry animation, so the picture shows them whole.
  const shot = async (name) => {
    await page.waitForTimeout(1500);
    await page.screenshot({ path: path.join(artifactDir, `dashboard-${name}.png`), fullPage: true });
  };

  await page.goto(new URL('dashboard/', collector.base).href);
  await page.fill('#token', collector.token);
  await page.click('#login-form button[type=submit]');
  await page.locator('#overview-view').waitFor({ state: 'visible' });
  // Before the login the page's first calls are refused; those are expected.
  problems.length = 0;

  const pku = rows.filter((r) => r.key === '北京大学');
  assert.ok(pku.length > 50 && count(rows, (r) => r.key === 'pku') > 5, 'the survey lacks its 北京大学 variants');

  await t.test('出口一致性: the matrix and the mismatch share, overall and for one school', async () => {
    await page.click('#nav a[data-view=egress]');
    await page.locator('#egress-view').waitFor({ state: 'visible' });
    await page.locator('#egress-reports', { hasText: String(rows.length) }).waitFor();
    const yes = count(rows, (r) => r.match === 'yes');
    const no = count(rows, (r) => r.match === 'no');
    assert.ok(no > 0 && yes > 0);
    assert.equal(await page.textContent('#egress-match'), String(yes));
    assert.equal(await page.textContent('#egress-mismatch'), String(no));
    assert.equal(await page.textContent('#egress-unknown'), String(rows.length - yes - no));
    assert.equal(await page.textContent('#egress-share'), pct(no, yes + no));
    // Every cell of the matrix: reports with an answer of the row's carrier
    // whose public address is the column's carrier.
    const heads = await page.$$eval('#egress-matrix thead th', (c) => c.slice(1).map((x) => x.textContent));
    const matrix = await cellsOf(page, '#egress-matrix tbody tr');
    assert.ok(matrix.length >= 4, `a matrix of ${matrix.length} rows`);
    for (const [answer, ...cells] of matrix) {
      cells.forEach((cell, i) => {
        const expected = count(rows, (r) => r.answerCarriers.includes(answer) && r.pub === heads[i]);
        assert.equal(cell, String(expected), `${answer} × ${heads[i]}`);
      });
    }
    await assertPainted(page, 'chart-egress');
    // The per-school table, sorted by the mismatch share.
    await page.click('#egress-schools th[data-key=mismatch_share]');
    const shares = await page.$$eval('#egress-schools tbody tr td:last-child', (c) => c.map((x) => x.textContent));
    const numbers = shares.filter((s) => s !== '–').map(parseFloat);
    assert.deepEqual(numbers, [...numbers].sort((a, b) => b - a));
    await shot('egress');

    await page.selectOption('#egress-school', '北京大学');
    await page.locator('#egress-reports', { hasText: new RegExp(`^${pku.length}$`) }).waitFor();
    const pkuYes = count(pku, (r) => r.match === 'yes');
    const pkuNo = count(pku, (r) => r.match === 'no');
    assert.equal(await page.textContent('#egress-mismatch'), String(pkuNo));
    assert.equal(await page.textContent('#egress-share'), pct(pkuNo, pkuYes + pkuNo));
  });

  await t.test('解析服务器: one row per school and server, linked to its reports', async () => {
    await page.goto(new URL('dashboard/#/resolvers?school_key=%E5%8C%97%E4%BA%AC%E5%A4%A7%E5%AD%A6', collector.base).href);
    await page.locator('#resolvers-view').waitFor({ state: 'visible' });
    await page.locator('#resolvers-table tbody tr').first().waitFor();
    await assertPainted(page, 'chart-resolvers');
    const servers = [...new Set(pku.map((r) => r.server))];
    const table = await cellsOf(page, '#resolvers-table tbody tr');
    assert.deepEqual(table.map((c) => c[1]).sort(), servers.sort());
    for (const cells of table) {
      const mine = pku.filter((r) => r.server === cells[1]);
      const answers = mine.flatMap((r) => r.answers.map((a) => a.carrier));
      assert.equal(cells[0], '北京大学');
      assert.equal(cells[2], String(mine.length), cells[1]);
      assert.equal(cells[3 + 3], pct(count(answers, (c) => c === '教育网'), answers.length), `${cells[1]} 教育网`);
      assert.equal(cells[8], pct(count(mine, (r) => r.outcome !== 'ok'), mine.length), `${cells[1]} failed`);
      assert.equal(cells[9], pct(count(mine, (r) => r.outcome === 'timeout'), mine.length), `${cells[1]} timeout`);
    }
    // Sorted by reports, most first, until a head is clicked.
    const counts = table.map((c) => Number(c[2]));
    assert.deepEqual(counts, [...counts].sort((a, b) => b - a));
    await page.fill('#resolvers-filter', 'system');
    assert.deepEqual((await cellsOf(page, '#resolvers-table tbody tr')).map((c) => c[1]), servers.filter((s) => s.includes('system')));
    await page.fill('#resolvers-filter', '');
    await shot('resolvers');
    // The row opens the report list filtered by that school and server.
    const campus = pku.filter((r) => r.server === table[0][1]);
    await page.locator('#resolvers-table tbody tr').first().click();
    await page.locator('#reports-count', { hasText: `共 ${campus.length} 份报告` }).waitFor();
    assert.equal(await page.inputValue('#report-filter input[name=server]'), table[0][1]);
    const schools = await page.$$eval('#reports-table tbody tr td:nth-child(3)', (c) => c.map((x) => x.textContent));
    assert.ok(schools.every((s) => schoolKey(s) === '北京大学'), schools.join(' '));
  });

  await t.test('失败原因: outcomes per day and per school', async () => {
    await page.click('#nav a[data-view=failures]');
    await page.locator('#failures-view').waitFor({ state: 'visible' });
    await page.locator('#failures-table tbody tr').first().waitFor();
    await assertPainted(page, 'chart-failures-daily');
    await assertPainted(page, 'chart-failures-schools');
    const table = await cellsOf(page, '#failures-table tbody tr');
    const keys = [...new Set(rows.map((r) => r.key))];
    assert.equal(table.length, keys.length);
    const row = table.find((c) => c[0] === '北京大学');
    const failed = count(pku, (r) => r.outcome !== 'ok');
    assert.deepEqual(row.slice(1), [String(pku.length), `${failed}（${pct(failed, pku.length)}）`,
      ...['timeout', 'refused', 'nxdomain', 'servfail', 'other'].map((o) => String(count(pku, (r) => r.outcome === o)))]);
    // Most failures first.
    const failures = table.map((c) => parseInt(c[2], 10));
    assert.deepEqual(failures, [...failures].sort((a, b) => b - a));
    await shot('failures');
  });

  await t.test('趋势: daily carrier shares of one school show its resolver change', async () => {
    await page.goto(new URL('dashboard/#/trend?school_key=%E6%B5%99%E6%B1%9F%E5%A4%A7%E5%AD%A6', collector.base).href);
    await page.locator('#trend-view').waitFor({ state: 'visible' });
    await page.locator('#trend-table tbody tr').first().waitFor();
    await assertPainted(page, 'chart-trend');
    const zju = rows.filter((r) => r.key === '浙江大学');
    const days = [...new Set(zju.map((r) => r.day))].sort((a, b) => a - b);
    const table = await cellsOf(page, '#trend-table tbody tr');
    assert.deepEqual(table.map((c) => c[0]), days.map((d) => new Date(d * 86400000).toISOString().slice(0, 10)));
    days.forEach((day, i) => {
      const mine = zju.filter((r) => r.day === day);
      const answers = mine.flatMap((r) => r.answers.map((a) => a.carrier));
      assert.equal(table[i][1], String(mine.length));
      assert.equal(table[i][4], pct(count(answers, (c) => c === '联通'), answers.length), `联通 on ${table[i][0]}`);
    });
    // The survey moves this school's campus resolver from 教育网 to 联通
    // half-way: the last week's 联通 share stands well above the first's.
    const share = (slice) => {
      const answers = slice.flatMap((d) => zju.filter((r) => r.day === d).flatMap((r) => r.answers.map((a) => a.carrier)));
      return count(answers, (c) => c === '联通') / answers.length;
    };
    assert.ok(share(days.slice(-7)) > share(days.slice(0, 7)) + 0.2);
    await shot('trend');
  });

  await t.test('merging two school names changes the schools table, and undoing it restores it', async () => {
    const pkuVariants = rows.filter((r) => r.key === 'pku');
    const schoolRow = async (name) => (await cellsOf(page, '#schools-table tbody tr')).find((c) => c[0] === name);
    await page.click('#nav a[data-view=schools]');
    await page.locator('#schools-view').waitFor({ state: 'visible' });
    await page.locator('#schools-table tbody tr').first().waitFor();
    const before = await schoolRow('北京大学');
    const pkuYes = count(pku, (r) => r.match === 'yes');
    const pkuNo = count(pku, (r) => r.match === 'no');
    assert.equal(before[1], String(pku.length));
    assert.equal(before[10], pct(pkuNo, pkuYes + pkuNo));
    assert.equal((await schoolRow('pku'))[1], String(pkuVariants.length));
    // Sorting by the mismatch share puts the largest first.
    await page.click('#schools-table th[data-key=mismatch_share]');
    const shares = (await cellsOf(page, '#schools-table tbody tr')).map((c) => c[10]).filter((x) => x !== '–').map(parseFloat);
    assert.deepEqual(shares, [...shares].sort((a, b) => b - a));

    await page.selectOption('#merge-alias', 'pku');
    await page.selectOption('#merge-into', '北京大学');
    await page.click('#merge-form button[type=submit]');
    await page.locator('#aliases-table tbody tr[data-alias=pku]').waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll('#schools-table tbody tr td:first-child')]
      .some((c) => c.textContent === 'pku'));
    const merged = [...pku, ...pkuVariants];
    const after = await schoolRow('北京大学');
    const yes = count(merged, (r) => r.match === 'yes');
    const no = count(merged, (r) => r.match === 'no');
    assert.equal(after[1], String(merged.length));
    assert.equal(after[10], pct(no, yes + no));
    for (const typed of new Set(pkuVariants.map((r) => r.school))) assert.ok(after[11].includes(typed), `${typed} in ${after[11]}`);
    assert.equal(await page.textContent('#merge-error'), '');
    await shot('schools-merged');
    // The other views count the merged name under the school too.
    await page.goto(new URL('dashboard/#/egress?school_key=%E5%8C%97%E4%BA%AC%E5%A4%A7%E5%AD%A6', collector.base).href);
    await page.locator('#egress-reports', { hasText: new RegExp(`^${merged.length}$`) }).waitFor();

    await page.click('#nav a[data-view=schools]');
    await page.locator('#aliases-table tbody tr[data-alias=pku] button').click();
    await page.locator('#aliases-table tbody tr[data-alias=pku]').waitFor({ state: 'detached' });
    await page.waitForFunction(() => [...document.querySelectorAll('#schools-table tbody tr td:first-child')]
      .some((c) => c.textContent === 'pku'));
    assert.equal((await schoolRow('北京大学'))[1], String(pku.length));
    assert.equal((await schoolRow('pku'))[1], String(pkuVariants.length));
  });

  await t.test('nothing went wrong in the page', () => {
    assert.deepEqual(problems, []);
  });
});
