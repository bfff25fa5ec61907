// Folder browsing: listings, crumbs, history, parent, mode badge, double-click, Open File
// Location, favourites, volumes and the sidebar controls.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after, startApp, listFolder, rowPaths, search, eventually, waitFor, selectedPaths, pageSettled } = require('./harness');

let app;
let page;
const P = (...parts) => path.join(app.home, ...parts);

async function listed(folder, names) {
  await eventually(async () => (await rowPaths(page)).map((p) => path.basename(p)), names, 'listing of ' + folder);
}

// Lists a folder the way a crumb click does.
const browseTo = (dir) => listFolder(page, dir);

before(async () => {
  app = await startApp({
    'Documents/alpha.txt': 'a',
    'Documents/beta.txt': 'b',
    'Documents/Sub/inner.md': 'i',
    'Documents/.hidden': 'h',
    'Projects/one/file1.txt': '1',
    'Projects/two/file2.txt': '2',
    'Projects/three': null,
    'Single/only.txt': 'o',
    'Empty': null,
    'Tool.app/Contents/Info.plist': 'p',
    'Sorted/a.zip': 'a'.repeat(30),
    'Sorted/b.dat': 'b'.repeat(10),
    'Sorted/c.md': 'c'.repeat(20),
    'Sorted/Inner': null,
  });
  page = app.page;
  await app.open(10);
});

after(async () => { await app.stop(); });

test('a favourite lists its folder: badge, crumbs, count, highlight, placeholder, parent', async () => {
  await page.click('.sidebar-nav-item[data-path="~/Documents"]');
  await listed('Documents', ['Sub', 'alpha.txt', 'beta.txt']);
  assert.equal(await page.textContent('#modeBadge'), 'Browse Mode');
  assert.match(await page.getAttribute('#modeBadge', 'class'), /browse/);
  assert.equal(await page.getAttribute('#modeBadge', 'title'), 'In Browse Mode (like a file manager). Click to switch to Instant Search Mode');
  assert.equal(await page.textContent('#badgeMatchCount'), '3 items');
  assert.equal(await page.textContent('#statusQuerySpeed'), 'Browse: ' + P('Documents'));
  assert.deepEqual(await page.$$eval('.sidebar-nav-item.active .nav-label', (n) => n.map((x) => x.textContent)), ['Home', 'Documents']);
  assert.equal(await page.getAttribute('#searchInput', 'placeholder'), 'Search in "Documents" (or click Entire Disk)...');
  assert.equal(await page.isDisabled('#btnNavBack'), false);

  await page.click('#btnNavBack');
  await waitFor(async () => (await rowPaths(page)).includes(P('Documents')), 'home listing');
  const crumbs = await page.$$eval('#breadcrumbTrail .breadcrumb-item', (n) => n.map((x) => [x.textContent, x.classList.contains('active')]));
  const parts = app.home.split('/').filter(Boolean);
  assert.deepEqual(crumbs, [['💾 /', false], ...parts.map((p, i) => [p, i === parts.length - 1])]);
  assert.equal(await page.$$eval('#breadcrumbTrail .breadcrumb-separator', (n) => n.length), parts.length);

  // A crumb lists its folder; "/" shows the single active crumb and no parent.
  await page.click('#breadcrumbTrail .breadcrumb-item:first-child');
  await eventually(() => page.$$eval('#breadcrumbTrail .breadcrumb-item', (n) => n.map((x) => [x.textContent, x.className])),
    [['💾 /', 'breadcrumb-item active']], 'root crumb');
  await waitFor(async () => (await rowPaths(page)).includes('/tmp'), 'root listing');
  assert.equal(await page.isDisabled('#btnNavBack'), true);

  // A top-level folder named "~" is a folder like any other, not the home folder.
  await browseTo('/~/data');
  assert.deepEqual(await page.$$eval('#breadcrumbTrail .breadcrumb-item', (n) => n.map((x) => [x.textContent, x.getAttribute('data-path')])),
    [['💾 /', '/'], ['~', '/~'], ['data', '/~/data']]);
});

