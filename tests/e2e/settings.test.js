// Settings dialog saving through the API, debug logging, maintenance buttons, the information
// dialogs, the script hooks of the native shell, content search, and a screenshot of the page.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after, afterEach, startApp, search, eventually, waitFor, nextDialog, nextDialogSeen, REPO } = require('./harness');

let app;
let page;
const posts = [];

function postsTo(route) {
  return posts.filter((p) => p.url.endsWith(route)).map((p) => p.body);
}

before(async () => {
  const entries = {
    'Docs/needle.txt': 'a haystack line with the <needle> inside',
    'Docs/other.md': 'nothing here',
    'Projects/vuderizide/README.md': '# readme',
    'Projects/vuderizide/main.cpp': 'int main() {}',
    'Projects/vuderizide/notes.pdf': 'x'.repeat(204800),
    'Pictures/holiday.jpg': 'x'.repeat(2 * 1048576),
    'Music/song.mp3': 'x'.repeat(5000),
    'Downloads/archive.zip': 'x'.repeat(70000),
    'Downloads/budget.xlsx': 'x'.repeat(9000),
  };
  app = await startApp(entries, {
    settings: { content_indexed_dirs: [], content_max_file_size_kb: 2048, debug_logging: false },
  });
  app.settingsDocs = path.join(app.home, 'Docs');
  fs.writeFileSync(app.settingsFile, JSON.stringify({
    content_indexed_dirs: [app.settingsDocs, '/tmp/<odd> "dir"'], content_max_file_size_kb: 2048, debug_logging: false,
  }));
  page = app.page;
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ url: r.url(), body: r.postData() === null ? null : JSON.parse(r.postData()) });
  });
  await app.open(8);
});

after(async () => { await app.stop(); });

// A failed step must not leave a dialog over the page for the next test.
afterEach(async () => { await page.keyboard.press('Escape'); });

test('settings load into the dialog; debug state comes from the file', async () => {
  await eventually(() => page.textContent('#btnToggleDebug'), '🐛 Debug: OFF', 'debug button');
  assert.equal(await page.$eval('#btnToggleDebug', (b) => b.style.opacity), '0.7');
  assert.equal(await page.getAttribute('#btnToggleDebug', 'title'), 'Verbose Console Debug Logging is OFF (Click to turn ON)');
  await page.click('#btnSettings');
  assert.equal(await page.isVisible('#settingsModal'), true);
  assert.equal(await page.isChecked('#toggleOptionSpace'), false);
  assert.equal(await page.isChecked('#toggleLaunchLogin'), false);
  assert.equal(await page.isChecked('#toggleContentIndexing'), false);
  assert.equal(await page.isChecked('#chkDebugLogging'), false);
  assert.equal(await page.isVisible('#contentIndexingOptions'), false);
  assert.deepEqual(await page.$$eval('.content-dir-path', (n) => n.map((x) => x.textContent)),
    ['📁 ' + app.settingsDocs, '📁 /tmp/<odd> "dir"']);
  assert.equal(await page.inputValue('#selectMaxFileSizeKB'), '2048');
  await eventually(() => page.textContent('#contentIndexStatusText'), 'Content indexing is currently turned off.', 'status line');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#settingsModal'), false);
});

