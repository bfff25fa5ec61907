// Selection, context menu, keyboard shortcuts and the file operations that the page drives:
// rename in place, new folder, delete to the (temporary) Trash, copy/cut and paste, open, reveal,
// terminal and the browser clipboard.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after, startApp, listFolder, rowPaths, search, eventually, waitFor, selectedPaths, nextDialog } = require('./harness');

let app;
let page;
const P = (...parts) => path.join(app.home, ...parts);
const row = (p) => 'tr[data-path="' + p + '"]';

const focusedId = () => page.evaluate(() => document.activeElement.id);

async function browseTo(dir) {
  await listFolder(page, dir);
  await eventually(() => page.textContent('#statusQuerySpeed'), 'Browse: ' + dir, 'listing of ' + dir);
}

before(async () => {
  const entries = {
    'Work/report.txt': 'r',
    'Work/taken.txt': 't',
    'Work/my.dir': null,
    'Work/.profile': 'p',
    'Dest': null,
    'Trashy/a.txt': 'a',
    'Trashy/b.txt': 'b',
    'Trashy/c.txt': 'c',
    'Pair/x.txt': 'x',
    'Pair/y.txt': 'y',
    'Held/x.txt': 'x',
    'Held/y.txt': 'y',
    'InPlace/a.txt': 'a',
    ['Long/' + 'n'.repeat(255)]: 'n',
  };
  for (let i = 0; i < 12; i++) entries['Rows/r' + String(i).padStart(2, '0') + '.txt'] = String(i);
  app = await startApp(entries);
  page = app.page;
  await app.open(20);
});

after(async () => { await app.stop(); });

test('clicks select single rows, Shift ranges, Ctrl toggles; toolbar follows; Ctrl+A respects text fields', async () => {
  await browseTo(P('Rows'));
  const paths = await rowPaths(page);
  assert.equal(paths.length, 12);
  await page.click(row(paths[3]));
  await page.click(row(paths[7]), { modifiers: ['Shift'] });
  assert.deepEqual(await selectedPaths(page), paths.slice(3, 8));
  await page.click(row(paths[10]), { modifiers: ['Shift', 'Control'] });
  assert.deepEqual(await selectedPaths(page), paths.slice(3, 11), 'the anchor stays at row 3');
  for (const id of ['btnCopyFile', 'btnCutFile', 'btnDelete', 'btnShare']) assert.equal(await page.isDisabled('#' + id), false);
  assert.equal(await page.isDisabled('#btnRename'), true, 'rename needs exactly one');

  await page.click(row(paths[0]));
  await page.click(row(paths[2]), { modifiers: ['Control'] });
  assert.deepEqual(await selectedPaths(page), [paths[0], paths[2]]);
  // F2 with two selected does nothing.
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('F2');
  assert.equal(await page.locator('.rename-input').count(), 0);
  await page.click(row(paths[2]), { modifiers: ['Control'] });
  assert.deepEqual(await selectedPaths(page), [paths[0]]);
  assert.equal(await page.isDisabled('#btnRename'), false);

  // Ctrl+A in the search field selects its text, not the rows.
  await page.fill('#searchInput', '');
  await page.focus('#searchInput');
  await page.keyboard.press('Control+a');
  assert.deepEqual(await selectedPaths(page), [paths[0]]);
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('Control+a');
  assert.deepEqual(await selectedPaths(page), paths);
});