test('history: A, B, C, back twice, then D leaves A, D with forward disabled; same folder twice adds one entry', async () => {
  const A = P('Projects'); const B = P('Projects', 'one'); const C = P('Projects', 'two'); const D = P('Projects', 'three');
  for (const [dir, names] of [[A, ['one', 'three', 'two']], [B, ['file1.txt']], [C, ['file2.txt']]]) {
    await browseTo(dir);
    await listed(dir, names);
  }
  await page.click('#btnNavHistoryBack');
  await listed(B, ['file1.txt']);
  assert.equal(await page.isDisabled('#btnNavHistoryForward'), false);
  await page.keyboard.press('Alt+ArrowLeft');
  await listed(A, ['one', 'three', 'two']);
  await page.keyboard.press('Control+]');
  await listed(B, ['file1.txt']);
  await page.keyboard.press('Control+[');
  await listed(A, ['one', 'three', 'two']);
  // Double-click the folder "three" (D): recorded, which drops B and C.
  await page.dblclick('tr[data-path="' + D + '"]');
  await eventually(() => page.textContent('#resultsTable tbody'), 'No matching files found.', 'empty folder');
  assert.equal(await page.textContent('#badgeMatchCount'), '0 items');
  assert.equal(await page.isDisabled('#btnNavHistoryForward'), true);
  // The mode badge in browse mode switches to search; clicking it again lists the same folder:
  // no new history entry.
  await page.click('#modeBadge');
  await eventually(() => page.textContent('#modeBadge'), 'Search Mode', 'search mode');
  await page.click('#modeBadge');
  await eventually(() => page.textContent('#modeBadge'), 'Browse Mode', 'browse again');
  await page.click('#btnNavHistoryBack');
  await listed(A, ['one', 'three', 'two']);
  assert.equal(await page.isDisabled('#btnNavHistoryForward'), false);
  // Backspace outside a text field goes to the parent.
  await page.click('#modeBadge'); // search mode
  await page.click('#modeBadge'); // browse A again
  await listed(A, ['one', 'three', 'two']);
  await page.locator('#btnNavBack').focus();
  await page.keyboard.press('Backspace');
  await waitFor(async () => (await rowPaths(page)).includes(A), 'parent of Projects');

  // A refresh of the listed folder (a sort header) records it: the forward entries go.
  await browseTo(B);
  await page.click('#btnNavHistoryBack');
  await waitFor(async () => !(await page.isDisabled('#btnNavHistoryForward')), 'forward enabled');
  const relisted = page.waitForResponse((r) => r.url().includes('/api/browse?'));
  await page.click('th[data-sort="size"]');
  await relisted;
  assert.equal(await page.isDisabled('#btnNavHistoryForward'), true);
});

test('one entry shows "1 item"; a folder that cannot be listed shows "Unable to access"', async () => {
  await browseTo(P('Single'));
  await listed('Single', ['only.txt']);
  assert.equal(await page.textContent('#badgeMatchCount'), '1 item');
  await page.click('.sidebar-nav-item[data-path="~/Movies"]');
  await eventually(() => page.textContent('#resultsTable tbody'), 'Unable to access ~/Movies', 'refused listing');
});

test('Parent from a folder that could not be listed goes one level up from it; the footer counts nothing', async () => {
  const cases = [
    // [folder shown before, its count, the folder that cannot be listed, how it is opened, its parent,
    //  what Parent lists]
    [P('Documents'), '3 items', P('Documents', 'Private'), (d) => browseTo(d), P('Documents'), ['Sub', 'alpha.txt', 'beta.txt']],
    [P('Projects', 'one'), '1 item', '~/Movies', (d) => page.click('.sidebar-nav-item[data-path="' + d + '"]'), '~',
      ['Documents', 'Empty', 'Projects', 'Single', 'Sorted', 'Tool.app']],
  ];
  for (const [shown, count, refused, open, parent, names] of cases) {
    await browseTo(shown);
    await eventually(() => page.textContent('#badgeMatchCount'), count, 'count of ' + shown);
    await open(refused);
    await eventually(() => page.textContent('#resultsTable tbody'), 'Unable to access ' + refused, 'refused listing');
    assert.equal(await page.textContent('#badgeMatchCount'), '0 items');
    const listing = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(parent)));
    await page.click('#btnNavBack');
    await listing;
    await listed(parent, names);
  }
});