test('content settings: switch on re-indexes, size and removal save all three keys', async () => {
  posts.length = 0;
  await page.click('#btnContentSettingsQuick');
  assert.equal(await page.isVisible('#settingsModal'), true);
  assert.equal(await page.isChecked('#chkContentSearch'), false, 'the Content switch is left alone');
  assert.equal(await page.isChecked('#toggleContentIndexing'), true);
  assert.equal(await page.isVisible('#contentIndexingOptions'), true);
  await waitFor(() => postsTo('/api/content-index/reindex').length === 1, 're-index after switching on');
  assert.deepEqual(postsTo('/api/settings'), [{
    content_indexing_enabled: true, content_indexed_dirs: [app.settingsDocs, '/tmp/<odd> "dir"'], content_max_file_size_kb: 2048,
  }]);
  assert.deepEqual(postsTo('/api/content-index/reindex'), [null], 're-index has no body');
  await eventually(() => page.textContent('#contentIndexStatusText').then((t) => /^(✓ Indexed: \d+ files, [\d,]+ unique terms|⚡ Indexing in progress\.\.\. \(\d+ files\))$/.test(t)), true, 'status line');

  await page.selectOption('#selectMaxFileSizeKB', '5120');
  await page.click('.btn-remove-content-dir[data-idx="1"]');
  await waitFor(() => postsTo('/api/settings').length === 3, 'two more saves');
  assert.deepEqual(postsTo('/api/settings').slice(1), [
    { content_indexing_enabled: true, content_indexed_dirs: [app.settingsDocs, '/tmp/<odd> "dir"'], content_max_file_size_kb: 5120 },
    { content_indexing_enabled: true, content_indexed_dirs: [app.settingsDocs], content_max_file_size_kb: 5120 },
  ]);
  assert.equal(postsTo('/api/content-index/reindex').length, 1, 'removal does not re-index');
  await waitFor(() => {
    const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
    return saved.content_max_file_size_kb === 5120 && saved.content_indexed_dirs.length === 1 && saved.content_indexing_enabled === true;
  }, 'settings file written');

  // The picker is not available headless: Add Folder changes nothing.
  const picked = page.waitForResponse((r) => r.url().endsWith('/api/select-folder'));
  await page.click('#btnAddContentFolder');
  await picked;
  assert.equal(await page.locator('.content-dir-item').count(), 1);

  await page.click('#btnReindexContent');
  assert.equal(await page.textContent('#contentIndexStatusText'), '⚡ Starting re-indexing...');
  await eventually(() => page.textContent('#contentIndexStatusText').then((t) => t.startsWith('✓ Indexed: ')), true, 'status after re-index', 15000);

  // Hot key and launch at login send their own key.
  posts.length = 0;
  await page.click('label[title="Toggle Option+Space global shortcut"]');
  await page.click('label[title="Toggle Launch at Login"]');
  await waitFor(() => postsTo('/api/settings').length === 2, 'two switch posts');
  assert.deepEqual(postsTo('/api/settings'), [{ hotkey_option_space: true }, { launch_at_login: true }]);
  await waitFor(() => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8')).launch_at_login === true, 'launch at login saved');
  await page.click('#btnDoneSettings');
  assert.equal(await page.isVisible('#settingsModal'), false);
  assert.equal(await page.isVisible('#modalBackdrop'), false);
});

test('a settings save the server could not write is shown to the user', async () => {
  const reason = 'Failed to save settings: write settings.json: No space left on device';
  await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 500, contentType: 'text/plain', body: reason + '\n' })
    : route.continue()));
  try {
    await page.click('#btnSettings');
    const shown = nextDialogSeen(page);
    await page.click('label[title="Toggle Option+Space global shortcut"]');
    assert.deepEqual(await shown, { type: 'alert', message: reason });
  } finally {
    await page.unroute('**/api/settings');
  }
});

