// Search view: results and counts, debounce and stale replies, sorting, exclusions, scopes,
// column order and widths, the status poll and the page helpers' formats.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after, startApp, columnTexts, rowPaths, search, eventually, waitFor, pageSettled } = require('./harness');

const BULK = 1234;
let app;
let page;

function searchRequests(list) {
  return list.map((u) => Object.fromEntries(new URL(u).searchParams));
}

before(async () => {
  const entries = {
    'Documents/report.txt': 'hello report',
    'Documents/Report2.PDF': 'x'.repeat(1536),
    'Documents/a<b>&"q".md': 'markup',
    'Downloads/x.zip': 'z'.repeat(3000),
    'Downloads/notes.log': 'log',
    'Downloads/cache.tmp': 'tmp',
    'Desktop/plain': 'no extension',
  };
  for (let i = 0; i < BULK; i++) entries['bulk/f' + String(i).padStart(4, '0') + '.dat'] = '';
  app = await startApp(entries);
  page = app.page;
  await app.open(BULK);
});

after(async () => { await app.stop(); });

test('first load shows the first 200 rows by name, the grouped total and the status poll', async () => {
  const status = await app.api('/api/status');
  const api = await app.api('/api/search?q=&exclude=tmp,log,ds_store&limit=1');
  assert.equal((await rowPaths(page)).length, 200);
  // The results table's body is found by its name and holds the rows as its own rows.
  assert.deepEqual(await page.$eval('#tableBody', (b) => Array.from(b.rows, (r) => r.dataset.path)), await rowPaths(page));
  await eventually(() => page.textContent('#badgeMatchCount'), api.total.toLocaleString('en-US') + ' matches', 'match badge');
  assert.ok(api.total > 1000, 'the total is grouped with a comma');
  await eventually(() => page.textContent('#statusIndexedTotal'), status.indexed_count.toLocaleString('en-US') + ' objects indexed', 'indexed total');
  await eventually(() => page.textContent('#fseventsText'), 'FSEvents Active', 'watcher text');
  assert.equal(await page.getAttribute('#fseventsDot', 'class'), 'dot-indicator active');
  assert.match(await page.textContent('#statusQuerySpeed'), /^\d+\.\d ms$/);
  assert.equal(await page.textContent('#sort_name'), '▲');
  assert.deepEqual(await page.$$eval('#exclusionChips .chip', (c) => c.map((x) => x.firstChild.textContent.trim())), ['.tmp', '.log', '.ds_store']);
  assert.equal(await page.title(), 'VudeRizide');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
  for (const id of ['btnCopyFile', 'btnCutFile', 'btnPasteFile', 'btnRename', 'btnDelete', 'btnShare']) {
    assert.equal(await page.isDisabled('#' + id), true, id + ' starts disabled');
  }
  assert.equal(await page.isDisabled('#btnNewFolder'), false);
});