test('a listing follows the sort column in both directions, folders first', async () => {
  for (const [name, t] of [['a.zip', 1000], ['b.dat', 3000], ['c.md', 2000]]) fs.utimesSync(P('Sorted', name), t, t);
  await browseTo(P('Sorted'));
  // An earlier test sorts by size: back to name ascending (at most two clicks).
  for (let i = 0; i < 2 && (await page.textContent('#sort_name')) !== '▲'; i++) await page.click('th[data-sort="name"]');
  await listed('Sorted', ['Inner', 'a.zip', 'b.dat', 'c.md']);
  const clicks = [
    ['size', '▼', ['Inner', 'a.zip', 'c.md', 'b.dat']],
    ['size', '▲', ['Inner', 'b.dat', 'c.md', 'a.zip']],
    ['modified', '▼', ['Inner', 'b.dat', 'c.md', 'a.zip']],
    ['modified', '▲', ['Inner', 'a.zip', 'c.md', 'b.dat']],
    ['type', '▲', ['Inner', 'b.dat', 'c.md', 'a.zip']],
    ['name', '▲', ['Inner', 'a.zip', 'b.dat', 'c.md']],
    ['name', '▼', ['Inner', 'c.md', 'b.dat', 'a.zip']],
    ['name', '▲', ['Inner', 'a.zip', 'b.dat', 'c.md']],
  ];
  for (const [key, arrow, names] of clicks) {
    await page.click('th[data-sort="' + key + '"]');
    assert.equal(await page.textContent('#sort_' + key), arrow);
    await listed('Sorted by ' + key + ' ' + arrow, names);
    assert.equal(await page.textContent('#modeBadge'), 'Browse Mode');
  }
});

test('typing in browse mode searches inside the browsed folder; Entire Disk widens it', async () => {
  await page.click('.sidebar-nav-item[data-path="~/Documents"]');
  await listed('Documents', ['Sub', 'alpha.txt', 'beta.txt']);
  const req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.fill('#searchInput', 'txt');
  const p = new URL((await req).url()).searchParams;
  assert.equal(p.get('folder'), '~/Documents');
  assert.equal(await page.textContent('#modeBadge'), 'Search Mode');
  await eventually(async () => (await rowPaths(page)).sort(), [P('Documents', 'alpha.txt'), P('Documents', 'beta.txt')], 'scoped search');
  const req2 = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnScopeEntireDisk');
  assert.equal(new URL((await req2).url()).searchParams.get('folder'), '');
  await eventually(async () => (await rowPaths(page)).length, 5, 'all txt files');
  await page.click('#btnScopeEntireDisk');
});

test('double-click: a folder is listed, a file and an application bundle are opened', async () => {
  await browseTo('/');
  await waitFor(async () => (await rowPaths(page)).includes('/tmp'), 'root listing');
  await search(page, 'alpha');
  await page.waitForSelector('tr[data-path="' + P('Documents', 'alpha.txt') + '"]');
  await page.dblclick('tr[data-path="' + P('Documents', 'alpha.txt') + '"]');
  await waitFor(() => app.toolCalls().some((l) => l === 'xdg-open\t' + P('Documents', 'alpha.txt')), 'xdg-open of the file');

  await search(page, 'Tool.app');
  await page.waitForSelector('tr[data-path="' + P('Tool.app') + '"]');
  await page.dblclick('tr[data-path="' + P('Tool.app') + '"]');
  await waitFor(() => app.toolCalls().some((l) => l === 'xdg-open\t' + P('Tool.app')), 'xdg-open of the bundle');
  assert.equal(await page.textContent('#modeBadge'), 'Search Mode');

  await search(page, 'Sub');
  await page.waitForSelector('tr[data-path="' + P('Documents', 'Sub') + '"]');
  await page.dblclick('tr[data-path="' + P('Documents', 'Sub') + '"]');
  await listed('Sub', ['inner.md']);
  assert.equal(await page.textContent('#modeBadge'), 'Browse Mode');
});

test('Open File Location lists the folder with the item selected (menu and Ctrl+L)', async () => {
  // Browsing "/" ends the folder scope that the last listing left.
  await browseTo('/');
  await waitFor(async () => (await rowPaths(page)).includes('/tmp'), 'root listing');
  await search(page, 'beta');
  const beta = P('Documents', 'beta.txt');
  await page.waitForSelector('tr[data-path="' + beta + '"]');
  await page.click('tr[data-path="' + beta + '"]', { button: 'right' });
  await page.click('.context-menu-item[data-action="open-location"]');
  await listed('Documents', ['Sub', 'alpha.txt', 'beta.txt']);
  assert.deepEqual(await selectedPaths(page), [beta]);
  assert.equal(await page.isVisible('#contextMenu'), false);

  await search(page, 'inner');
  const inner = P('Documents', 'Sub', 'inner.md');
  await page.waitForSelector('tr[data-path="' + inner + '"]');
  await page.click('tr[data-path="' + inner + '"]');
  await page.keyboard.press('Control+l');
  await listed('Sub', ['inner.md']);
  assert.deepEqual(await selectedPaths(page), [inner]);
});

