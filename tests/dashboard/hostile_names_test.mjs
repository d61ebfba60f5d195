// Names that try to break or spoof the dashboard, in a real browser: schools
// and carrier labels named after Object.prototype's members, chart rich-text
// syntax, a 200 KB name, a name turned around by U+202E and a second
// 北京大学 with a zero-width joiner. Every view is visited and its charts
// hovered; the page must raise no error, draw each carrier in its own
// colour, show the markup literally, mark the hidden characters and cut the
// long name.
//   node hostile_names_test.mjs COLLECTOR NPM_DIR ARTIFACT_DIR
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

const RICH = '{a|R}{b|\nX}';
const LONG = `长${'名'.repeat(200 * 1024 / 3)}`;
const REVERSED = '\u202Eevil学院';
const LOOKALIKE = '北京大学\u200D';
const PROTO_NAMES = ['__proto__', 'toString', 'constructor'];
const SCHOOLS = [...PROTO_NAMES, RICH, LONG, REVERSED, '北京大学', LOOKALIKE];
// Carrier labels as the agent writes them in the probe result: "ADDR (LABEL)".
const LABELS = ['移动', '联通', ...PROTO_NAMES, RICH.replace('\n', ' ')];
const COLORS = { 移动: '#2e9d5b', 联通: '#d4380d' };

function report(school, i) {
  const label = LABELS[i % LABELS.length];
  const other = LABELS[(i + 3) % LABELS.length];
  return {
    school,
    local_ip: '10.0.0.23',
    public_ip: `198.51.100.${i + 1}`,
    configured_dns: '10.0.0.1',
    interfaces_info: '以太网|10.0.0.23|10.0.0.1',
    routes: '',
    outbound_if: '以太网 (10.0.0.23)',
    c4_result: i === 2 ? '解析失败: read udp 10.0.0.23:5300->10.0.0.1:53: i/o timeout'
      : `221.0.0.${i} (${label}), 112.0.0.${i} (${other})`,
  };
}

function post(collector, target, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(target, collector.base),
      { method: 'POST', ca: collector.ca, headers: { 'Content-Type': 'application/json' } }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
    req.on('error', reject);
    req.end(body);
  });
}

// Hovers each drawn chart of the view: its middle and a few points across.
async function hoverCharts(page) {
  for (const chart of await page.locator('.chart:visible canvas').all()) {
    const box = await chart.boundingBox();
    if (!box) continue;
    for (const [x, y] of [[0.5, 0.5], [0.3, 0.3], [0.7, 0.6], [0.5, 0.8], [0.2, 0.9]]) {
      await page.mouse.move(box.x + box.width * x, box.y + box.height * y);
      await page.waitForTimeout(60);
    }
  }
}