test('typing sends one debounced search and renders names, icons, types and sizes escaped', async () => {
  const urls = [];
  const listener = (r) => { if (r.url().includes('/api/search?')) urls.push(r.url()); };
  page.on('request', listener);
  const reply = page.waitForResponse((r) => r.url().includes('q=rep'));
  // Three keys in one task (well inside the 35 ms pause), as fast typing delivers them.
  await page.evaluate(() => {
    const input = document.getElementById('searchInput');
    input.focus();
    for (const v of ['r', 're', 'rep']) {
      input.value = v;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await reply;
  await pageSettled(page);
  page.off('request', listener);
  assert.deepEqual(searchRequests(urls).map((p) => p.q), ['rep'], 'one request after the last key');
  const p = searchRequests(urls)[0];
  assert.deepEqual(p, { q: 'rep', sort: 'name', asc: 'true', exclude: 'tmp,log,ds_store', limit: '200', offset: '0', folder: '', content: 'false' });
  await eventually(() => columnTexts(page, 'name'), ['📄report.txt', '📕Report2.PDF'], 'rows');
  assert.deepEqual(await columnTexts(page, 'type'), ['TXT File', 'PDF File']);
  assert.deepEqual(await columnTexts(page, 'size'), ['12.0 B', '1.5 KB']);
  assert.equal(await page.textContent('#badgeMatchCount'), '2 matches');
  assert.equal(await page.isVisible('#btnClearSearch'), true);

  await search(page, 'a<b>');
  await eventually(() => page.textContent('#badgeMatchCount'), '1 match', 'single match');
  const name = 'a<b>&"q".md';
  assert.equal(await page.textContent('#resultsTable tbody .file-name-text'), name);
  await page.hover('#resultsTable tbody .file-name-text');
  assert.equal(await page.getAttribute('#resultsTable tbody .file-name-cell', 'title'), name);
  assert.equal(await page.getAttribute('#resultsTable tbody tr[data-path]', 'data-path'), path.join(app.home, 'Documents', name));
  assert.equal(await page.$$eval('#resultsTable tbody b, #resultsTable tbody q', (n) => n.length), 0, 'no markup from names');

  await search(page, 'plain');
  await eventually(() => columnTexts(page, 'type'), ['File'], 'no-extension type');
  await search(page, 'Desktop');
  const folderRow = 'tr[data-path="' + path.join(app.home, 'Desktop') + '"]';
  await page.waitForSelector(folderRow);
  assert.equal(await page.textContent(folderRow + ' td.col-size'), '<DIR>');
  assert.equal(await page.textContent(folderRow + ' td.col-type'), 'Folder');
  assert.equal(await page.textContent(folderRow + ' .file-icon'), '📁');

  await search(page, 'zzzz-nothing');
  await eventually(() => page.textContent('#resultsTable tbody'), 'No matching files found.', 'empty result');
  assert.equal(await page.textContent('#badgeMatchCount'), '0 matches');

  await page.click('#btnClearSearch');
  await eventually(() => rowPaths(page).then((r) => r.length), 200, 'cleared search');
  assert.equal(await page.inputValue('#searchInput'), '');
  assert.equal(await page.isVisible('#btnClearSearch'), false);
});

test('a reply to an older search that arrives late is not rendered', async () => {
  await page.route('**/api/search?**', async (route) => {
    const q = new URL(route.request().url()).searchParams.get('q');
    if (q === 'x.zip') {
      const res = await route.fetch();
      await new Promise((r) => setTimeout(r, 600));
      await route.fulfill({ response: res }).catch(() => {});
    } else {
      await route.continue();
    }
  });
  const slow = page.waitForResponse((r) => r.url().includes('q=x.zip'));
  const sent = page.waitForRequest((r) => r.url().includes('q=x.zip'));
  await page.fill('#searchInput', 'x.zip');
  await sent;
  await search(page, 'report.txt');
  await eventually(() => columnTexts(page, 'name'), ['📄report.txt'], 'latest reply');
  await slow;
  await pageSettled(page);
  assert.deepEqual(await columnTexts(page, 'name'), ['📄report.txt'], 'the stale reply is dropped');
  await page.unroute('**/api/search?**');
});

test('header clicks sort: size descending first, then ascending; name ascending', async () => {
  await search(page, 'Documents/');
  await search(page, 'r');
  const sent = [];
  const listener = (r) => { if (r.url().includes('/api/search?')) sent.push(Object.fromEntries(new URL(r.url()).searchParams)); };
  page.on('request', listener);
  await page.click('th[data-sort="size"] span:first-child');
  await eventually(() => page.textContent('#sort_size'), '▼', 'size indicator');
  assert.equal(await page.textContent('#sort_name'), '');
  await waitFor(() => sent.length >= 1, 'size request');
  assert.equal(sent[0].sort, 'size');
  assert.equal(sent[0].asc, 'false');
  await page.click('th[data-sort="size"] span:first-child');
  await eventually(() => page.textContent('#sort_size'), '▲', 'size ascending');
  await waitFor(() => sent.length >= 2, 'second request');
  assert.equal(sent[1].asc, 'true');
  await page.click('th[data-sort="name"] span:first-child');
  await waitFor(() => sent.length >= 3, 'name request');
  assert.deepEqual([sent[2].sort, sent[2].asc], ['name', 'true']);
  page.off('request', listener);

  // The rows keep the server's order for the chosen key.
  await page.click('th[data-sort="size"] span:first-child');
  await search(page, 'o');
  const api = await app.api('/api/search?q=o&sort=size&asc=false&exclude=tmp,log,ds_store&limit=200');
  assert.ok(api.results.length > 2);
  await eventually(() => rowPaths(page), api.results.map((r) => r.path), 'size-sorted rows');
  const req = page.waitForRequest((r) => r.url().includes('sort=name'));
  await page.click('th[data-sort="name"] span:first-child');
  await req;
});

test('exclusion chips: normalised adds, duplicates ignored, escaped text, removal searches again', async () => {
  await search(page, 'notes');
  await eventually(() => page.textContent('#badgeMatchCount'), '0 matches', 'log excluded');
  await page.fill('#inputNewExclude', '  .LOG ');
  await page.click('#btnAddExclude');
  assert.equal(await page.inputValue('#inputNewExclude'), '  .LOG ', 'a duplicate keeps the field');
  assert.equal(await page.locator('#exclusionChips .chip').count(), 3);
  await page.fill('#inputNewExclude', '.Bak');
  await page.press('#inputNewExclude', 'Enter');
  assert.equal(await page.inputValue('#inputNewExclude'), '');
  await page.fill('#inputNewExclude', '<i>"x');
  await page.click('#btnAddExclude');
  assert.deepEqual(await page.$$eval('#exclusionChips .chip', (c) => c.map((x) => x.firstChild.textContent.trim())),
    ['.tmp', '.log', '.ds_store', '.bak', '.<i>"x']);
  assert.equal(await page.$$eval('#exclusionChips i', (n) => n.length), 0);
  const req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#exclusionChips .chip:nth-child(5) .chip-remove');
  assert.equal(new URL((await req).url()).searchParams.get('exclude'), 'tmp,log,ds_store,bak');
  const req2 = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#exclusionChips .chip:nth-child(2) .chip-remove');
  assert.equal(new URL((await req2).url()).searchParams.get('exclude'), 'tmp,ds_store,bak');
  await eventually(() => columnTexts(page, 'name'), ['📄notes.log'], 'log shown again');
});

test('scopes: dropdown folder, Entire Disk and the Applications button shape the request', async () => {
  await search(page, 'r');
  let req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.selectOption('#searchScopeSelect', '~/Documents');
  let p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.equal(p.folder, '~/Documents');
  const docs = path.join(app.home, 'Documents') + '/';
  await eventually(async () => {
    const rows = await rowPaths(page);
    return rows.length > 0 && rows.every((x) => x.startsWith(docs)) ? 'scoped' : rows;
  }, 'scoped', 'scoped rows');
  assert.equal(await page.getAttribute('#searchInput', 'placeholder'), 'Search in "Documents"...');

  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnScopeEntireDisk');
  p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.equal(p.folder, '');
  assert.equal(await page.getAttribute('#btnScopeEntireDisk', 'class'), 'btn btn-scope active');
  assert.equal(await page.getAttribute('#btnScopeEntireDisk', 'title'), 'Searching Entire Disk. Click to search inside current folder');
  assert.equal(await page.getAttribute('#searchInput', 'placeholder'), 'Search entire disk (all folders)...');
  assert.equal(await page.inputValue('#searchScopeSelect'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');

  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnScopeEntireDisk');
  p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.equal(p.folder, '~/Documents', 'the dropdown folder applies again');

  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnApps');
  p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.deepEqual([p.q, p.folder], ['*.desktop', '/usr/share/applications']);
  assert.equal(await page.inputValue('#searchInput'), '');
  assert.match(await page.getAttribute('#btnApps', 'class'), /btn-apps-active/);
  assert.equal(await page.inputValue('#searchScopeSelect'), '/usr/share/applications');

  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.fill('#searchInput', 'term');
  p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.deepEqual([p.q, p.folder], ['term', '/usr/share/applications']);

  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnApps');
  p = Object.fromEntries(new URL((await req).url()).searchParams);
  assert.deepEqual([p.q, p.folder], ['', ''], 'the second press clears the scope');
  assert.doesNotMatch(await page.getAttribute('#btnApps', 'class'), /btn-apps-active/);

  // A cancelled (unavailable) folder picker puts the dropdown back.
  await page.selectOption('#searchScopeSelect', 'custom');
  await eventually(() => page.inputValue('#searchScopeSelect'), '', 'dropdown restored');
});

test('columns: drag to reorder without sorting, resize with a 50 px floor, both restored on reload', async () => {
  await search(page, 'report');
  await eventually(() => rowPaths(page).then((r) => r.length), 2, 'rows');
  const sortReqs = [];
  const listener = (r) => { if (r.url().includes('/api/search?')) sortReqs.push(r.url()); };
  page.on('request', listener);
  // Size onto the left half of Name.
  const name = await page.locator('th[data-sort="name"]').boundingBox();
  await page.dragAndDrop('th[data-sort="size"]', 'th[data-sort="name"]', { targetPosition: { x: 10, y: name.height / 2 } });
  const header = () => page.$$eval('#resultsHeaderRow th', (t) => t.map((x) => x.getAttribute('data-sort')));
  await eventually(header, ['size', 'name', 'type', 'modified', 'created', 'path'], 'header order');
  const rowOrder = await page.$$eval('#resultsTable tbody tr[data-path]', (rows) => rows.map((r) => Array.from(r.cells).map((c) => c.className.split(' ')[0])));
  for (const r of rowOrder) assert.deepEqual(r, ['col-size', 'col-name', 'col-type', 'col-modified', 'col-created', 'col-path']);
  assert.equal(await page.evaluate(() => localStorage.getItem('vuderizide_col_order_v1')), JSON.stringify(['size', 'name', 'type', 'modified', 'created', 'path']));
  // Name onto the right half of Path: last.
  const pathBox = await page.locator('th[data-sort="path"]').boundingBox();
  await page.dragAndDrop('th[data-sort="name"]', 'th[data-sort="path"]', { targetPosition: { x: pathBox.width - 10, y: pathBox.height / 2 } });
  await eventually(header, ['size', 'type', 'modified', 'created', 'path', 'name'], 'name last');

  // Resize: 400 px to the left stops at 50 px.
  const handle = await page.locator('th[data-sort="type"] .resizer').boundingBox();
  await page.mouse.move(handle.x + 3, handle.y + 5);
  await page.mouse.down();
  await page.mouse.move(handle.x - 400, handle.y + 5, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.$eval('th[data-sort="type"]', (t) => t.style.width), '50px');
  const widths = JSON.parse(await page.evaluate(() => localStorage.getItem('vuderizide_col_widths_v4')));
  assert.deepEqual(Object.keys(widths), ['size', 'type', 'modified', 'created', 'path', 'name']);
  assert.equal(widths.type, '50px');
  // Releasing the pointer inside the cell after a resize sorts nothing.
  const nameHandle = await page.locator('th[data-sort="name"] .resizer').boundingBox();
  await page.mouse.move(nameHandle.x + 3, nameHandle.y + 5);
  await page.mouse.down();
  await page.mouse.move(nameHandle.x - 150, nameHandle.y + 5, { steps: 4 });
  await page.mouse.up();
  await pageSettled(page);
  page.off('request', listener);
  assert.deepEqual(sortReqs, [], 'neither a drag nor a resize sorts');
  assert.equal(await page.textContent('#sort_name'), '▲');

  await page.reload();
  await waitFor(() => page.locator('#resultsTable tbody tr[data-path]').count(), 'rows after reload');
  assert.deepEqual(await header(), ['size', 'type', 'modified', 'created', 'path', 'name']);
  assert.equal(await page.$eval('th[data-sort="type"]', (t) => t.style.width), '50px');
  assert.deepEqual(await page.$eval('#resultsTable tbody tr[data-path]', (r) => Array.from(r.cells).map((c) => c.className.split(' ')[0])),
    ['col-size', 'col-type', 'col-modified', 'col-created', 'col-path', 'col-name']);

  // An invalid stored order and widths that are not JSON leave the defaults.
  await page.evaluate(() => {
    localStorage.setItem('vuderizide_col_order_v1', JSON.stringify(['name', 'name', 'type', 'size', 'modified', 'created']));
    localStorage.setItem('vuderizide_col_widths_v4', '{not json');
  });
  await page.reload();
  await waitFor(() => page.locator('#resultsTable tbody tr[data-path]').count(), 'rows after second reload');
  assert.deepEqual(await header(), ['name', 'type', 'size', 'modified', 'created', 'path']);
  assert.equal(await page.$eval('th[data-sort="type"]', (t) => t.style.width), '100px');
  await page.evaluate(() => {
    localStorage.setItem('vuderizide_col_widths_v4', JSON.stringify({ name: '500px' }));
  });
  await page.reload();
  await waitFor(() => page.locator('#resultsTable tbody tr[data-path]').count(), 'rows after third reload');
  assert.equal(await page.$eval('th[data-sort="name"]', (t) => t.style.width), '500px');
  assert.equal(await page.$eval('th[data-sort="path"]', (t) => t.style.width), '450px');
  await page.evaluate(() => localStorage.clear());
});

test('the status poll follows the server: scanning state, new files and the root select', async () => {
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.is_scanning = true;
    body.root_path = '/home/someone';
    await route.fulfill({ response: res, json: body });
  });
  await eventually(() => page.textContent('#fseventsText'), 'Indexing files...', 'scanning text');
  assert.equal(await page.getAttribute('#fseventsDot', 'class'), 'dot-indicator scanning');
  assert.match(await page.getAttribute('#refreshIcon', 'class'), /spinning/);
  await eventually(() => page.inputValue('#indexRootSelect'), '~', 'home root shows the home option');
  await page.unroute('**/api/status');
  await eventually(() => page.textContent('#fseventsText'), 'FSEvents Active', 'scan over');
  assert.doesNotMatch(await page.getAttribute('#refreshIcon', 'class'), /spinning/);
  // The root is the program's home folder, outside /home here: the home option, none of its own.
  await eventually(() => page.inputValue('#indexRootSelect'), '~', 'the home folder as root');
  assert.equal(await page.$$eval('#indexRootSelect option', (o) => o.filter((x) => x.textContent === '📁 home').length), 0);
  // Any other root gets an option of its own.
  const docs = path.join(app.home, 'Documents');
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), root_path: docs } });
  });
  await eventually(() => page.inputValue('#indexRootSelect'), docs, 'inserted root option');
  assert.equal(await page.$eval('#indexRootSelect', (s) => s.options[s.selectedIndex].textContent), '📁 Documents');
  await page.unroute('**/api/status');
  await eventually(() => page.inputValue('#indexRootSelect'), '~', 'the home folder as root again');

  // A new file reaches the index through the watcher; the poll shows the new count.
  const before = (await app.api('/api/status')).indexed_count;
  require('node:fs').writeFileSync(path.join(app.home, 'Downloads', 'fresh.txt'), 'new');
  await waitFor(async () => (await app.api('/api/status')).indexed_count > before, 'the watcher', 15000);
  const now = (await app.api('/api/status')).indexed_count;
  await eventually(() => page.textContent('#statusIndexedTotal'), now.toLocaleString('en-US') + ' objects indexed', 'new count');
  await eventually(async () => /^[1-9]\d* live events$/.test(await page.textContent('#eventsCounter')), true, 'live events');
});