test('sidebar: volumes listed with usage bars, toggle, and resizer clamped to 160..400 px', async () => {
  await page.route('**/api/disks', (route) => route.fulfill({ json: { disks: [
    { name: 'Root <1>', mount_point: '/', icon: '💾', free_bytes: 1073741824, total_bytes: 4294967296, used_percent: 75 },
    { name: 'Warm', mount_point: '/media/warm', icon: '', free_bytes: 0, total_bytes: 1024, used_percent: 80 },
    { name: 'Hot', mount_point: '/media/hot', icon: '🔌', free_bytes: 5, total_bytes: 100, used_percent: 95 },
  ] } }));
  await page.click('#btnRefreshDisks');
  await eventually(() => page.$$eval('.sidebar-disk-item .disk-name', (n) => n.map((x) => x.textContent)), ['Root <1>', 'Warm', 'Hot'], 'volumes');
  assert.deepEqual(await page.$$eval('.disk-progress-fill', (n) => n.map((x) => [x.className, x.style.width])),
    [['disk-progress-fill', '75%'], ['disk-progress-fill warn', '80%'], ['disk-progress-fill high', '95%']]);
  assert.equal(await page.getAttribute('.sidebar-disk-item', 'title'), 'Root <1> (/) - 1.0 GB free of 4.0 GB');
  assert.equal(await page.textContent('.sidebar-disk-item .disk-capacity'), '1.0 GB free');
  assert.equal(await page.textContent('.sidebar-disk-item:nth-child(2) .disk-icon'), '💾');
  await page.route('**/api/disks', (route) => route.fulfill({ json: { disks: [] } }));
  await page.click('#btnRefreshDisks');
  await eventually(() => page.textContent('#sidebarDiskList'), 'No disks detected', 'no volumes');
  await page.unroute('**/api/disks');
  await page.click('#btnRefreshDisks');
  await eventually(() => page.locator('.sidebar-disk-item').count().then((n) => n > 0), true, 'real volumes');
  // A click on a volume lists its mount point.
  const mount = await page.getAttribute('.sidebar-disk-item', 'data-path');
  await page.click('.sidebar-disk-item');
  await eventually(() => page.textContent('#statusQuerySpeed'), 'Browse: ' + mount, 'volume listing');
  assert.match(await page.getAttribute('.sidebar-disk-item', 'class'), /active/);

  for (const [x, want] of [[100, '160px'], [600, '400px'], [250, '250px']]) {
    const box = await page.locator('#sidebarResizer').boundingBox();
    await page.mouse.move(box.x + 2, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(x, box.y + 50, { steps: 3 });
    await page.mouse.up();
    assert.equal(await page.$eval('#appSidebar', (s) => s.style.width), want);
  }
  await page.click('#btnToggleSidebar');
  assert.equal(await page.isVisible('#appSidebar'), false);
  await page.click('#btnToggleSidebar');
  assert.equal(await page.isVisible('#appSidebar'), true);
  assert.deepEqual(app.consoleErrors, []);
});

test('a scope choice replaces the browsed folder; a slow listing never replaces a newer view', async () => {
  await browseTo(P('Projects'));
  let req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.selectOption('#searchScopeSelect', '~/Documents');
  assert.equal(new URL((await req).url()).searchParams.get('folder'), '~/Documents');
  req = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.selectOption('#searchScopeSelect', '');
  assert.equal(new URL((await req).url()).searchParams.get('folder'), '');

  await page.route('**/api/browse?**', async (route) => {
    const res = await route.fetch();
    await new Promise((r) => setTimeout(r, 500));
    await route.fulfill({ response: res }).catch(() => {});
  });
  const slow = page.waitForResponse((r) => r.url().includes('/api/browse?'));
  await page.click('.sidebar-nav-item[data-path="~/Documents"]');
  await search(page, 'alpha');
  await eventually(() => rowPaths(page), [P('Documents', 'alpha.txt')], 'search rows');
  await slow;
  await pageSettled(page);
  assert.deepEqual(await rowPaths(page), [P('Documents', 'alpha.txt')], 'the late listing is dropped');
  assert.equal(await page.textContent('#badgeMatchCount'), '1 match');
  await page.unroute('**/api/browse?**');
});