test('context menu: selection rules, delete label, placement inside the window, copy path and name', async () => {
  await browseTo(P('Rows'));
  const paths = await rowPaths(page);
  await page.click(row(paths[0]));
  await page.click(row(paths[1]), { modifiers: ['Control'] });
  await page.click(row(paths[2]), { modifiers: ['Control'] });
  await page.click(row(paths[1]), { button: 'right' });
  assert.equal(await page.isVisible('#contextMenu'), true);
  assert.equal(await page.textContent('#contextMenuDeleteLabel'), 'Move 3 items to Trash');
  assert.deepEqual(await selectedPaths(page), paths.slice(0, 3));
  await page.click('.context-menu-item[data-action="copy-path"]');
  assert.equal(await page.isVisible('#contextMenu'), false);
  await eventually(() => page.evaluate(() => navigator.clipboard.readText()), paths.slice(0, 3).join('\n'), 'copied paths');

  await page.click(row(paths[5]), { button: 'right' });
  assert.deepEqual(await selectedPaths(page), [paths[5]]);
  assert.equal(await page.textContent('#contextMenuDeleteLabel'), 'Move to Trash');
  await page.click('.context-menu-item[data-action="copy-name"]');
  await eventually(() => page.evaluate(() => navigator.clipboard.readText()), path.basename(paths[5]), 'copied name');

  // Near the right edge the menu opens to the left of the pointer and stays 10 px inside. The
  // table is as wide as its columns: at the window's own width it reaches past the right edge.
  const vp = { width: 1100, height: page.viewportSize().height };
  const wide = page.viewportSize();
  await page.setViewportSize(vp);
  const box = await page.locator(row(paths[4])).boundingBox();
  await page.mouse.click(vp.width - 5, box.y + box.height / 2, { button: 'right' });
  let m = await page.locator('#contextMenu').boundingBox();
  assert.ok(m.x + m.width <= vp.width - 10 + 0.5, 'inside on the right');
  assert.ok(m.x + m.width <= vp.width - 5, 'left of the pointer');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#contextMenu'), false);

  // In a short window the menu's bottom stays 10 px inside.
  await page.setViewportSize({ width: vp.width, height: 420 });
  const box2 = await page.locator(row(paths[1])).boundingBox();
  await page.mouse.click(400, box2.y + box2.height / 2, { button: 'right' });
  m = await page.locator('#contextMenu').boundingBox();
  assert.ok(m.y >= 10 && m.y + m.height <= 420 - 10 + 0.5, 'inside vertically: ' + JSON.stringify(m));
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#contextMenu'), false, 'a click outside hides it');
  await page.setViewportSize(wide);
});

test('open, reveal and terminal from the menu reach the desktop tools once per target', async () => {
  await browseTo(P('Rows'));
  const paths = await rowPaths(page);
  await page.click(row(paths[0]));
  await page.click(row(paths[1]), { modifiers: ['Control'] });
  for (const action of ['open', 'reveal', 'terminal']) {
    await page.click(row(paths[0]), { button: 'right' });
    await page.click('.context-menu-item[data-action="' + action + '"]');
  }
  await waitFor(() => {
    const calls = app.toolCalls();
    const opened = calls.filter((l) => l.startsWith('xdg-open\t'));
    const terms = calls.filter((l) => l.startsWith('x-terminal-emulator\t'));
    // open: both files; reveal falls back to opening the folder (no file manager on the bus).
    return opened.includes('xdg-open\t' + paths[0]) && opened.includes('xdg-open\t' + paths[1]) &&
      opened.includes('xdg-open\t' + P('Rows')) && terms.length === 2;
  }, 'tool calls');
});