test('without a window the folder choices say what they need; the status line follows indexing', async () => {
  const NO_WINDOW = 'No folder picker could be shown: choosing a folder needs the VudeRizide window, and this VudeRizide runs without one.';
  // The alert is answered as it opens: the action that raised it may wait for it.
  const said = async (act) => {
    const dialog = nextDialog(page);
    await act();
    return dialog;
  };
  assert.equal(await said(() => page.selectOption('#searchScopeSelect', 'custom')), NO_WINDOW, 'Choose Folder...');
  assert.equal(await said(() => page.selectOption('#indexRootSelect', 'custom')), NO_WINDOW, 'Choose Other Folder...');
  // The reply, not its speed, says that no picker exists: a slow program is told apart from a
  // person who cancelled a picker.
  await page.route('**/api/select-folder', async (route) => {
    const reply = await route.fetch();
    await new Promise((resolve) => setTimeout(resolve, 500));
    await route.fulfill({ response: reply });
  }, { times: 1 });
  assert.equal(await said(() => page.selectOption('#searchScopeSelect', 'custom')), NO_WINDOW, 'a slow reply');
  await page.focus('#searchInput');

  // The dialog opens while indexing runs: the line is read again until indexing has ended.
  await page.route('**/api/content-index/status', (route) => route.fulfill({ json: { enabled: true, indexing: true, docs: 0, terms: 0 } }), { times: 1 });
  await page.click('#btnSettings');
  await eventually(() => page.textContent('#contentIndexStatusText'), '⚡ Indexing in progress... (0 files)', 'indexing shown');
  await eventually(() => page.textContent('#contentIndexStatusText').then((t) => /^✓ Indexed: \d+ files/.test(t)), true, 'indexing ended');
  assert.equal(await said(() => page.click('#btnAddContentFolder')), NO_WINDOW, 'Add Folder');
});

test('content search shows the excerpt as text', async () => {
  await page.check('#chkContentSearch');
  const req = page.waitForRequest((r) => r.url().includes('/api/search?') && r.url().includes('content=true'));
  await search(page, 'needle');
  await req;
  await eventually(() => page.textContent('#resultsTable tbody .file-snippet-row').catch(() => null).then((t) => t !== null && t.includes('<needle>')), true, 'excerpt');
  assert.equal(await page.$$eval('#resultsTable tbody needle', (n) => n.length), 0);
  await page.uncheck('#chkContentSearch');
});

test('debug button and checkbox stay in step and post each change', async () => {
  posts.length = 0;
  await page.click('#btnToggleDebug');
  await page.click('#btnToggleDebug');
  await waitFor(() => postsTo('/api/debug-log').length === 2, 'two debug posts');
  assert.deepEqual(postsTo('/api/debug-log'), [{ enabled: true }, { enabled: false }]);
  assert.equal(await page.textContent('#btnToggleDebug'), '🐛 Debug: OFF');
  await page.click('#btnSettings');
  await page.click('label[title="Toggle Verbose Console Debug Logs"]');
  assert.equal(await page.textContent('#btnToggleDebug'), '🐛 Debug: ON');
  assert.equal(await page.getAttribute('#btnToggleDebug', 'title'), 'Verbose Console Debug Logging is ON (Click to turn OFF)');
  await waitFor(() => postsTo('/api/debug-log').length === 3, 'checkbox post');
  assert.deepEqual(postsTo('/api/debug-log')[2], { enabled: true });
  await page.click('#modalBackdrop', { position: { x: 5, y: 5 } });
  assert.equal(await page.isVisible('#settingsModal'), false);
});

