// Keyboard shortcuts as the page advertises them: every key named by a context-menu hint or a
// button tooltip is pressed as written there and must do what the item does. The hints name
// Linux keys (Ctrl, Alt), never Mac glyphs.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { test, before, after, startApp, listFolder, rowPaths, selectedPaths, eventually, waitFor, nextDialog } = require('./harness');

let app;
let page;
const P = (...parts) => path.join(app.home, ...parts);
const row = (p) => 'tr[data-path="' + p + '"]';
const MAC_GLYPHS = /[⌘⌥⇧⌫↵⌃]/;

before(async () => {
  app = await startApp({ 'Keys/one.txt': '1', 'Keys/two.txt': '2', 'Keys/Sub/inner.txt': 'i' });
  page = app.page;
  await app.open(4);
});

after(async () => { await app.stop(); });

// A hint as shown ("Ctrl+Alt+C", "Delete", "Alt+←") in the form the keyboard driver presses.
function keysOf(hint) {
  const names = { Ctrl: 'Control', '←': 'ArrowLeft', '→': 'ArrowRight', '↑': 'ArrowUp', '↓': 'ArrowDown', Esc: 'Escape' };
  return hint.split('+').map((k) => names[k] || k).join('+');
}

// Lists Keys with one.txt selected and nothing focused, as after a click on the row.
async function selectOne() {
  await listFolder(page, P('Keys'));
  await eventually(() => rowPaths(page).then((r) => r.includes(P('Keys', 'one.txt'))), true, 'rows of Keys');
  await page.click(row(P('Keys', 'one.txt')));
  assert.deepEqual(await selectedPaths(page), [P('Keys', 'one.txt')]);
}

const toolCalled = (line) => waitFor(() => app.toolCalls().includes(line), line);

// What each menu item's key must do, checked from outside the page.
const EFFECTS = {
  'open': () => toolCalled('xdg-open\t' + P('Keys', 'one.txt')),
  'open-location': null, // checked by its listing request below
  'reveal': () => toolCalled('xdg-open\t' + P('Keys')),
  'terminal': () => waitFor(() => app.toolCalls().some((l) => l.startsWith('x-terminal-emulator\t')), 'terminal'),
  'copy-path': () => eventually(() => page.evaluate(() => navigator.clipboard.readText()), P('Keys', 'one.txt'), 'clipboard'),
  'copy-file': () => eventually(() => page.isDisabled('#btnPasteFile'), false, 'paste enabled'),
  'cut': () => eventually(() => page.getAttribute(row(P('Keys', 'one.txt')), 'class'), 'selected cut-item', 'cut row'),
  'paste': null, // checked by its request below
  'new-folder': null, // answered by a prompt below
  'rename': async () => {
    await waitFor(() => page.locator('.rename-input').count(), 'rename field');
    await page.keyboard.press('Escape');
  },
  'delete': async () => {
    await eventually(() => page.isVisible('#deleteModal'), true, 'delete confirmation');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#deleteModal'), false);
  },
};

test('every key a context-menu hint shows does what its item does', async () => {
  const hints = await page.$$eval('#contextMenu .context-menu-item', (items) =>
    items.map((i) => [i.dataset.action, i.querySelector('.cm-hint').textContent]).filter(([, h]) => h !== ''));
  assert.deepEqual(hints.map(([a]) => a).sort(), Object.keys(EFFECTS).sort(), 'every item with a hint is checked');
  for (const [action, hint] of hints) {
    assert.doesNotMatch(hint, MAC_GLYPHS, action);
    assert.match(hint, /^((Ctrl|Alt|Shift)\+)*(F\d+|[A-Z]|Enter|Delete|Backspace)$/, action);
    await selectOne();
    let check = EFFECTS[action];
    if (action === 'paste' || action === 'open-location') {
      const route = action === 'paste' ? '/api/clipboard/paste' : '/api/browse?path=' + encodeURIComponent(P('Keys'));
      const req = page.waitForRequest((r) => r.url().endsWith(route));
      check = () => req;
    } else if (action === 'new-folder') {
      const prompted = nextDialog(page);
      check = async () => assert.equal(await prompted, 'New Folder Name:');
    }
    await page.keyboard.press(keysOf(hint));
    await check();
  }
  assert.deepEqual(app.consoleErrors, []);
});

test('tooltips name Linux keys; the keys of the navigation buttons work as named', async () => {
  const titles = await page.$$eval('[title]', (n) => n.map((x) => x.title));
  for (const t of titles) assert.doesNotMatch(t, MAC_GLYPHS, t);
  assert.equal(await page.getAttribute('#btnCopyFile', 'title'), 'Copy Selected (Ctrl+C)');
  assert.equal(await page.getAttribute('#btnNewFolder', 'title'), 'Create New Folder in Current Directory (Ctrl+Shift+N)');

  const keysFor = async (id) => (await page.getAttribute(id, 'title')).match(/\(([^)]*)\)$/)[1].split(' / ').map(keysOf);
  const press = async (keys, want) => {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press(keys);
    await eventually(() => page.textContent('#statusQuerySpeed'), 'Browse: ' + want, keys);
  };
  const back = await keysFor('#btnNavHistoryBack');
  const forward = await keysFor('#btnNavHistoryForward');
  assert.ok(back.length >= 2 && forward.length >= 2, back.concat(forward).join(' '));
  for (let i = 0; i < Math.max(back.length, forward.length); i++) {
    await listFolder(page, P('Keys', 'Sub'));
    await listFolder(page, P('Keys'));
    await press(back[i % back.length], P('Keys', 'Sub'));
    await press(forward[i % forward.length], P('Keys'));
  }
  for (const keys of await keysFor('#btnNavBack')) {
    await listFolder(page, P('Keys'));
    await press(keys, app.home);
  }
});

test('Enter opens the selection only when no control would take it', async () => {
  await selectOne();
  const before = app.toolCalls().length;
  // On a focused button Enter is the button's own: the disks are asked for again, nothing opens.
  await page.locator('#btnRefreshDisks').focus();
  const disks = page.waitForRequest((r) => r.url().endsWith('/api/disks'));
  await page.keyboard.press('Enter');
  await disks;
  await page.click(row(P('Keys', 'two.txt')));
  await page.keyboard.press('Enter');
  await toolCalled('xdg-open\t' + P('Keys', 'two.txt'));
  const opened = app.toolCalls().slice(before).filter((l) => l.startsWith('xdg-open\t'));
  assert.deepEqual(opened, ['xdg-open\t' + P('Keys', 'two.txt')]);
});
