// Accessibility of the page: axe-core finds no serious or critical violation in either theme, at
// the window's sizes and with the dialogs open; dialogs keep the keyboard inside; switches show
// where the focus is.
'use strict';

const assert = require('node:assert/strict');
const { test, before, after, startApp, eventually } = require('./harness');

let app;
let page;

before(async () => {
  app = await startApp({ 'Documents/report.txt': 'r', 'Documents/notes.md': 'n' });
  page = app.page;
  await app.open(2);
  await page.addScriptTag({ path: require.resolve('axe-core') });
});

after(async () => { await app.stop(); });

// The serious and critical violations on the page as it is, one line each.
async function violations() {
  return page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\s+/g, ' ')));
  });
}

async function openDialog(button, id) {
  await page.click(button);
  await eventually(() => page.$eval('#' + id, (d) => getComputedStyle(d).opacity === '1'), true, id + ' shown');
}

test('no serious or critical violation in either theme, at three sizes, browsing and with each dialog open', async () => {
  const vp = page.viewportSize();
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [width, height] of [[1500, 900], [1280, 800], [800, 500]]) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await violations(), [], scheme + ' ' + width + 'x' + height);
    }
    await page.setViewportSize(vp);
    // Browse mode with a row selected, then search mode again.
    await page.click('.sidebar-nav-item[data-path="~/Documents"]');
    await eventually(() => page.textContent('#modeBadge'), 'Browse Mode', 'browse mode');
    await page.click('#resultsTable tbody tr[data-path]');
    assert.deepEqual(await violations(), [], scheme + ' browsing with a row selected');
    await page.click('#modeBadge');
    await eventually(() => page.textContent('#modeBadge'), 'Search Mode', 'search mode');
    for (const [button, id] of [['#btnSettings', 'settingsModal'], ['#btnAbout', 'aboutModal'], ['#btnBuyCoffee', 'coffeeModal']]) {
      await openDialog(button, id);
      if (id === 'settingsModal' && !(await page.isChecked('#toggleContentIndexing'))) {
        await page.click('#toggleContentIndexing + .slider');
        await eventually(() => page.isVisible('#selectMaxFileSizeKB'), true, 'content options');
      }
      assert.deepEqual(await violations(), [], scheme + ' with ' + id + ' open');
      await page.keyboard.press('Escape');
    }
  }
  await page.emulateMedia({ colorScheme: 'dark' });
});

test('no serious or critical violation with the context menu open, a rename under way, Content ticked, the delete dialog open', { timeout: 90000 }, async () => {
  const row = '#resultsTable tbody tr[data-path]';
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.click(row, { button: 'right' });
    await eventually(() => page.isVisible('#contextMenu'), true, 'context menu');
    assert.deepEqual(await violations(), [], scheme + ' with the context menu open');
    await page.keyboard.press('Escape');

    await page.click(row);
    await page.keyboard.press('F2');
    await eventually(() => page.isVisible('.rename-input'), true, 'rename field');
    assert.deepEqual(await violations(), [], scheme + ' with a rename under way');
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('.rename-input').count(), 0, 'rename field gone');

    await page.check('#chkContentSearch');
    assert.deepEqual(await violations(), [], scheme + ' with Content ticked');
    await page.uncheck('#chkContentSearch');

    await page.click(row);
    await openDialog('#btnDelete', 'deleteModal');
    assert.deepEqual(await violations(), [], scheme + ' with the delete dialog open');
    await page.keyboard.press('Escape');
  }
  await page.emulateMedia({ colorScheme: 'dark' });
});

test('a dialog is a modal dialog that keeps Tab inside and gives the focus back when closed', async () => {
  await openDialog('#btnSettings', 'settingsModal');
  assert.deepEqual(await page.$eval('#settingsModal', (d) => [d.getAttribute('role'), d.getAttribute('aria-modal'),
    document.getElementById(d.getAttribute('aria-labelledby')).textContent]), ['dialog', 'true', 'Settings']);
  const inside = () => page.evaluate(() => document.getElementById('settingsModal').contains(document.activeElement));
  assert.equal(await inside(), true, 'the dialog takes the focus');
  const count = await page.$$eval('#settingsModal button, #settingsModal input, #settingsModal select', (n) => n.length);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < count + 2; i++) {
      await page.keyboard.press(key);
      assert.equal(await inside(), true, key + ' ' + (i + 1) + ' times stays inside');
    }
  }
  // A switch shows the focus ring when reached by the keyboard.
  await page.focus('#toggleLaunchLogin');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'toggleLaunchLogin');
  const ring = await page.$eval('#toggleLaunchLogin + .slider', (s) => [getComputedStyle(s).outlineStyle, parseFloat(getComputedStyle(s).outlineWidth)]);
  assert.equal(ring[0], 'solid');
  assert.ok(ring[1] >= 2);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btnSettings', 'the button that opened it');
});