test('choosing the home folder as root keeps "~" selected with a home outside /home', { timeout: 90000 }, async () => {
  // Its own program, indexing a folder beside its home folder (both below the temporary folder).
  const other = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-e2e-root-'));
  fs.writeFileSync(path.join(other, 'elsewhere.txt'), 'e');
  const own = await startApp({ 'Documents/mine.txt': 'm' }, { root: other });
  try {
    const p = own.page;
    await own.open(1);
    await eventually(() => p.inputValue('#indexRootSelect'), other, 'the other folder as root');
    const scan = p.waitForResponse((r) => r.url().endsWith('/api/scan'));
    await p.selectOption('#indexRootSelect', '~');
    await scan;
    await p.focus('#searchInput');
    // Two polls that report the home folder's full path as the root have been shown.
    for (let i = 0; i < 2; i++) {
      await p.waitForResponse(async (r) => r.url().endsWith('/api/status') && (await r.json()).root_path === own.home);
    }
    await pageSettled(p);
    assert.equal(await p.inputValue('#indexRootSelect'), '~');
    assert.deepEqual(await p.$$eval('#indexRootSelect option', (o) => o.map((x) => x.textContent)),
      ['💾 Entire Drive (/)', '🏠 Home Folder (~)', '📁 ' + path.basename(other), '📁 Choose Other Folder...']);
  } finally {
    await own.stop();
    fs.rmSync(other, { recursive: true, force: true });
  }
});