test('rename in place: preselection, commit, refusal for a taken name, nothing sent for no change', async () => {
  await browseTo(P('Work'));
  const report = P('Work', 'report.txt');
  await page.click(row(report));
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('F2');
  await page.waitForSelector('.rename-input');
  assert.equal(await page.isDisabled('#btnRename'), true);
  assert.deepEqual(await page.$eval('.rename-input', (i) => [i.value, i.selectionStart, i.selectionEnd]), ['report.txt', 0, 6]);
  // F2 again does nothing while the rename is open (the field keeps its keys).
  await page.keyboard.press('F2');
  assert.equal(await page.locator('.rename-input').count(), 1);
  await page.fill('.rename-input', 'final.txt');
  await page.press('.rename-input', 'Enter');
  const final = P('Work', 'final.txt');
  await page.waitForSelector(row(final));
  assert.equal(fs.existsSync(final), true);
  assert.equal(fs.existsSync(report), false);
  assert.equal(await page.textContent(row(final) + ' .file-name-text'), 'final.txt');
  assert.equal(await page.textContent(row(final) + ' td.col-path'), final);
  assert.deepEqual(await selectedPaths(page), [final]);
  assert.equal(await page.isDisabled('#btnRename'), false);
  assert.deepEqual(app.toolCalls().filter((l) => l.includes('final.txt')), [], 'Enter opens nothing');
  assert.equal(await focusedId(), 'tableContainer', 'the table has the focus after Enter');

  // Folders, bundles-like names and dot files select the whole name.
  for (const [name, end] of [['my.dir', 6], ['.profile', 8]]) {
    // Listings leave out dot files; the search finds it.
    if (name === '.profile') await search(page, '.profile');
    await page.click(row(P('Work', name)));
    await page.click('#btnRename');
    await page.waitForSelector('.rename-input');
    assert.deepEqual(await page.$eval('.rename-input', (i) => [i.selectionStart, i.selectionEnd]), [0, end], name);
    await page.press('.rename-input', 'Escape');
    assert.equal(await page.locator('.rename-input').count(), 0);
    assert.equal(await focusedId(), 'tableContainer', 'the table has the focus after Escape');
  }

  // The same name, or blanks only, sends nothing.
  await browseTo(P('Work'));
  await page.click(row(final));
  const renames = [];
  const listener = (r) => { if (r.url().endsWith('/api/rename')) renames.push(r.postData()); };
  page.on('request', listener);
  await page.click(row(final), { button: 'right' });
  await page.click('.context-menu-item[data-action="rename"]');
  await page.press('.rename-input', 'Enter');
  await page.click('#btnRename');
  await page.fill('.rename-input', '   ');
  await page.press('.rename-input', 'Enter');
  assert.deepEqual(renames, []);

  // A taken name is refused with the server's text; the row keeps its name.
  await page.click('#btnRename');
  await page.fill('.rename-input', 'taken.txt');
  const msg = nextDialog(page, '');
  await page.press('.rename-input', 'Enter');
  assert.match(await msg, /^Rename failed: \S/);
  page.off('request', listener);
  assert.equal(renames.length, 1);
  assert.deepEqual(JSON.parse(renames[0]), { old_path: final, new_name: 'taken.txt' });
  assert.equal(await page.textContent(row(final) + ' .file-name-text'), 'final.txt');
  assert.equal(fs.readFileSync(P('Work', 'taken.txt'), 'utf8'), 't');

  // A re-render while the field is open (here a sort click made by script, which leaves the focus
  // in the field) removes the row: the half-typed name is not sent, and the rename is over.
  page.on('request', listener);
  await page.click('#btnRename');
  await page.fill('.rename-input', 'half');
  const relisted = page.waitForResponse((r) => r.url().includes('/api/browse?'));
  await page.evaluate(() => document.querySelector('#resultsHeaderRow th[data-sort="name"]').click());
  await relisted;
  await waitFor(async () => (await page.locator('.rename-input').count()) === 0 && page.locator(row(final)).count(), 'the re-rendered row');
  await page.evaluate(() => document.querySelector('#resultsHeaderRow th[data-sort="name"]').click());
  page.off('request', listener);
  assert.equal(renames.length, 1, 'no rename sent by the re-render');
  assert.equal(fs.existsSync(final), true);
  assert.equal(await page.isDisabled('#btnRename'), false);

  // The user leaving the field (a click on another row) still commits; then the name goes back.
  await page.click(row(final));
  await page.click('#btnRename');
  await page.fill('.rename-input', 'left.txt');
  await page.click(row(P('Work', 'taken.txt')));
  await waitFor(() => fs.existsSync(P('Work', 'left.txt')), 'the rename committed by the blur');
  await page.waitForSelector(row(P('Work', 'left.txt')));
  await page.click(row(P('Work', 'left.txt')));
  await page.click('#btnRename');
  await page.fill('.rename-input', 'final.txt');
  await page.press('.rename-input', 'Enter');
  await waitFor(() => fs.existsSync(final), 'the name restored');
});

