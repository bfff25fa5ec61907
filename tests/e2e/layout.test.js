// The page's shell and rendered geometry: the script modules and their content type, the icon
// given in the page itself, column widths that long names do not change, the header at the
// window's own and smallest sizes, the crumb trail of a deep folder, scope choices that forget
// the folder shown before, and the context menu hiding when scrolled.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after, startApp, listFolder, rowPaths, search, eventually, REPO } = require('./harness');

const LONG = 'a-very-long-file-name-that-no-column-of-the-table-is-wide-enough-to-show-'.repeat(3) + 'end.txt';
const DEEP = ['first-folder-with-a-long-name', 'second-folder-with-a-long-name', 'third-folder-with-a-long-name',
  'fourth-folder-with-a-long-name', 'fifth-folder-with-a-long-name', 'current-folder'];

let app;
let page;
const P = (...parts) => path.join(app.home, ...parts);

before(async () => {
  app = await startApp({
    ['Long/' + LONG]: 'l',
    'Long/short.txt': 's',
    'Spaces/   leading  and  double  spaces.txt': 's',
    'Documents/doc.txt': 'd',
    'Odd/line\nfeed\ttab\u0001.txt': 'o',
    [DEEP.join('/') + '/leaf.txt']: 'x',
  });
  page = app.page;
  await app.open(10);
});

after(async () => { await app.stop(); });

// Rendered widths of the header cells and of the first row's cells, by column key.
function renderedWidths() {
  return page.evaluate(() => {
    const out = {};
    for (const th of document.querySelectorAll('#resultsHeaderRow th')) {
      const key = th.dataset.sort;
      const td = document.querySelector('#resultsTable tbody tr[data-path] td.col-' + key);
      out[key] = { set: th.style.width, th: th.getBoundingClientRect().width, td: td ? td.getBoundingClientRect().width : null };
    }
    return out;
  });
}

// The path column also takes what the table has beyond the columns' sum (at least 1,350 px, and
// at least its view), so it is at least as wide as set.
function assertWidthsAsSet(widths, what) {
  for (const [key, w] of Object.entries(widths)) {
    if (key === 'path') assert.ok(w.th >= parseFloat(w.set) - 1, what + ': header ' + key + ' ' + JSON.stringify(w));
    else assert.ok(Math.abs(w.th - parseFloat(w.set)) <= 1, what + ': header ' + key + ' ' + JSON.stringify(w));
    assert.ok(Math.abs(w.td - w.th) <= 1, what + ': cells of ' + key + ' follow the header ' + JSON.stringify(w));
  }
}

test('the script is native modules, each served from the program with its content type; no icon request', async () => {
  const requests = [];
  const scripts = new Map();
  const onRequest = (r) => requests.push(new URL(r.url()).pathname);
  const onResponse = (r) => { if (r.url().endsWith('.js')) scripts.set(new URL(r.url()).pathname, r.headers()['content-type']); };
  page.on('request', onRequest);
  page.on('response', onResponse);
  await page.reload();
  await eventually(() => page.locator('#resultsTable tbody tr[data-path]').count().then((n) => n > 0), true, 'rows');
  page.off('request', onRequest);
  page.off('response', onResponse);

  // Every file under assets/ is built into the program and served with its bytes.
  const assets = path.join(REPO, 'src', 'server', 'assets');
  const modules = fs.readdirSync(path.join(assets, 'js')).map((f) => '/js/' + f);
  assert.ok(modules.length >= 10, 'the script is split by concern');
  for (const rel of ['/app.js', '/app.css', ...modules]) {
    const res = await fetch(app.url + rel);
    assert.equal(res.status, 200, rel);
    assert.equal(await res.text(), fs.readFileSync(path.join(assets, rel)).toString(), rel + ' is the file in the tree');
  }
  assert.deepEqual([...scripts.keys()].sort(), ['/app.js', ...modules].sort(), 'the page loads every module');
  for (const [name, type] of scripts) assert.equal(type, 'text/javascript; charset=utf-8', name);
  for (const f of modules) {
    const lines = fs.readFileSync(path.join(assets, f), 'utf8').split('\n').length;
    assert.ok(lines <= 250, f + ' reads in one sitting (' + lines + ' lines)');
  }

  assert.ok(!requests.some((p) => p.includes('favicon')), 'no icon request: ' + requests.join(' '));
  assert.match(await page.getAttribute('link[rel="icon"]', 'href'), /^data:image\/svg\+xml,/);
  assert.deepEqual(app.consoleErrors, []);
});

