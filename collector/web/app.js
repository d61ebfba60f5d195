// The netcheck dashboard. Every value that comes from a report (school names
// above all, which anyone can type) reaches the page through textContent or
// as chart data drawn on a canvas, never as HTML.
'use strict';

const CARRIERS = ['移动', '电信', '联通', '教育网', '未知'];
// Maps, not objects, wherever keys come from reports: a carrier labelled
// "toString" or a school named "__proto__" must not find Object.prototype.
const CARRIER_COLORS = new Map([['移动', '#2e9d5b'], ['电信', '#1765ad'], ['联通', '#d4380d'], ['教育网', '#8e44ad'], ['未知', '#9aa5b1']]);
const carrierColor = (label) => CARRIER_COLORS.get(label);
const PAGE_SIZE = 50;
const $ = (id) => document.getElementById(id);

// ---- small helpers -------------------------------------------------------

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

// A member of an object parsed from the API, only if it is the object's own.
function own(object, key) {
  return object && Object.hasOwn(object, key) ? object[key] : undefined;
}

// ---- names from reports ----------------------------------------------------

// Characters that show nothing or turn the text around them (bidirectional
// controls, zero-width ones, line breaks): drawn as <U+202E> marks, so two
// names that look alike never look identical and a name cannot reverse.
const HIDDEN = /[\p{Default_Ignorable_Code_Point}\p{Cc}\p{Zl}\p{Zp}]/gu;
const NAME_MAX = 80;  // characters shown of a name; the whole one is in its title