test('new folder: prompt, created and listed in browse mode; cancel and blanks send nothing', async () => {
  await browseTo(P('Dest'));
  const sent = [];
  const listener = (r) => { if (r.url().endsWith('/api/mkdir')) sent.push(JSON.parse(r.postData())); };
  page.on('request', listener);
  let msg = nextDialog(page, null);
  await page.click('#btnNewFolder');
  assert.equal(await msg, 'New Folder Name:');
  msg = nextDialog(page, '   ');
  await page.click('#btnNewFolder');
  await msg;
  assert.deepEqual(sent, []);
  // Ctrl+Shift+N works even while typing in the search field.
  await page.focus('#inputNewExclude');
  msg = nextDialog(page, '  Fresh <Dir>  ');
  await page.keyboard.press('Control+Shift+N');
  await msg;
  await page.waitForSelector(row(P('Dest', 'Fresh <Dir>')));
  page.off('request', listener);
  assert.deepEqual(sent, [{ target_dir: P('Dest'), name: 'Fresh <Dir>' }]);
  assert.equal(fs.statSync(P('Dest', 'Fresh <Dir>')).isDirectory(), true);
  assert.equal(await page.textContent(row(P('Dest', 'Fresh <Dir>')) + ' .file-name-text'), 'Fresh <Dir>');
  assert.equal(await page.textContent('#modeBadge'), 'Browse Mode');
});

test('copy then paste twice copies again; cut then paste moves and empties the clipboard', async () => {
  await browseTo(P('Work'));
  const taken = P('Work', 'taken.txt');
  await page.click(row(taken));
  const pastes = [];
  const listener = (r) => { if (r.url().endsWith('/api/clipboard/paste')) pastes.push(JSON.parse(r.postData())); };
  page.on('request', listener);
  await page.keyboard.press('Control+c');
  await eventually(() => page.isDisabled('#btnPasteFile'), false, 'paste enabled');
  await browseTo(P('Dest'));
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('Control+v');
  await page.waitForSelector(row(P('Dest', 'taken.txt')));
  const relisted = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(P('Dest'))));
  await page.click('#btnPasteFile');
  await relisted;
  await waitFor(() => fs.readdirSync(P('Dest')).filter((n) => n.startsWith('taken')).length === 2, 'second copy');
  assert.equal(fs.existsSync(taken), true);
  assert.deepEqual(pastes.map((p) => [p.target_dir, p.paths, p.is_cut]), [[P('Dest'), [taken], false], [P('Dest'), [taken], false]]);
  assert.equal(await page.isDisabled('#btnPasteFile'), false, 'a copy stays on the clipboard');

  // Cut two files via the menu; the rows dim; paste moves them.
  await browseTo(P('Trashy'));
  const a = P('Trashy', 'a.txt'); const b = P('Trashy', 'b.txt');
  await page.click(row(a));
  await page.click(row(b), { modifiers: ['Control'] });
  await page.click(row(a), { button: 'right' });
  await page.click('.context-menu-item[data-action="cut"]');
  await eventually(() => page.$$eval('#resultsTable tbody tr.cut-item', (r) => r.map((x) => x.getAttribute('data-path'))), [a, b], 'cut rows');
  await browseTo(P('Dest'));
  await page.click('#btnPasteFile');
  await waitFor(() => fs.existsSync(P('Dest', 'a.txt')) && fs.existsSync(P('Dest', 'b.txt')), 'moved files');
  assert.equal(fs.existsSync(a), false);
  await eventually(() => page.isDisabled('#btnPasteFile'), true, 'clipboard emptied');
  assert.deepEqual(pastes[2], { target_dir: P('Dest'), paths: [a, b], is_cut: true });
  await page.waitForSelector(row(P('Dest', 'a.txt')));
  page.off('request', listener);

  // In search mode with a file selected, paste goes to that file's folder.
  await page.click(row(P('Dest', 'a.txt')));
  await page.keyboard.press('Control+c');
  await eventually(() => page.isDisabled('#btnPasteFile'), false, 'paste enabled again');
  await browseTo('/');
  await search(page, 'final.txt');
  await page.waitForSelector(row(P('Work', 'final.txt')));
  await page.click(row(P('Work', 'final.txt')));
  const req = page.waitForRequest((r) => r.url().endsWith('/api/clipboard/paste'));
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('Control+v');
  assert.equal(JSON.parse((await req).postData()).target_dir, P('Work'));
  await waitFor(() => fs.existsSync(P('Work', 'a.txt')), 'pasted into the selected file\'s folder');
});