test('Full Refresh, Refresh Content and the Location select post their requests', async () => {
  posts.length = 0;
  const refetch = page.waitForRequest((r) => r.url().includes('/api/search?'));
  await page.click('#btnRefresh');
  assert.match(await page.getAttribute('#refreshIcon', 'class'), /spinning/);
  await refetch;
  assert.deepEqual(postsTo('/api/scan'), [{ path: app.home, clear: true }]);
  await eventually(() => page.getAttribute('#refreshIcon', 'class').then((c) => !c.includes('spinning')), true, 'spin ends with the scan', 15000);

  await page.click('#btnRefreshContent');
  assert.match(await page.getAttribute('#refreshContentIcon', 'class'), /spinning/);
  await waitFor(() => postsTo('/api/content-index/reindex').length === 1, 'content re-index');
  await eventually(() => page.getAttribute('#refreshContentIcon', 'class').then((c) => !c.includes('spinning')), true, 'content spin ends');

  await page.selectOption('#indexRootSelect', '~');
  await waitFor(() => postsTo('/api/scan').length === 2, 'scan of the home folder');
  assert.deepEqual(postsTo('/api/scan')[1], { path: '~', clear: true });
  await waitFor(async () => !(await app.api('/api/status')).is_scanning && (await app.api('/api/status')).indexed_count > 5, 'rescan');
  // Headless there is no folder picker: the custom choice falls back to the current root.
  const picked = page.waitForResponse((r) => r.url().includes('/api/select-folder?set_root=true'));
  await page.selectOption('#indexRootSelect', 'custom');
  await picked;
  await eventually(() => page.inputValue('#indexRootSelect').then((v) => v !== 'custom'), true, 'root select restored');

  // With the home folder as the root, a cancelled choice puts the select back on the home option.
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), root_path: '/home/someone' } });
  });
  await page.focus('#searchInput');
  // Two routed polls: the first one has surely been taken up when the second one answers.
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/api/status'));
  await eventually(() => page.inputValue('#indexRootSelect'), '~', 'home root shown');
  const cancelled = page.waitForResponse((r) => r.url().includes('/api/select-folder?set_root=true'));
  // The select keeps the focus after a choice, as it does for a user, so the poll leaves it alone.
  await page.focus('#indexRootSelect');
  await page.selectOption('#indexRootSelect', 'custom');
  await cancelled;
  await eventually(() => page.inputValue('#indexRootSelect'), '~', 'select back on the home root');
  await page.unroute('**/api/status');
  await page.focus('#searchInput');
});

test('About and support dialogs, link buttons, hooks of the native shell', async () => {
  await page.click('#btnAbout');
  assert.equal(await page.isVisible('#aboutModal'), true);
  assert.match(await page.textContent('#aboutModal'), /Version 2\.0\.0 \(Linux x86_64\)/);
  // openSettingsModal while About is open replaces it.
  await page.evaluate(() => window.openSettingsModal());
  assert.equal(await page.isVisible('#aboutModal'), false);
  assert.equal(await page.isVisible('#settingsModal'), true);
  await page.click('#btnCloseSettings');

  await page.click('#btnBuyCoffee');
  const url = await page.getAttribute('#coffeeModal .btn-open-url', 'data-url');
  await page.click('#coffeeModal .btn-open-url');
  await waitFor(() => app.toolCalls().includes('xdg-open\t' + url), 'link opened through the server');
  await page.click('#coffeeModal .btn-copy-email');
  assert.equal(await page.textContent('#coffeeModal .btn-copy-email'), '✓ Copied!');
  await eventually(() => page.textContent('#coffeeModal .btn-copy-email'), 'Copy Email', 'label restored');
  await page.click('#btnDoneCoffee');
  await page.click('#btnAbout');
  await page.click('#btnAboutToCoffee');
  assert.equal(await page.isVisible('#coffeeModal'), true);
  assert.equal(await page.isVisible('#aboutModal'), false);
  await page.click('#btnCloseCoffee');

  await page.fill('#searchInput', 'abc');
  await page.locator('#btnAbout').focus();
  await page.evaluate(() => window.focusSearch());
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['searchInput', 0, 3]);
  await page.locator('#btnAbout').focus();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
  assert.deepEqual(app.consoleErrors, []);
});

test('screenshot of the page with search results', async () => {
  await page.click('#btnClearSearch');
  await search(page, 'o');
  await waitFor(() => page.locator('#resultsTable tbody tr[data-path]').count().then((n) => n >= 5), 'rows for the screenshot');
  await page.click('#resultsTable tbody tr[data-path]:nth-child(2)');
  // Dark values are the default; a light preference replaces every token.
  const token = () => page.evaluate(() => ['--bg-primary', '--accent-color', '--text-primary'].map((t) => getComputedStyle(document.documentElement).getPropertyValue(t).trim()));
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(await token(), ['#ffffff', '#0071e3', '#1d1d1f']);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await token(), ['#1e1e24', '#007aff', '#f0f0f5']);
  fs.mkdirSync(path.join(REPO, 'build'), { recursive: true });
  await page.screenshot({ path: path.join(REPO, 'build', 'page-screenshot.png') });
});
