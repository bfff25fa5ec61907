// The page over the program's life: the program gone while the page is open, and the page opened
// while the first scan is still filling the index.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, startApp, rowPaths, search, eventually, waitFor } = require('./harness');

const GONE = 'VudeRizide is not responding. The results come back as soon as it answers again.';

async function statusLine(page) {
  return page.evaluate(() => [document.getElementById('fseventsDot').className, document.getElementById('fseventsText').textContent]);
}

test('the program gone: results cleared, the dot turns red, and the page recovers when it answers again', async () => {
  const app = await startApp({ 'Documents/report.txt': 'r', 'Documents/budget.txt': 'b' });
  const page = app.page;
  try {
    await app.open(2);
    await search(page, 'report');
    await eventually(async () => (await rowPaths(page)).map((p) => path.basename(p)), ['report.txt'], 'report rows');

    // No reply at all (as when the program has stopped), then replies again.
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    await page.fill('#searchInput', 'budget');
    await eventually(() => page.textContent('#resultsTable tbody'), GONE, 'table while gone');
    await eventually(() => statusLine(page), ['dot-indicator error', 'VudeRizide is not responding'], 'status while gone');
    assert.equal(await page.textContent('#badgeMatchCount'), 'No results');
    await page.unroute('**/api/**');
    await eventually(async () => (await rowPaths(page)).map((p) => path.basename(p)), ['budget.txt'], 'rows after recovery');
    await eventually(() => statusLine(page), ['dot-indicator active', 'FSEvents Active'], 'status after recovery');
    assert.equal(await page.textContent('#badgeMatchCount'), '1 match');

    // The program itself ends: the next search and the status poll find nobody.
    const ended = new Promise((r) => app.proc.once('exit', r));
    app.proc.kill('SIGKILL');
    await ended;
    await page.fill('#searchInput', 'report');
    await eventually(() => page.textContent('#resultsTable tbody'), GONE, 'table after the program ended');
    await eventually(() => statusLine(page), ['dot-indicator error', 'VudeRizide is not responding'], 'status after the program ended');
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    await app.stop();
  }
});

test('a stopped program: the page says so within its time limits, keeps one status poll, and recovers', { timeout: 90000 }, async () => {
  const app = await startApp({ 'Documents/report.txt': 'r', 'Documents/budget.txt': 'b' });
  const page = app.page;
  // Status requests on their way, and the most seen at once.
  let inFlight = 0;
  let mostInFlight = 0;
  let statusFailed = 0;
  const isStatus = (r) => r.url().endsWith('/api/status');
  page.on('request', (r) => { if (isStatus(r)) mostInFlight = Math.max(mostInFlight, ++inFlight); });
  page.on('requestfinished', (r) => { if (isStatus(r)) inFlight--; });
  page.on('requestfailed', (r) => { if (isStatus(r)) { inFlight--; statusFailed++; } });
  try {
    await app.open(2);
    await search(page, 'report');
    await eventually(async () => (await rowPaths(page)).map((p) => path.basename(p)), ['report.txt'], 'report rows');

    // Stopped, the program's port still takes connections: requests get no reply at all.
    app.proc.kill('SIGSTOP');
    await page.fill('#searchInput', 'budget');
    await eventually(() => page.textContent('#resultsTable tbody'), GONE, 'table while stopped', 15000);
    await eventually(() => statusLine(page), ['dot-indicator error', 'VudeRizide is not responding'], 'status while stopped');
    assert.equal(await page.textContent('#badgeMatchCount'), 'No results');
    assert.equal(await page.inputValue('#searchInput'), 'budget');
    // Two more polls run out of time while it stays stopped, one after the other.
    const failed = statusFailed;
    await waitFor(() => statusFailed >= failed + 2, 'two more status polls', 20000);
    assert.equal(mostInFlight, 1, 'one status request at a time');
    assert.deepEqual(await rowPaths(page), [], 'no rows while stopped');

    app.proc.kill('SIGCONT');
    await eventually(async () => (await rowPaths(page)).map((p) => path.basename(p)), ['budget.txt'], 'rows after SIGCONT', 15000);
    await eventually(() => statusLine(page), ['dot-indicator active', 'FSEvents Active'], 'status after SIGCONT');
    assert.equal(await page.textContent('#badgeMatchCount'), '1 match');
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    app.proc.kill('SIGCONT');
    await app.stop();
  }
});

// folders × files empty files below home/big: one entry per folder and one per file.
function bigTree(home, folders, files) {
  for (let d = 0; d < folders; d++) {
    const dir = path.join(home, 'big', 'd' + d);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < files; f++) fs.closeSync(fs.openSync(path.join(dir, 'f' + f + '.dat'), 'w'));
  }
}

// Writing the 200,000 files alone takes most of a minute on a loaded machine: the test has a
// longer limit than the others.
test('opened while a scan fills the index, the page searches again once the scan is done', { timeout: 300000 }, async () => {
  const FOLDERS = 400;
  const FILES = 500;
  const entries = FOLDERS * (FILES + 1) + 3;
  const app = await startApp({ 'zz-last/needle.txt': 'n' }, { prepare: (home) => bigTree(home, FOLDERS, FILES) });
  const page = app.page;
  try {
    // As at the first start, the page's first status and search come while a scan is filling the
    // index. A scan of this tree is quicker than a page load (it may even be done before a reply
    // can be read), so the page's first two requests are given the program's own replies as an
    // index a scan is filling would give them: scanning, and only part of the records found.
    const early = 1000;
    const status = JSON.stringify({ ...(await app.api('/api/status')), is_scanning: true, indexed_count: early });
    const partial = await app.api('/api/search?q=&sort=name&asc=true&exclude=tmp,log,ds_store&limit=200');
    const results = JSON.stringify({ ...partial, total: early });
    const replay = async (pattern, body) => {
      await page.route(pattern, (route) => route.fulfill({ status: 200, contentType: 'application/json', body }), { times: 1 });
    };
    await replay('**/api/status', status);
    await replay('**/api/search?*', results);
    await page.goto(app.url + '/');

    const done = await waitFor(async () => {
      const s = await app.api('/api/status');
      return !s.is_scanning && s.indexed_count >= entries && s;
    }, 'the scan', 120000);
    await eventually(() => page.textContent('#statusIndexedTotal'), done.indexed_count.toLocaleString('en-US') + ' objects indexed', 'footer count');
    const all = await app.api('/api/search?q=&exclude=tmp,log,ds_store&limit=1');
    await eventually(() => page.textContent('#badgeMatchCount'), all.total.toLocaleString('en-US') + ' matches', 'match count after the scan', 15000);
    assert.equal((await rowPaths(page)).length, 200);
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    await app.stop();
  }
});