test('page helpers format sizes and times as designed', async () => {
  await page.route('**/api/search?**', (route) => route.fulfill({
    json: {
      results: [
        { path: '/x/zero', name: 'zero', ext: '', size: 0, is_dir: false, modified_at: 0, created_at: 86400 },
        { path: '/x/one', name: 'one', ext: '', size: 1, is_dir: false, modified_at: -5, created_at: 86400 },
        { path: '/x/kb', name: 'kb', ext: 'png', size: 1024, is_dir: false, modified_at: 86400, created_at: 0 },
        { path: '/x/mb', name: 'mb.MP3', ext: 'mp3', size: 1048576, is_dir: false, modified_at: 1, created_at: 1 },
        { path: '/x/neg', name: 'neg', ext: 'go', size: -5, is_dir: false, modified_at: 1, created_at: 1,
          snippet: 'line with <b>markup</b>' },
      ],
      total: 12345, limit: 200, offset: 0, took_ms: 1.25,
    },
  }));
  await search(page, 'fmt');
  await eventually(() => columnTexts(page, 'size'), ['0 B', '1.0 B', '1.0 KB', '1.0 MB', '-'], 'sizes');
  assert.deepEqual(await columnTexts(page, 'modified'), ['-', '-', '1970-01-02 00:00:00', '1970-01-01 00:00:01', '1970-01-01 00:00:01']);
  assert.deepEqual(await columnTexts(page, 'created'), ['1970-01-02 00:00:00', '1970-01-02 00:00:00', '-', '1970-01-01 00:00:01', '1970-01-01 00:00:01']);
  assert.deepEqual(await page.$$eval('#resultsTable tbody .file-icon', (n) => n.map((x) => x.textContent)), ['📄', '📄', '🖼️', '🎵', '💻']);
  assert.equal(await page.textContent('#badgeMatchCount'), '12,345 matches');
  assert.equal(await page.textContent('#statusQuerySpeed'), '1.3 ms');
  assert.equal(await page.textContent('#resultsTable tbody .file-snippet-row'), 'line with <b>markup</b>');
  await page.unroute('**/api/search?**');
  assert.deepEqual(app.consoleErrors, []);
});

test('Open File Location lists the whole folder without paging and centres the item', async () => {
  const target = path.join(app.home, 'bulk', 'f1000.dat');
  await search(page, 'f1000');
  await page.waitForSelector('tr[data-path="' + target + '"]');
  await page.click('tr[data-path="' + target + '"]', { button: 'right' });
  await page.click('.context-menu-item[data-action="open-location"]');
  await eventually(() => rowPaths(page).then((r) => r.length), BULK, 'every entry listed');
  assert.equal(await page.textContent('#badgeMatchCount'), BULK.toLocaleString('en-US') + ' items');
  await eventually(() => page.$$eval('#resultsTable tbody tr.selected', (r) => r.map((x) => x.getAttribute('data-path'))), [target], 'target selected');
  await eventually(() => page.evaluate((t) => {
    const row = document.querySelector('tr[data-path="' + t + '"]').getBoundingClientRect();
    const box = document.getElementById('tableContainer').getBoundingClientRect();
    return Math.abs((row.top + row.bottom) / 2 - (box.top + box.bottom) / 2) < row.height;
  }, target), true, 'row centred');
});