test('a cut pasted into its own folder stays as it is, and the cut is done', async () => {
  const a = P('InPlace', 'a.txt');
  await browseTo(P('InPlace'));
  await page.click(row(a));
  await page.keyboard.press('Control+x');
  await eventually(() => page.isDisabled('#btnPasteFile'), false, 'paste enabled');
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/clipboard/paste'));
  const relisted = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(P('InPlace'))));
  await page.click('#btnPasteFile');
  assert.deepEqual(await (await reply).json(), { failed: null, is_cut: true, pasted: [a], success: true });
  await relisted;
  assert.deepEqual(fs.readdirSync(P('InPlace')), ['a.txt']);
  assert.equal(fs.readFileSync(a, 'utf8'), 'a');
  await eventually(() => rowPaths(page), [a], 'the listing');
  await eventually(() => page.isDisabled('#btnPasteFile'), true, 'clipboard emptied');
});

test('a paste that fails names each failed item with its reason; Share without a window says so', async () => {
  // Pasted into its own folder, a 255-byte name has no free name left for its copy.
  const long = P('Long', 'n'.repeat(255));
  await browseTo(P('Long'));
  await page.click(row(long));
  await page.keyboard.press('Control+c');
  await eventually(() => page.isDisabled('#btnPasteFile'), false, 'paste enabled');
  const said = nextDialog(page, null);
  await page.click('#btnPasteFile');
  assert.equal(await said, 'Failed to paste files: ' + long + ' (File name too long)');

  const shared = nextDialog(page, null);
  await page.click('#btnShare');
  assert.equal(await shared, 'Nothing could be shared: sharing needs the VudeRizide window, and this VudeRizide runs without one.');
});

test('a cut made while a paste is on its way stays on the clipboard', async () => {
  await browseTo(P('Held'));
  await page.click(row(P('Held', 'x.txt')));
  await page.keyboard.press('Control+x');
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/clipboard/paste', async (route) => { await held; await route.continue(); });
  await browseTo(P('Dest'));
  const first = page.waitForResponse((r) => r.url().endsWith('/api/clipboard/paste'));
  await page.click('#btnPasteFile');
  await browseTo(P('Held'));
  await page.click(row(P('Held', 'y.txt')));
  await page.keyboard.press('Control+x');
  const relisted = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(P('Dest'))));
  release();
  await first;
  await relisted;
  await page.unroute('**/api/clipboard/paste');
  await waitFor(() => fs.existsSync(P('Dest', 'x.txt')), 'first paste moved x.txt');
  assert.equal(await page.isDisabled('#btnPasteFile'), false, 'the newer cut is kept');
  const next = page.waitForRequest((r) => r.url().endsWith('/api/clipboard/paste'));
  // The page lists the destination again after the reply; the next test must not meet that.
  const relistedAgain = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(P('Dest'))));
  await page.click('#btnPasteFile');
  assert.deepEqual(JSON.parse((await next).postData()).paths, [P('Held', 'y.txt')]);
  await relistedAgain;
  assert.equal(fs.existsSync(P('Dest', 'y.txt')), true, 'second paste moved y.txt');
});