test('columns keep the widths set by the user; long texts are cut with an ellipsis and whole on hover', async () => {
  await search(page, 'very-long-file');
  await eventually(() => rowPaths(page), [P('Long', LONG)], 'the long row');
  assertWidthsAsSet(await renderedWidths(), 'defaults');
  await page.hover('#resultsTable tbody .file-name-text');
  const cut = await page.$eval('#resultsTable tbody .file-name-text', (s) => ({
    overflow: getComputedStyle(s).textOverflow, cut: s.scrollWidth > s.clientWidth,
    title: s.closest('.file-name-cell').title,
  }));
  assert.deepEqual(cut, { overflow: 'ellipsis', cut: true, title: LONG });
  await page.hover('#resultsTable tbody td.col-path');
  const pathCell = await page.$eval('#resultsTable tbody td.col-path', (c) => ({
    overflow: getComputedStyle(c).textOverflow, cut: c.scrollWidth > c.clientWidth, title: c.title }));
  assert.deepEqual(pathCell, { overflow: 'ellipsis', cut: true, title: P('Long', LONG) });

  // Widening Name by 120 px widens it by exactly that, and only it.
  const before = await renderedWidths();
  const handle = await page.locator('th[data-sort="name"] .resizer').boundingBox();
  await page.mouse.move(handle.x + 3, handle.y + 5);
  await page.mouse.down();
  await page.mouse.move(handle.x + 123, handle.y + 5, { steps: 4 });
  await page.mouse.up();
  const after = await renderedWidths();
  assertWidthsAsSet(after, 'after a resize');
  assert.ok(Math.abs(after.name.th - before.name.th - 120) <= 1, JSON.stringify([before.name, after.name]));
  for (const key of ['type', 'size', 'modified', 'created']) assert.equal(after[key].th, before[key].th, key);

  // Stored widths are honoured as rendered widths after a reload, with the long row shown.
  await page.evaluate(() => localStorage.setItem('vuderizide_col_widths_v4', JSON.stringify({ name: '180px', path: '220px' })));
  await page.reload();
  await search(page, 'very-long-file');
  await eventually(() => rowPaths(page), [P('Long', LONG)], 'the long row after reload');
  const stored = await renderedWidths();
  assertWidthsAsSet(stored, 'stored');
  assert.deepEqual([stored.name.set, stored.path.set], ['180px', '220px']);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await eventually(() => page.locator('#resultsTable tbody tr[data-path]').count().then((n) => n > 0), true, 'rows');
});

test('the header keeps one line of controls from 1100x720 down to 800x500; the placeholder is whole', async () => {
  const vp = page.viewportSize();
  for (const [width, height] of [[1500, 900], [1100, 720], [960, 600], [800, 500]]) {
    await page.setViewportSize({ width, height });
    const g = await page.evaluate(() => {
      const rect = (n) => n.getBoundingClientRect();
      const line = document.querySelector('.header-line');
      const controls = Array.from(line.querySelectorAll('button, select, .brand, .logo-tile'));
      const input = document.getElementById('searchInput');
      const cs = getComputedStyle(input);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.fontSize + ' ' + cs.fontFamily;
      return {
        header: rect(document.getElementById('app-header')).height,
        tops: [...new Set(controls.map((c) => Math.round(rect(c).top + rect(c).height / 2)))],
        rightmost: Math.max(...controls.map((c) => rect(c).right)),
        placeholder: ctx.measureText(input.placeholder).width,
        field: input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
        toolbar: Math.max(...Array.from(document.querySelectorAll('.toolbar button, .exclusion-bar > *'), (b) => rect(b).bottom)),
        tableTop: rect(document.getElementById('tableContainer')).top,
      };
    });
    const at = width + 'x' + height + ': ' + JSON.stringify(g);
    assert.ok(g.tops.every((t) => Math.abs(t - g.tops[0]) <= 2), 'one line of controls at ' + at);
    assert.ok(g.rightmost <= width, 'every control inside the window at ' + at);
    assert.ok(g.placeholder <= g.field, 'the whole placeholder shows at ' + at);
    assert.ok(g.header <= 140, 'the header stays three short lines at ' + at);
    assert.ok(g.toolbar <= g.header, 'toolbar and exclusions inside the header at ' + at);
    assert.ok(height - g.tableTop >= 250, 'room for the table at ' + at);
  }
  await page.setViewportSize(vp);
});