test('hostile names in headless Chromium', { timeout: 200000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'netcheck-hostile-'));
  const collector = await startCollector(collectorBinary, dir);
  t.after(() => {
    collector.child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  for (const [i, school] of SCHOOLS.entries()) {
    assert.equal(await post(collector, '/api/client_submit', JSON.stringify(report(school, i))), 200, school.slice(0, 20));
  }

  const { browser, page } = await launchLoopbackBrowser(chromium, { width: 1280, height: 1000 });
  t.after(() => browser.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  fs.mkdirSync(artifactDir, { recursive: true });

  await page.goto(new URL('dashboard/', collector.base).href);
  await page.fill('#token', collector.token);
  await page.click('#login-form button[type=submit]');
  await page.locator('#overview-view').waitFor({ state: 'visible' });
  await page.locator('#stat-reports', { hasText: String(SCHOOLS.length) }).waitFor();
  problems.length = 0;  // the calls refused before the login

  await t.test('every view and its charts, hovered, raise no error', async () => {
    for (const view of ['overview', 'schools', 'egress', 'resolvers', 'failures', 'trend', 'reports']) {
      await page.click(`#nav a[data-view=${view}]`);
      await page.locator(`#${view}-view`).waitFor({ state: 'visible' });
      await page.waitForTimeout(1200);  // the charts' entry animation runs frames
      await hoverCharts(page);
    }
    for (const school of PROTO_NAMES) {
      await page.click('#nav a[data-view=reports]');
      await page.locator('#reports-table tbody tr', { hasText: school }).first().click();
      await page.locator('#detail-view').waitFor({ state: 'visible' });
    }
    await page.click('#nav a[data-view=overview]');
    await page.locator('#overview-view').waitFor({ state: 'visible' });
    await page.waitForTimeout(1200);
    await hoverCharts(page);
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-hostile-overview.png'), fullPage: true });
    assert.deepEqual(problems, []);
  });

  await t.test('each carrier label is in the legend in a colour of its own', async () => {
    // [label text as the legend shows it, the colour its series is drawn in]
    const drawn = await page.evaluate(() => {
      const chart = echarts.getInstanceByDom(document.getElementById('chart-schools'));
      const option = chart.getOption();
      const bars = option.series.map((s, i) =>
        [option.legend[0].formatter(s.name).replace(/\u2060/g, ''), chart.getVisual({ seriesIndex: i }, 'color')]);
      const pie = echarts.getInstanceByDom(document.getElementById('chart-carriers'));
      const pieOption = pie.getOption();
      const slices = pieOption.series[0].data.map((d, i) =>
        [pieOption.legend[0].formatter(d.name).replace(/ [\d.]+%$/, '').replace(/\u2060/g, ''),
          pie.getVisual({ seriesIndex: 0, dataIndex: i }, 'color')]);
      return { bars, slices };
    });
    for (const colours of [drawn.bars, drawn.slices]) {
      assert.deepEqual(colours.map(([label]) => label).sort(), [...LABELS].sort());
      for (const [label, colour] of colours) {
        assert.equal(typeof colour, 'string', label);
        assert.match(colour, /^#[0-9a-f]{6}$/i, label);
        if (Object.hasOwn(COLORS, label)) assert.equal(colour, COLORS[label], label);
      }
      // No two labels share a colour: none is drawn in another's.
      assert.equal(new Set(colours.map(([, colour]) => colour)).size, LABELS.length);
    }
  });

  await t.test('rich-text markup in a name is drawn literally, on the axis and in the tooltip', async () => {
    const texts = await page.evaluate((rich) => {
      const chart = echarts.getInstanceByDom(document.getElementById('chart-schools'));
      const keys = chart.getOption().yAxis[0].data;
      const format = chart.getOption().yAxis[0].axisLabel.formatter;
      const at = keys.findIndex((k) => format(k).replace(/\u2060/g, '') === rich);
      chart.dispatchAction({ type: 'showTip', seriesIndex: 0, dataIndex: at });
      const seen = [];
      chart.getZr().storage.getDisplayList(true).forEach((el) => {
        if (el.style && typeof el.style.text === 'string') seen.push(el.style.text);
      });
      return { at, seen };
    }, '{a|R}{b|<U+000A>X}');
    assert.ok(texts.at >= 0, 'the school is not on the axis');
    const literal = texts.seen.filter((s) => s.replace(/\u2060/g, '').includes('{a|R}{b|<U+000A>X}'));
    // The axis label and the tooltip's first line.
    assert.ok(literal.length >= 2, `drawn: ${JSON.stringify(texts.seen)}`);
    assert.equal(texts.seen.includes('R'), false);
  });

  await t.test('hidden characters are marked and a long name is cut, whole in its title', async () => {
    await page.click('#nav a[data-view=schools]');
    await page.locator('#schools-view').waitFor({ state: 'visible' });
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-hostile-schools.png'), fullPage: true });
    const cells = await page.$$eval('#schools-table tbody tr td:first-child',
      (c) => c.map((x) => ({ text: x.textContent, title: x.title, right: x.getBoundingClientRect().right })));
    const texts = cells.map((c) => c.text);
    assert.ok(texts.includes('北京大学'));
    assert.ok(texts.includes('北京大学<U+200D>'));
    assert.ok(texts.includes('<U+202E>evil学院'));
    assert.ok(texts.includes('{a|R}{b|<U+000A>X}'));
    for (const name of PROTO_NAMES) assert.ok(texts.includes(name), name);
    assert.equal(new Set(texts).size, texts.length, 'two rows look the same');
    const long = cells.find((c) => c.text.startsWith('长名'));
    assert.equal(Array.from(long.text).length, 80);
    assert.ok(long.text.endsWith('…'));
    // The title holds the whole name the collector gives (more than is shown).
    assert.ok(long.title.length > 200 && long.title.startsWith(long.text.slice(0, -1)), `title of ${long.title.length}`);
    // The columns stay on screen.
    const tableRight = await page.$eval('#schools-table', (t) => t.getBoundingClientRect().right);
    assert.ok(tableRight <= 1280, `the table reaches ${tableRight}px`);
    for (const c of cells) assert.ok(c.right <= 1280, `${c.text.slice(0, 20)} reaches ${c.right}px`);
    // The merge pickers and the detail page mark them too.
    const options = await page.$$eval('#merge-alias option', (o) => o.map((x) => x.textContent));
    assert.ok(options.some((o) => o.startsWith('北京大学<U+200D>（')), JSON.stringify(options));
    assert.ok(options.some((o) => o.startsWith('<U+202E>evil学院')));
    await page.click('#nav a[data-view=reports]');
    await page.locator('#reports-table tbody tr', { hasText: '<U+202E>evil' }).click();
    await page.locator('#detail-view').waitFor({ state: 'visible' });
    const values = await page.$$eval('#detail-fields dd', (d) => d.map((x) => x.textContent));
    assert.ok(values.includes('<U+202E>evil学院'));
    assert.deepEqual(problems, []);
  });
});