test('delete: confirmation names the item, confirm moves it to the Trash, cancel sends nothing', async () => {
  await browseTo(P('Trashy'));
  const c = P('Trashy', 'c.txt');
  const deletes = [];
  const listener = (r) => { if (r.url().endsWith('/api/delete')) deletes.push(JSON.parse(r.postData())); };
  page.on('request', listener);
  await page.click(row(c));
  await page.keyboard.press('Delete');
  await page.waitForSelector('#deleteModal.show');
  assert.equal(await page.textContent('#deleteModalMessage'), 'Are you sure you want to move "c.txt" to the Trash?');
  await page.click('#btnCancelDelete');
  assert.equal(await page.isVisible('#deleteModal'), false);
  assert.equal(await page.isVisible('#modalBackdrop'), false);
  assert.deepEqual(deletes, []);

  await page.click('#btnDelete');
  await page.waitForSelector('#deleteModal.show');
  await page.click('#btnConfirmDelete');
  await waitFor(() => !fs.existsSync(c), 'file gone');
  await eventually(() => page.locator(row(c)).count(), 0, 'row removed');
  assert.deepEqual(deletes, [{ paths: [c], kill_running: false }]);
  assert.equal(fs.readFileSync(path.join(app.xdgData, 'Trash', 'files', 'c.txt'), 'utf8'), 'c');
  assert.deepEqual(await selectedPaths(page), []);
  assert.equal(await page.isDisabled('#btnDelete'), true);
  assert.equal(await focusedId(), 'tableContainer', 'the table has the focus the disabled Delete button had');

  // Two items from the menu; Ctrl+Backspace in browse mode also lists the parent.
  await browseTo(P('Pair'));
  const paths = await rowPaths(page);
  await page.click(row(paths[0]));
  await page.click(row(paths[1]), { modifiers: ['Control'] });
  await page.click(row(paths[1]), { button: 'right' });
  await page.click('.context-menu-item[data-action="delete"]');
  await page.waitForSelector('#deleteModal.show');
  assert.equal(await page.textContent('#deleteModalMessage'), 'Are you sure you want to move 2 selected items to the Trash?');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#deleteModal'), false);
  await page.locator('#btnNewFolder').focus();
  await page.keyboard.press('Control+Backspace');
  await page.waitForSelector('#deleteModal.show');
  await eventually(() => page.textContent('#statusQuerySpeed'), 'Browse: ' + app.home, 'parent listed too');
  await page.click('#modalBackdrop', { position: { x: 5, y: 5 } });
  assert.equal(await page.isVisible('#deleteModal'), false);
  page.off('request', listener);
  assert.equal(deletes.length, 1);
});

test('running-application check: Kill & Delete sends every path with kill_running', async () => {
  await browseTo(P('Work'));
  await page.route('**/api/check-running', (route) => route.fulfill({
    json: { has_running: true, running: ['/opt/Safe<r>.app'] },
  }));
  const sent = [];
  await page.route('**/api/delete', async (route) => {
    sent.push(JSON.parse(route.request().postData()));
    await route.fulfill({ json: { success: true } });
  });
  await page.evaluate(() => {
    const tr = document.querySelector('#resultsTable tbody tr[data-path]');
    tr.setAttribute('data-path', '/opt/Safe<r>.app');
  });
  const second = (await rowPaths(page))[1];
  await page.click('#resultsTable tbody tr[data-path]:first-child');
  await page.click(row(second), { modifiers: ['Control'] });
  await page.click('#btnDelete');
  await page.waitForSelector('#killRunningModal.show');
  assert.equal(await page.$eval('#killRunningModalMessage', (m) => m.querySelector('b').textContent), '"Safe<r>"');
  assert.match(await page.textContent('#killRunningModalMessage'), /is currently running\.Do you want to force quit \/ kill the application and move it to Trash\?$/);
  await page.click('#btnCancelKillRunning');
  assert.deepEqual(sent, []);
  await page.click('#btnDelete');
  await page.waitForSelector('#killRunningModal.show');
  await page.click('#btnConfirmKillRunning');
  await waitFor(() => sent.length === 1, 'delete request');
  assert.deepEqual(sent[0], { paths: ['/opt/Safe<r>.app', second], kill_running: true });
  await page.unroute('**/api/check-running');
  await page.unroute('**/api/delete');
  assert.deepEqual(app.consoleErrors, []);
});