test('the status bar keeps one line and cuts a long folder; dates are whole; names keep their spaces', async () => {
  const vp = page.viewportSize();
  const deep = P(...DEEP);
  for (const [width, height] of [[1280, 800], [800, 500]]) {
    await page.setViewportSize({ width, height });
    await listFolder(page, deep);
    await eventually(() => page.textContent('#statusQuerySpeed'), 'Browse: ' + deep, 'folder in the status bar');
    const g = await page.evaluate(() => {
      const rect = (n) => n.getBoundingClientRect();
      const bar = document.querySelector('.status-bar');
      const parts = Array.from(bar.querySelectorAll('.status-left > *, .status-right > *'));
      const detail = document.getElementById('statusQuerySpeed');
      return {
        lines: new Set(parts.map((p) => Math.round(rect(p).top + rect(p).height / 2))).size,
        right: Math.max(...parts.map((p) => rect(p).right)),
        detailCut: detail.scrollWidth > detail.clientWidth && getComputedStyle(detail).textOverflow === 'ellipsis',
        dates: Array.from(document.querySelectorAll('#resultsTable tbody td.col-modified, #resultsTable tbody td.col-created'), (c) => c.scrollWidth <= c.clientWidth),
      };
    });
    const at = width + 'x' + height + ': ' + JSON.stringify(g);
    assert.equal(g.lines, 1, 'one line at ' + at);
    assert.ok(g.right <= width, 'the whole bar inside the window at ' + at);
    assert.equal(g.detailCut, true, 'the folder is cut with an ellipsis at ' + at);
    assert.deepEqual(g.dates, [true, true], 'whole dates at ' + at);
  }
  await page.setViewportSize(vp);

  const name = '   leading  and  double  spaces.txt';
  await listFolder(page, P('Spaces'));
  await eventually(() => page.textContent('#resultsTable tbody .file-name-text'), name, 'the name');
  const widths = await page.$eval('#resultsTable tbody .file-name-text', (span) => {
    const cs = getComputedStyle(span);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    return [span.scrollWidth, ctx.measureText(span.textContent).width];
  });
  assert.ok(Math.abs(widths[0] - widths[1]) <= 2, 'every space of the name is shown: ' + JSON.stringify(widths));
});

test('header cells name themselves on hover; the table is at least 1,350 px and fills a wide window; control characters stay on one line', async () => {
  const vp = page.viewportSize();
  const titles = await page.$$eval('#resultsHeaderRow th', (ths) => ths.map((th) => [th.title, th.firstElementChild.textContent]));
  for (const [title, label] of titles) assert.equal(title, label);
  assert.ok(await page.$eval('th[data-sort="created"]', (th) => th.scrollWidth > th.clientWidth), 'the created header is cut at its default width');

  const geometry = () => page.evaluate(() => {
    const w = (n) => n.getBoundingClientRect().width;
    const table = document.getElementById('resultsTable');
    const ths = Array.from(document.querySelectorAll('#resultsHeaderRow th'));
    const row = document.querySelector('#tableBody tr[data-path]');
    return {
      table: w(table),
      view: document.getElementById('tableContainer').clientWidth,
      columns: ths.reduce((sum, th) => sum + w(th), 0),
      sumAsSet: ths.reduce((sum, th) => sum + parseFloat(th.style.width), 0),
      path: w(document.querySelector('#resultsHeaderRow th[data-sort="path"]')),
      pathCell: w(row.querySelector('td.col-path')),
      row: w(row),
    };
  });
  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    const g = await geometry();
    const at = width + 'x' + height + ': ' + JSON.stringify(g);
    assert.equal(g.sumAsSet, 1300, 'default widths');
    assert.ok(Math.abs(g.table - Math.max(1350, g.view)) <= 1, 'at least 1,350 px and the whole view at ' + at);
    assert.ok(Math.abs(g.columns - g.table) <= 1 && Math.abs(g.row - g.table) <= 1, 'the columns fill the table at ' + at);
    assert.ok(Math.abs(g.path - (450 + g.table - 1300)) <= 1 && Math.abs(g.pathCell - g.path) <= 1, 'the path column takes the rest at ' + at);
  }
  await page.setViewportSize(vp);

  await listFolder(page, P('Odd'));
  const odd = P('Odd', 'line\nfeed\ttab\u0001.txt');
  await eventually(() => rowPaths(page), [odd], 'the row of the name with control characters');
  const shown = await page.$eval('#tableBody tr[data-path]', (r) => ({
    name: r.querySelector('.file-name-text').textContent,
    path: r.querySelector('td.col-path').textContent,
    height: r.getBoundingClientRect().height,
    nameLines: r.querySelector('.file-name-text').getClientRects().length,
  }));
  assert.deepEqual(shown, { name: 'line␊feed␉tab␁.txt', path: P('Odd', 'line␊feed␉tab␁.txt'), height: 31, nameLines: 1 });
});