function visible(text) {
  return String(text).replace(HIDDEN, (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);
}

function shortName(text) {
  const shown = visible(text);
  if (shown.length <= NAME_MAX) return shown;
  const chars = Array.from(shown);
  return chars.length <= NAME_MAX ? shown : `${chars.slice(0, NAME_MAX - 1).join('')}…`;
}

// A name in a table cell: cut, marked, the whole of it in the title.
function nameCell(name, tag = 'td', className = 'name') {
  const node = element(tag, shortName(name), className);
  node.title = visible(name);
  return node;
}

// Text for the chart library, which reads "{style|text}" as rich text: a
// word joiner after each "{" keeps it literal and draws nothing. The library
// also caches measured text in plain objects keyed by the text, so a label
// that is a member of Object.prototype ("__proto__") gets a joiner too.
function chartText(text) {
  const shown = shortName(text).replace(/\{/g, '{\u2060');
  return shown in Object.prototype ? `${shown}\u2060` : shown;
}

// Chart data is keyed by our own ids ("k0", "k1", ...), never by names from
// reports, which the chart library would use as keys of its own objects;
// formatters turn the ids back into text.
function chartKeys(names) {
  const text = new Map();
  const keys = names.map((name, i) => {
    text.set(`k${i}`, chartText(name));
    return `k${i}`;
  });
  return { keys, text: (key) => text.get(key) ?? String(key) };
}

// An axis tooltip that names its category and each series through text(),
// with values through value().
function axisTooltip(categoryText, seriesText, value = (v) => v) {
  return (params) => {
    const list = [].concat(params);
    if (list.length === 0) return '';
    return [categoryText(list[0].axisValue)]
      .concat(list.map((p) => `${p.marker || ''}${seriesText(p.seriesName)}  ${value(p.value)}`)).join('\n');
  };
}

function percent(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + '%' : '–';
}

function formatTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function setStatus(text) {
  $('status').textContent = text || '';
}

class LoginNeeded extends Error {}

async function api(path) {
  const response = await fetch(path, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
  if (response.status === 401) throw new LoginNeeded();
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || `服务器答复 ${response.status}`);
  return body;
}

// ---- views ----------------------------------------------------------------

const VIEWS = ['login', 'overview', 'schools', 'egress', 'resolvers', 'failures', 'trend', 'alerts', 'reports', 'detail'];

function show(view) {
  for (const name of VIEWS) $(`${name}-view`).hidden = name !== view;
  $('nav').hidden = view === 'login';
  for (const link of document.querySelectorAll('#nav a')) {
    link.classList.toggle('active', link.dataset.view === view || (view === 'detail' && link.dataset.view === 'reports'));
  }
}

function parseHash() {
  const hash = location.hash.replace(/^#/, '') || '/overview';
  const [path, query] = hash.split('?');
  return { path, params: new URLSearchParams(query || '') };
}

async function route() {
  const { path, params } = parseHash();
  setStatus('');
  try {
    if (path === '/schools') await showSchools();
    else if (path === '/egress') await showEgress(params);
    else if (path === '/resolvers') await showResolvers(params);
    else if (path === '/failures') await showFailures(params);
    else if (path === '/trend') await showTrend(params);
    else if (path === '/alerts') await showAlerts();
    else if (path === '/reports') await showReports(params);
    else if (path.startsWith('/report/')) await showDetail(path.slice('/report/'.length));
    else await showOverview();
  } catch (error) {
    if (error instanceof LoginNeeded) showLogin();
    else setStatus(`出错了：${error.message}`);
  }
}

function showLogin() {
  show('login');
  $('token').focus();
}

// ---- overview --------------------------------------------------------------

function chartIn(id) {
  const node = $(id);
  if (typeof echarts === 'undefined') {
    node.replaceChildren(element('p', '图表库未加载（echarts.min.js 缺失），请检查收集服务器的构建。', 'chart-missing'));
    return null;
  }
  return echarts.getInstanceByDom(node) || echarts.init(node);
}

// Tooltips drawn on the canvas as well ("richText"), so no HTML is built from
// school names there either.
const TOOLTIP = { renderMode: 'richText' };

// The five carriers first, then the other labels among `labels`.
function carrierOrder(labels) {
  const extra = [...new Set(labels)].filter((c) => !CARRIERS.includes(c));
  return CARRIERS.concat(extra);
}

function carrierName(label) {
  return label === '' ? '（无标签）' : label;
}

// What a chart shows before the first report arrives.
const EMPTY = { title: { text: '暂无数据', left: 'center', top: 'middle', textStyle: { color: '#9aa5b1', fontSize: 14 } } };

// A ring with the shares in the legend, where long labels have room. Empty
// slices are left out: a ring of zeros would draw equal shares.
function pieOption(name, allSlices) {
  const slices = allSlices.filter((s) => s.value > 0);
  const total = slices.reduce((sum, s) => sum + s.value, 0);
  if (total === 0) return EMPTY;
  const { keys, text } = chartKeys(slices.map((s) => s.name));
  const shares = new Map(keys.map((k, i) => [k, percent(slices[i].value, total)]));
  return {
    tooltip: { ...TOOLTIP, trigger: 'item', formatter: (p) => `${text(p.name)}: ${p.value} (${p.percent}%)` },
    legend: { bottom: 0, formatter: (k) => `${text(k)} ${shares.get(k)}` },
    series: [{
      name, type: 'pie', radius: ['35%', '65%'], center: ['50%', '45%'], label: { show: false },
      data: slices.map((s, i) => ({ ...s, name: keys[i] })),
    }],
  };
}

async function showOverview() {
  const tz = -new Date().getTimezoneOffset();
  const [data, schoolList] = await Promise.all([
    api(`/dashboard/api/overview?tz=${tz}`),
    api('/dashboard/api/schools'),
  ]);
  show('overview');
  $('stat-reports').textContent = data.reports;
  $('stat-failed').textContent = data.failed_probes;
  $('stat-failed-share').textContent = percent(data.failed_probes, data.reports);
  $('stat-schools').textContent = schoolList.schools.length;

  const daily = chartIn('chart-daily');
  if (daily && data.per_day.length === 0) daily.setOption(EMPTY, true);
  else if (daily) {
    const days = data.per_day.map((d) => new Date(d.day * 86400000).toISOString().slice(0, 10));
    daily.setOption({
      tooltip: { ...TOOLTIP, trigger: 'axis' },
      grid: { left: 48, right: 16, top: 16, bottom: 32 },
      xAxis: { type: 'category', data: days },
      yAxis: { type: 'value', minInterval: 1 },
      series: [{ name: '报告数', type: 'bar', data: data.per_day.map((d) => d.reports), itemStyle: { color: '#1765ad' } }],
    }, true);
  }

  const carriers = chartIn('chart-carriers');
  if (carriers) {
    const pie = carrierOrder(Object.keys(data.carriers))
      .filter((c) => own(data.carriers, c))
      .map((c) => ({ name: carrierName(c), value: own(data.carriers, c), itemStyle: { color: carrierColor(c) } }));
    carriers.setOption(pieOption('运营商', pie), true);
  }

  const failed = chartIn('chart-failed');
  if (failed) {
    failed.setOption(pieOption('探测', [
      { name: '解析成功', value: data.reports - data.failed_probes, itemStyle: { color: '#2e9d5b' } },
      { name: '解析失败', value: data.failed_probes, itemStyle: { color: '#b42318' } },
    ]), true);
  }

  const perSchool = chartIn('chart-schools');
  if (perSchool && schoolList.schools.length === 0) perSchool.setOption(EMPTY, true);
  else if (perSchool) {
    const top = schoolList.schools.slice(0, 15).map((s) => s.school).reverse();
    const countsOf = (school) => own(data.carriers_by_school, school) || {};
    const allLabels = new Set();
    for (const school of top) for (const c of Object.keys(countsOf(school))) allLabels.add(c);
    const labels = carrierOrder(allLabels).filter((c) => allLabels.has(c));
    const schools = chartKeys(top);
    const carriers = chartKeys(labels.map(carrierName));
    const series = labels.map((c, i) => ({
      name: carriers.keys[i], type: 'bar', stack: 'share', itemStyle: { color: carrierColor(c) },
      data: top.map((school) => {
        const counts = countsOf(school);
        const total = sum(counts);
        return total ? Math.round(1000 * (own(counts, c) || 0) / total) / 10 : 0;
      }),
    }));
    perSchool.setOption({
      tooltip: {
        ...TOOLTIP, trigger: 'axis', axisPointer: { type: 'shadow' },
        formatter: axisTooltip(schools.text, carriers.text, (v) => `${v}%`),
      },
      legend: { bottom: 0, formatter: carriers.text },
      grid: { left: 16, right: 24, top: 8, bottom: 40, containLabel: true },
      xAxis: { type: 'value', max: 100, axisLabel: { formatter: '{value}%' } },
      yAxis: { type: 'category', data: schools.keys, axisLabel: { width: 220, overflow: 'truncate', formatter: schools.text } },
      series,
    }, true);
  }
}

window.addEventListener('resize', () => {
  if (typeof echarts === 'undefined') return;
  for (const id of ['chart-daily', 'chart-carriers', 'chart-failed', 'chart-schools', 'chart-egress', 'chart-resolvers',
    'chart-failures-daily', 'chart-failures-schools', 'chart-trend']) {
    const chart = echarts.getInstanceByDom($(id));
    if (chart) chart.resize();
  }
});

// ---- schools ----------------------------------------------------------------

const schoolTable = { rows: [], key: 'reports', descending: true };

function schoolValue(row, key) {
  const answers = Object.values(row.carriers).reduce((a, b) => a + b, 0);
  if (CARRIERS.includes(key)) return answers ? (row.carriers[key] || 0) / answers : -1;
  if (key === 'failed_share') return row.reports ? row.failed_probes / row.reports : 0;
  if (key === 'dns') return row.dns_servers.length ? row.dns_servers[0].server : '';
  if (key === 'mismatch_share') return row.mismatch_share ?? -1;
  if (key === 'names') return (row.names || []).map((n) => n.name).join('，');
  return row[key];
}

function renderSchools() {
  const filter = $('school-filter').value.trim();
  const { key, descending } = schoolTable;
  const rows = schoolTable.rows.filter((r) => r.school.includes(filter));
  rows.sort((a, b) => {
    const x = schoolValue(a, key);
    const y = schoolValue(b, key);
    const order = typeof x === 'string' ? x.localeCompare(y, 'zh-CN') : x - y;
    return descending ? -order : order;
  });
  for (const th of document.querySelectorAll('#schools-table th')) {
    th.classList.toggle('sorted-asc', th.dataset.key === key && !descending);
    th.classList.toggle('sorted-desc', th.dataset.key === key && descending);
  }
  const body = $('schools-table').tBodies[0];
  body.replaceChildren(...rows.map((row) => {
    const answers = Object.values(row.carriers).reduce((a, b) => a + b, 0);
    const tr = element('tr', undefined, 'clickable');
    tr.dataset.school = row.school;
    tr.append(nameCell(row.school), element('td', row.reports, 'num'), element('td', row.public_addresses, 'num'));
    tr.append(element('td', row.dns_servers.map((d) => `${shortName(d.server)}（${d.reports}）`).join('，')));
    for (const c of CARRIERS) tr.append(element('td', percent(row.carriers[c] || 0, answers), 'num'));
    tr.append(element('td', percent(row.failed_probes, row.reports), 'num'));
    tr.append(element('td', shareText(row.mismatch_share), 'num'));
    const names = element('td', (row.names || []).map((n) => `${shortName(n.name)}（${n.reports}）`).join('，'), 'names');
    names.title = (row.names || []).map((n) => visible(n.name)).join('，');
    tr.append(names);
    tr.addEventListener('click', () => {
      location.hash = `#/reports?${new URLSearchParams({ school: row.school })}`;
    });
    return tr;
  }));
}

async function showSchools() {
  const [data, aliases] = await Promise.all([api('/dashboard/api/schools'), api('/dashboard/api/aliases')]);
  schoolTable.rows = data.schools;
  show('schools');
  renderSchools();
  renderMerges(data.schools, aliases.aliases);
}

// ---- merging school names (administrator) ---------------------------------------

// The dashboard's writes carry no body and say application/json, which a page
// on another site cannot send without the browser asking us first.
async function post(path) {
  const response = await fetch(path, {
    method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
  });
  if (response.status === 401) throw new LoginNeeded();
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || `服务器答复 ${response.status}`);
  return body;
}

function renderMerges(schools, aliases) {
  const label = (s) => `${shortName(s.school)}（${s.reports} 份${s.school === s.school_key ? '' : `，${shortName(s.school_key)}`}）`;
  const byName = [...schools].sort((a, b) => a.school.localeCompare(b.school, 'zh-CN'));
  for (const id of ['merge-alias', 'merge-into']) {
    $(id).replaceChildren(...byName.map((s) => {
      const option = element('option', label(s));
      option.value = s.school_key;
      option.title = visible(s.school);
      return option;
    }));
  }
  const shown = new Map(schools.map((s) => [s.school_key, s.school]));
  $('aliases-table').tBodies[0].replaceChildren(...aliases.map((a) => {
    const tr = element('tr');
    tr.dataset.alias = a.alias;
    const undo = element('button', '撤销');
    undo.type = 'button';
    undo.addEventListener('click', () => changeMerge(`/dashboard/api/aliases/remove?${new URLSearchParams({ alias: a.alias })}`));
    const cell = element('td');
    cell.append(undo);
    tr.append(nameCell(a.alias), nameCell(shown.get(a.school) || a.school), element('td', formatTime(a.created_at)), cell);
    return tr;
  }));
  $('merge-card').classList.toggle('empty', aliases.length === 0);
}

async function changeMerge(path) {
  $('merge-error').textContent = '';
  try {
    await post(path);
    await showSchools();
  } catch (error) {
    if (error instanceof LoginNeeded) showLogin();
    else $('merge-error').textContent = `未能完成：${error.message}`;
  }
}

$('merge-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const alias = $('merge-alias').value;
  const school = $('merge-into').value;
  if (alias === school) {
    $('merge-error').textContent = '请选择两所不同的学校';
    return;
  }
  changeMerge(`/dashboard/api/aliases?${new URLSearchParams({ alias, school })}`);
});

// ---- survey views: egress, resolvers, failures, trend -----------------------------

const OUTCOMES = ['ok', 'timeout', 'refused', 'nxdomain', 'servfail', 'other'];
const FAILURE_OUTCOMES = OUTCOMES.slice(1);
const OUTCOME_NAMES = { ok: '成功', timeout: '超时', refused: '拒绝', nxdomain: '无此域名', servfail: '服务器故障', other: '其他', '': '未计算' };
const OUTCOME_COLORS = { ok: '#2e9d5b', timeout: '#d4a00d', refused: '#b42318', nxdomain: '#8e44ad', servfail: '#0f766e', other: '#61707f', '': '#c8d0d8' };

const sum = (counts) => Object.values(counts || {}).reduce((a, b) => a + b, 0);
const failedOf = (outcomes) => sum(outcomes) - ((outcomes || {}).ok || 0) - ((outcomes || {})[''] || 0);
const shareText = (value) => (value === null || value === undefined ? '–' : (100 * value).toFixed(1) + '%');
const dayText = (day) => new Date(day * 86400000).toISOString().slice(0, 10);

// Time-range and school parameters of a view's API call: the dates are the
// viewer's local days, "to" included.
function viewQuery(params, extra = {}) {
  const out = new URLSearchParams();
  if (params.get('school_key')) out.set('school_key', params.get('school_key'));
  if (DATE.test(params.get('from') || '')) out.set('from', localDayStart(params.get('from'), 0));
  if (DATE.test(params.get('to') || '')) out.set('to', localDayStart(params.get('to'), 1));
  for (const [name, value] of Object.entries(extra)) out.set(name, value);
  return out;
}

const DATE = /^\d{4}-\d{2}-\d{2}$/;

// The view's hash with some parameters changed (an empty value drops one).
function viewHash(view, params, changes) {
  const next = new URLSearchParams();
  for (const name of ['school_key', 'from', 'to']) if (params.get(name)) next.set(name, params.get(name));
  for (const [name, value] of Object.entries(changes)) {
    if (value) next.set(name, value);
    else next.delete(name);
  }
  const query = next.toString();
  return query ? `#/${view}?${query}` : `#/${view}`;
}

// The from/to date inputs of a view, kept in its hash.
function fillRange(view, params) {
  for (const name of ['from', 'to']) {
    const input = $(`${view}-${name}`);
    input.value = DATE.test(params.get(name) || '') ? params.get(name) : '';
    input.onchange = () => { location.hash = viewHash(view, parseHash().params, { [name]: input.value }); };
  }
}

// Fills a school picker from [{key, school}], keeping the current choice;
// picking one reloads the view with that school.
function fillSchoolPicker(id, schools, selected, view, allowAll) {
  const picker = $(id);
  const options = [];
  if (allowAll) options.push(element('option', '全部学校'));
  if (allowAll) options[0].value = '';
  for (const s of schools) {
    const option = element('option', s.school === s.school_key ? shortName(s.school) : `${shortName(s.school)}（${shortName(s.school_key)}）`);
    option.value = s.school_key;
    option.title = visible(s.school);
    options.push(option);
  }
  picker.replaceChildren(...options);
  picker.value = selected;
  picker.onchange = () => {
    location.hash = viewHash(view, parseHash().params, { school_key: picker.value });
  };
}

// A table sorted by clicking its head: state holds the rows, the key and the
// direction; value(row, key) gives what to sort by; render draws the rows.
function sortableTable(tableId, state, value, render) {
  for (const th of document.querySelectorAll(`#${tableId} th[data-key]`)) {
    th.onclick = () => {
      state.descending = state.key === th.dataset.key ? !state.descending : th.dataset.key !== 'school' && th.dataset.key !== 'server';
      state.key = th.dataset.key;
      redraw();
    };
  }
  function redraw() {
    const rows = (state.filter ? state.rows.filter(state.filter) : state.rows).slice();
    rows.sort((a, b) => {
      const x = value(a, state.key);
      const y = value(b, state.key);
      const order = typeof x === 'string' ? x.localeCompare(y, 'zh-CN') : x - y;
      return state.descending ? -order : order;
    });
    for (const th of document.querySelectorAll(`#${tableId} th[data-key]`)) {
      th.classList.toggle('sorted-asc', th.dataset.key === state.key && !state.descending);
      th.classList.toggle('sorted-desc', th.dataset.key === state.key && state.descending);
    }
    $(tableId).tBodies[0].replaceChildren(...rows.map(render));
  }
  return redraw;
}

const egressTable = { rows: [], key: 'reports', descending: true };

async function showEgress(params) {
  const key = params.get('school_key') || '';
  const data = await api(`/dashboard/api/egress?${viewQuery(params)}`);
  show('egress');
  fillRange('egress', params);
  fillSchoolPicker('egress-school', data.schools, key, 'egress', true);
  $('egress-reports').textContent = data.reports;
  $('egress-match').textContent = data.match;
  $('egress-mismatch').textContent = data.mismatch;
  $('egress-unknown').textContent = data.unknown;
  $('egress-share').textContent = shareText(data.mismatch_share);

  const cell = new Map();
  for (const m of data.matrix) cell.set(`${m.answer_carrier}\u0000${m.public_carrier}`, m.reports);
  const answerLabels = carrierOrder(data.matrix.map((m) => m.answer_carrier));
  const publicLabels = carrierOrder(data.matrix.map((m) => m.public_carrier));
  const head = $('egress-matrix').tHead.rows[0];
  head.replaceChildren(element('th', '探测答案 \\ 公网地址'), ...publicLabels.map((c) => nameCell(carrierName(c), 'th', 'num name')));
  $('egress-matrix').tBodies[0].replaceChildren(...answerLabels.map((a) => {
    const tr = element('tr');
    tr.dataset.carrier = a;
    tr.append(nameCell(carrierName(a), 'th'));
    for (const p of publicLabels) {
      const n = cell.get(`${a}\u0000${p}`) || 0;
      tr.append(element('td', n, a === p && n ? 'num same' : 'num'));
    }
    return tr;
  }));

  const chart = chartIn('chart-egress');
  if (chart && data.matrix.length === 0) chart.setOption(EMPTY, true);
  else if (chart) {
    const points = [];
    answerLabels.forEach((a, y) => publicLabels.forEach((p, x) => points.push([x, y, cell.get(`${a}\u0000${p}`) || 0])));
    const xs = chartKeys(publicLabels.map(carrierName));
    const ys = chartKeys(answerLabels.map(carrierName));
    chart.setOption({
      tooltip: { ...TOOLTIP, formatter: (p) => `答案 ${ys.text(ys.keys[p.value[1]])} / 公网 ${xs.text(xs.keys[p.value[0]])}: ${p.value[2]}` },
      grid: { left: 16, right: 16, top: 16, bottom: 64, containLabel: true },
      xAxis: { type: 'category', data: xs.keys, axisLabel: { formatter: xs.text }, name: '公网地址', nameLocation: 'middle', nameGap: 28 },
      yAxis: { type: 'category', data: ys.keys, axisLabel: { formatter: ys.text }, name: '探测答案', inverse: true },
      visualMap: { min: 0, max: Math.max(1, ...points.map((p) => p[2])), calculable: false, orient: 'horizontal', left: 'center', bottom: 0, itemHeight: 120, inRange: { color: ['#f4f6f8', '#1765ad'] } },
      series: [{ name: '报告数', type: 'heatmap', data: points, label: { show: true } }],
    }, true);
  }

  egressTable.rows = data.schools;
  sortableTable('egress-schools', egressTable, (row, k) => (k === 'mismatch_share' ? (row.mismatch_share ?? -1) : row[k]), (row) => {
    const tr = element('tr', undefined, row.school_key === key ? 'clickable selected' : 'clickable');
    tr.dataset.schoolKey = row.school_key;
    tr.append(nameCell(row.school), element('td', row.reports, 'num'), element('td', row.match, 'num'),
      element('td', row.mismatch, 'num'), element('td', row.unknown, 'num'), element('td', shareText(row.mismatch_share), 'num'));
    tr.addEventListener('click', () => { location.hash = `#/egress?${new URLSearchParams({ school_key: row.school_key })}`; });
    return tr;
  })();
}

const resolverTable = { rows: [], key: 'reports', descending: true };

function resolverValue(row, k) {
  if (k === 'school' || k === 'server') return row[k];
  if (k === 'reports') return row.reports;
  if (CARRIERS.includes(k)) { const n = sum(row.carriers); return n ? (own(row.carriers, k) || 0) / n : -1; }
  if (k === 'failed') return row.reports ? failedOf(row.outcomes) / row.reports : 0;
  return row.reports ? (row.outcomes[k] || 0) / row.reports : 0;
}

async function showResolvers(params) {
  const key = params.get('school_key') || '';
  const [data, schools] = await Promise.all([
    api(`/dashboard/api/resolvers?${viewQuery(params)}`),
    api('/dashboard/api/egress'),
  ]);
  show('resolvers');
  fillRange('resolvers', params);
  fillSchoolPicker('resolvers-school', schools.schools, key, 'resolvers', true);
  resolverTable.rows = data.rows;
  const redraw = sortableTable('resolvers-table', resolverTable, resolverValue, (row) => {
    const tr = element('tr', undefined, 'clickable');
    tr.dataset.schoolKey = row.school_key;
    tr.dataset.server = row.server;
    const answers = sum(row.carriers);
    tr.append(nameCell(row.school), nameCell(row.server === '' ? '（未计算）' : row.server), element('td', row.reports, 'num'));
    for (const c of CARRIERS) tr.append(element('td', percent(row.carriers[c] || 0, answers), 'num'));
    tr.append(element('td', percent(failedOf(row.outcomes), row.reports), 'num'));
    for (const o of FAILURE_OUTCOMES) tr.append(element('td', percent(row.outcomes[o] || 0, row.reports), 'num'));
    tr.addEventListener('click', () => {
      location.hash = `#/reports?${new URLSearchParams({ school_key: row.school_key, name: row.school, server: row.server })}`;
    });
    return tr;
  });
  const chart = chartIn('chart-resolvers');
  const top = data.rows.slice(0, 15).reverse();
  if (chart && top.length === 0) chart.setOption(EMPTY, true);
  else if (chart) {
    const labels = carrierOrder(top.flatMap((r) => Object.keys(r.carriers))).filter((c) => top.some((r) => own(r.carriers, c)));
    const rows = chartKeys(top.map((r) => `${shortName(r.school)} · ${shortName(r.server)}`));
    const carriers = chartKeys(labels.map(carrierName));
    chart.setOption({
      tooltip: {
        ...TOOLTIP, trigger: 'axis', axisPointer: { type: 'shadow' },
        formatter: axisTooltip(rows.text, carriers.text, (v) => `${v}%`),
      },
      legend: { bottom: 0, formatter: carriers.text },
      grid: { left: 16, right: 24, top: 8, bottom: 40, containLabel: true },
      xAxis: { type: 'value', max: 100, axisLabel: { formatter: '{value}%' } },
      yAxis: { type: 'category', data: rows.keys, axisLabel: { width: 260, overflow: 'truncate', formatter: rows.text } },
      series: labels.map((c, i) => ({
        name: carriers.keys[i], type: 'bar', stack: 'share', itemStyle: { color: carrierColor(c) },
        data: top.map((r) => { const n = sum(r.carriers); return n ? Math.round(1000 * (own(r.carriers, c) || 0) / n) / 10 : 0; }),
      })),
    }, true);
  }
  const filter = $('resolvers-filter');
  resolverTable.filter = () => true;
  filter.oninput = () => {
    const text = filter.value.trim();
    resolverTable.filter = (r) => r.school.includes(text) || r.server.includes(text) || r.school_key.includes(text.toLowerCase());
    redraw();
  };
  filter.oninput();
}

const failureTable = { rows: [], key: 'failed', descending: true };

async function showFailures(params) {
  const key = params.get('school_key') || '';
  const tz = -new Date().getTimezoneOffset();
  const [data, schools] = await Promise.all([
    api(`/dashboard/api/failures?${viewQuery(params, { tz })}`),
    api('/dashboard/api/egress'),
  ]);
  show('failures');
  fillRange('failures', params);
  fillSchoolPicker('failures-school', schools.schools, key, 'failures', true);
  const present = OUTCOMES.concat(['']).filter((o) => data.per_day.some((d) => d.outcomes[o]));

  const daily = chartIn('chart-failures-daily');
  if (daily && data.per_day.length === 0) daily.setOption(EMPTY, true);
  else if (daily) {
    daily.setOption({
      tooltip: { ...TOOLTIP, trigger: 'axis' },
      legend: { bottom: 0 },
      grid: { left: 48, right: 16, top: 16, bottom: 56 },
      xAxis: { type: 'category', data: data.per_day.map((d) => dayText(d.day)) },
      yAxis: { type: 'value', minInterval: 1 },
      series: present.map((o) => ({
        name: OUTCOME_NAMES[o], type: 'bar', stack: 'outcome', itemStyle: { color: OUTCOME_COLORS[o] },
        data: data.per_day.map((d) => d.outcomes[o] || 0),
      })),
    }, true);
  }

  const perSchool = chartIn('chart-failures-schools');
  const top = data.schools.slice(0, 15).reverse();
  if (perSchool && top.length === 0) perSchool.setOption(EMPTY, true);
  else if (perSchool) {
    const schools = chartKeys(top.map((s) => s.school));
    perSchool.setOption({
      tooltip: {
        ...TOOLTIP, trigger: 'axis', axisPointer: { type: 'shadow' },
        formatter: axisTooltip(schools.text, (name) => name, (v) => `${v}%`),
      },
      legend: { bottom: 0 },
      grid: { left: 16, right: 24, top: 8, bottom: 40, containLabel: true },
      xAxis: { type: 'value', axisLabel: { formatter: '{value}%' } },
      yAxis: { type: 'category', data: schools.keys, axisLabel: { width: 220, overflow: 'truncate', formatter: schools.text } },
      series: FAILURE_OUTCOMES.map((o) => ({
        name: OUTCOME_NAMES[o], type: 'bar', stack: 'share', itemStyle: { color: OUTCOME_COLORS[o] },
        data: top.map((s) => (s.reports ? Math.round(1000 * (s.outcomes[o] || 0) / s.reports) / 10 : 0)),
      })),
    }, true);
  }

  failureTable.rows = data.schools;
  sortableTable('failures-table', failureTable, (row, k) => {
    if (k === 'school' || k === 'reports') return row[k];
    return k === 'failed' ? failedOf(row.outcomes) : (row.outcomes[k] || 0);
  }, (row) => {
    const tr = element('tr', undefined, 'clickable');
    tr.dataset.schoolKey = row.school_key;
    tr.append(nameCell(row.school), element('td', row.reports, 'num'),
      element('td', `${failedOf(row.outcomes)}（${percent(failedOf(row.outcomes), row.reports)}）`, 'num'));
    for (const o of FAILURE_OUTCOMES) tr.append(element('td', row.outcomes[o] || 0, 'num'));
    tr.addEventListener('click', () => {
      location.hash = `#/reports?${new URLSearchParams({ school_key: row.school_key, name: row.school, failed: '1' })}`;
    });
    return tr;
  })();
}

async function showTrend(params) {
  const schools = await api('/dashboard/api/egress');
  let key = params.get('school_key') || '';
  if (!key && schools.schools.length) key = schools.schools[0].school_key;
  const tz = -new Date().getTimezoneOffset();
  const data = key ? await api(`/dashboard/api/trend?${viewQuery(params, { school_key: key, tz })}`) : { days: [] };
  show('trend');
  fillRange('trend', params);
  fillSchoolPicker('trend-school', schools.schools, key, 'trend', false);
  const named = schools.schools.find((s) => s.school_key === key);
  $('trend-title').textContent = named ? `${shortName(named.school)}：每日运营商占比` : '每日运营商占比';

  const labels = carrierOrder(data.days.flatMap((d) => Object.keys(d.carriers)))
    .filter((c) => data.days.some((d) => own(d.carriers, c)));
  const carriers = chartKeys(labels.map(carrierName));
  const shareOn = (d, c) => { const n = sum(d.carriers); return n ? Math.round(1000 * (own(d.carriers, c) || 0) / n) / 10 : 0; };
  const chart = chartIn('chart-trend');
  if (chart && data.days.length === 0) chart.setOption(EMPTY, true);
  else if (chart) {
    chart.setOption({
      tooltip: {
        ...TOOLTIP, trigger: 'axis',
        formatter: axisTooltip((day) => day, carriers.text, (v) => (v === null || v === undefined ? '–' : `${v}%`)),
      },
      legend: { bottom: 0, formatter: carriers.text },
      grid: { left: 48, right: 24, top: 16, bottom: 56 },
      xAxis: { type: 'category', data: data.days.map((d) => dayText(d.day)) },
      yAxis: { type: 'value', max: 100, axisLabel: { formatter: '{value}%' } },
      series: labels.map((c, i) => ({
        name: carriers.keys[i], type: 'line', stack: 'share', areaStyle: {}, symbol: 'none', step: 'middle',
        itemStyle: { color: carrierColor(c) }, data: data.days.map((d) => shareOn(d, c)),
      })).concat([{
        name: '出口不一致比例', type: 'line', symbol: 'circle', lineStyle: { type: 'dashed', color: '#1f2933' },
        itemStyle: { color: '#1f2933' },
        data: data.days.map((d) => (d.mismatch_share === null ? null : Math.round(1000 * d.mismatch_share) / 10)),
      }]),
    }, true);
  }
  $('trend-table').tBodies[0].replaceChildren(...data.days.map((d) => {
    const tr = element('tr');
    tr.append(element('td', dayText(d.day)), element('td', d.reports, 'num'));
    for (const c of CARRIERS) tr.append(element('td', percent(d.carriers[c] || 0, sum(d.carriers)), 'num'));
    tr.append(element('td', shareText(d.mismatch_share), 'num'));
    return tr;
  }));
}

// ---- changes ------------------------------------------------------------------

const KIND_NAMES = { mismatch: 'DNS 出口不一致比例', failure: '探测失败比例', carrier: '主要解析运营商' };
const DELIVERY_NAMES = { pending: '待发送', sending: '发送中', sent: '已发送', retrying: '重试中', failed: '发送失败' };

function figureText(value) {
  if (value === null || value === undefined) return '–';
  if (typeof value === 'object') return `${carrierName(value.carrier)}（${shareText(value.share)}）`;
  return shareText(value);
}

async function showAlerts() {
  const data = await api('/dashboard/api/alerts');
  show('alerts');
  $('alerts-empty').hidden = data.changes.length > 0;
  $('alerts-table').tBodies[0].replaceChildren(...data.changes.map((c) => {
    const tr = element('tr');
    tr.dataset.id = c.id;
    const state = c.recovered_at ? `已恢复（${figureText(c.recovered)}，${formatTime(c.recovered_at)}）` : '仍在变化中';
    const deliveries = element('td');
    for (const d of c.deliveries) {
      const line = element('div', `${d.event === 'recovered' ? '恢复' : '变化'} → ${d.target}：${DELIVERY_NAMES[d.state] || d.state}`
        + (d.attempts > 1 ? `（${d.attempts} 次）` : ''), `delivery ${d.state}`);
      if (d.last_error) line.title = d.last_error;
      deliveries.append(line);
    }
    if (!c.deliveries.length) deliveries.textContent = '未配置';
    const link = element('a', '查看趋势');
    link.href = c.trend;
    const trend = element('td');
    trend.append(link);
    tr.append(element('td', formatTime(c.recovered_at || c.raised_at)), element('td', c.school),
      element('td', c.probe_server || '全部'), element('td', KIND_NAMES[c.kind] || c.kind),
      element('td', `${figureText(c.before)}（${c.before_reports} 份）`), element('td', `${figureText(c.after)}（${c.after_reports} 份）`),
      element('td', state), deliveries, trend);
    return tr;
  }));
}

// ---- report list --------------------------------------------------------------

// Dates in the form are the viewer's local days; "to" includes its whole day.
function localDayStart(text, plusDays) {
  const [y, m, d] = text.split('-').map(Number);
  return new Date(y, m - 1, d + plusDays).getTime();
}

function serverFilter(params) {
  const out = new URLSearchParams();
  for (const name of ['school', 'carrier', 'failed', 'server', 'outcome', 'school_key']) if (params.get(name)) out.set(name, params.get(name));
  if (params.get('from')) out.set('from', localDayStart(params.get('from'), 0));
  if (params.get('to')) out.set('to', localDayStart(params.get('to'), 1));
  return out;
}

async function showReports(params) {
  const page = Math.max(1, Number(params.get('page')) || 1);
  const filter = serverFilter(params);
  const query = new URLSearchParams(filter);
  // Pages are reached by key (the id next to the page): a far page costs the
  // server what the first one does. The page number is only shown.
  for (const name of ['before', 'after']) if (/^\d+$/.test(params.get(name) || '')) query.set(name, params.get(name));
  query.set('size', PAGE_SIZE);
  const data = await api(`/dashboard/api/reports?${query}`);
  show('reports');

  const form = $('report-filter');
  for (const name of ['school', 'from', 'to', 'carrier', 'failed', 'server', 'outcome', 'school_key']) form.elements[name].value = params.get(name) || '';
  $('report-filter-key').textContent = params.get('school_key') ? `仅学校：${shortName(params.get('name') || params.get('school_key'))}（点此取消）` : '';
  $('export-csv').href = `/dashboard/export.csv?${filter}`;
  $('export-jsonl').href = `/dashboard/export.jsonl?${filter}`;

  const pages = Math.max(1, Math.ceil(data.total / PAGE_SIZE));
  $('reports-count').textContent = `共 ${data.total} 份报告`;
  $('page-info').textContent = `第 ${page} / ${pages} 页`;
  const rows = data.reports;
  $('page-prev').disabled = page <= 1 || rows.length === 0;
  $('page-next').disabled = page >= pages || rows.length < PAGE_SIZE;
  const goTo = (n, key, id) => {
    const next = new URLSearchParams(params);
    next.delete('before');
    next.delete('after');
    next.delete('page');
    if (n > 1) {
      next.set('page', n);
      next.set(key, id);
    }
    location.hash = `#/reports?${next}`;
  };
  $('page-prev').onclick = () => goTo(page - 1, 'after', rows[0].id);
  $('page-next').onclick = () => goTo(page + 1, 'before', rows[rows.length - 1].id);

  const body = $('reports-table').tBodies[0];
  body.replaceChildren(...data.reports.map((r) => {
    const tr = element('tr', undefined, 'clickable');
    tr.dataset.id = r.id;
    tr.append(element('td', r.id, 'num'), element('td', formatTime(r.received_at)), nameCell(r.school),
      element('td', r.public_ip), element('td', r.outbound_if), element('td', r.c4_result, r.probe_failed ? 'failed' : ''));
    tr.addEventListener('click', () => {
      location.hash = `#/report/${r.id}`;
    });
    return tr;
  }));
  $('detail-back').href = location.hash;
}

// ---- one report ----------------------------------------------------------------

const FIELDS = [
  ['school', '学校'],
  ['local_ip', '本机出口地址'],
  ['public_ip', '公网地址'],
  ['configured_dns', '配置的 DNS 服务器'],
  ['interfaces_info', '网卡信息', true],
  ['routes', '路由表', true],
  ['outbound_if', '出口网卡'],
  ['c4_result', '探测结果'],
];

async function showDetail(id) {
  if (!/^\d+$/.test(id)) throw new Error('报告编号无效');
  const report = await api(`/dashboard/api/report?id=${id}`);
  show('detail');
  $('detail-title').textContent = `报告 #${report.id}`;
  const fields = [
    ['收到时间', formatTime(report.received_at)],
    ['客户端地址', report.client_ip],
    // The name with its hidden characters marked, like everywhere else.
    ...FIELDS.map(([key, label, block]) => [label, key === 'school' ? visible(report.school) : report[key], block]),
    ['探测', report.probe_failed ? '解析失败' : '解析成功'],
    ['公网地址运营商', report.public_carrier],
    ['探测所用 DNS 服务器', report.probe_server === 'system' ? '系统解析器 (system)' : report.probe_server],
    ['探测结果分类', report.probe_outcome],
    ['DNS 出口与流量出口一致', own({ yes: '一致 (yes)', no: '不一致 (no)', unknown: '无法判断 (unknown)' }, report.egress_match) ?? report.egress_match],
  ];
  $('detail-fields').replaceChildren(...fields.flatMap(([label, value, block]) => {
    const dd = element('dd');
    if (block) dd.append(element('pre', value));
    else dd.textContent = value === '' ? '（空）' : value;
    return [element('dt', label), dd];
  }));
  $('detail-answers').tBodies[0].replaceChildren(...report.answers.map((a, i) => {
    const tr = element('tr');
    tr.append(element('td', i + 1, 'num'), element('td', a.address), nameCell(carrierName(a.carrier)));
    return tr;
  }));
}

// ---- wiring ------------------------------------------------------------------

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('login-error').textContent = '';
  const response = await fetch('/dashboard/login', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Authorization: `Bearer ${$('token').value}` },
  });
  if (!response.ok) {
    const body = await response.json().catch(() => ({}));
    $('login-error').textContent = body.error || `登录失败（${response.status}）`;
    return;
  }
  $('token').value = '';
  if (!location.hash || location.hash === '#/login') location.hash = '#/overview';
  else route();
});

$('logout').addEventListener('click', async () => {
  await fetch('/dashboard/logout', { method: 'POST', credentials: 'same-origin' });
  showLogin();
});

$('report-filter-key').addEventListener('click', () => {
  $('report-filter').elements.school_key.value = '';
  $('report-filter').requestSubmit();
});

$('report-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  const params = new URLSearchParams();
  for (const [name, value] of new FormData(event.target)) if (value) params.set(name, value);
  location.hash = `#/reports?${params}`;
});

$('school-filter').addEventListener('input', renderSchools);
for (const th of document.querySelectorAll('#schools-table th')) {
  th.addEventListener('click', () => {
    schoolTable.descending = schoolTable.key === th.dataset.key ? !schoolTable.descending : th.dataset.key !== 'school';
    schoolTable.key = th.dataset.key;
    renderSchools();
  });
}

window.addEventListener('hashchange', route);
route();