test('a long crumb trail keeps the current folder in view and cuts its start', async () => {
  await page.setViewportSize({ width: 800, height: 500 });
  const deep = P(...DEEP);
  await listFolder(page, deep);
  await eventually(() => page.textContent('#breadcrumbTrail .breadcrumb-item.active'), 'current-folder', 'active crumb');
  const g = await page.evaluate(() => {
    const trail = document.getElementById('breadcrumbTrail').getBoundingClientRect();
    const active = document.querySelector('#breadcrumbTrail .active').getBoundingClientRect();
    const first = document.querySelector('#breadcrumbTrail .breadcrumb-item').getBoundingClientRect();
    const badge = document.getElementById('modeBadge').getBoundingClientRect();
    return { trail: [trail.left, trail.right], active: [active.left, active.right], first: first.left, badge: badge.right };
  });
  assert.ok(g.active[0] >= g.trail[0] && g.active[1] <= g.trail[1] + 0.5, 'current folder visible: ' + JSON.stringify(g));
  assert.ok(g.first < g.trail[0], 'the start is cut: ' + JSON.stringify(g));
  assert.ok(g.badge <= 800, 'the mode badge stays in the window');
  await page.setViewportSize({ width: 1500, height: 900 });
});

test('choosing a scope forgets the crumbs and the parent of the folder shown before', async () => {
  const crumbs = () => page.$$eval('#breadcrumbTrail .breadcrumb-item', (c) => c.map((x) => x.textContent));
  for (const choose of [
    () => page.selectOption('#searchScopeSelect', '~/Documents'),
    () => page.click('#btnApps'),
  ]) {
    await listFolder(page, P(...DEEP.slice(0, 2)));
    await eventually(() => page.isDisabled('#btnNavBack'), false, 'parent enabled');
    assert.equal((await crumbs()).length > 2, true);
    const req = page.waitForRequest((r) => r.url().includes('/api/search?'));
    await choose();
    await req;
    assert.deepEqual(await crumbs(), ['💾 /']);
    assert.equal(await page.isDisabled('#btnNavBack'), true);
    assert.equal(await page.locator('.sidebar-nav-item.active, .sidebar-disk-item.active').count(), 0);
    assert.equal(await page.textContent('#modeBadge'), 'Search Mode');
  }
  await page.click('#btnApps');
});

test('scrolling inside the context menu hides it, as any other scroll does', async () => {
  const vp = page.viewportSize();
  await page.setViewportSize({ width: 1100, height: 320 });
  await search(page, 'folder');
  await eventually(() => rowPaths(page).then((r) => r.length >= 6), true, 'rows to scroll');
  const first = (await rowPaths(page))[0];
  for (const scroll of ['menu', 'table']) {
    await page.click('tr[data-path="' + first + '"]', { button: 'right' });
    assert.equal(await page.isVisible('#contextMenu'), true);
    const menu = await page.locator('#contextMenu').boundingBox();
    const target = scroll === 'menu' ? menu : await page.locator('#tableContainer').boundingBox();
    if (scroll === 'menu') {
      assert.ok(await page.$eval('#contextMenu', (m) => m.scrollHeight > m.clientHeight), 'the menu scrolls here');
    }
    await page.mouse.move(target.x + 20, target.y + target.height / 2);
    await page.mouse.wheel(0, 120);
    await eventually(() => page.isVisible('#contextMenu'), false, 'menu hidden by a scroll in the ' + scroll);
  }
  await page.setViewportSize(vp);
});
