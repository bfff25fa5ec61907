// Measures keystroke to painted rows in the page over a tree indexed in place:
//   node tests/e2e/measure-keystroke.js TREE [RUNS]
// Each run presses one key in the search field (a digit after "f", then Backspace, which is not
// counted) and takes, from the key's event time: the debounce (until the search request starts),
// the request (until its last byte), the rendering (until the rows are in the table) and the paint
// (until the first task after the next frame). Prints median and 90th percentile of each, with
// the server's own took_ms.
'use strict';

const { startApp, waitFor } = require('./harness');

const tree = process.argv[2];
const RUNS = Number(process.argv[3] || 20);

function stats(values) {
  const v = values.slice().sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.ceil(q * v.length) - 1)];
  return at(0.5).toFixed(1) + ' / ' + at(0.9).toFixed(1);
}

(async () => {
  const app = await startApp({}, { root: tree });
  try {
    const status = await waitFor(async () => {
      const s = await app.api('/api/status');
      return !s.is_scanning && s.indexed_count > 0 && s;
    }, 'the index', 600000);
    await app.page.goto(app.url + '/');
    await waitFor(() => app.page.locator('#resultsTable tbody tr[data-path]').count(), 'first rows');
    const page = app.page;
    await page.evaluate(() => {
      const table = document.getElementById('resultsTable');
      window.runs = [];
      let pending = null;
      window.addEventListener('keydown', (e) => { pending = { key: e.timeStamp }; }, true);
      new MutationObserver(() => {
        if (!pending || pending.rows) return;
        const p = pending;
        p.rows = performance.now();
        requestAnimationFrame(() => setTimeout(() => {
          p.painted = performance.now();
          const r = performance.getEntriesByType('resource').filter((x) => x.name.includes('/api/search?')).pop();
          p.reqStart = r.startTime;
          p.respEnd = r.responseEnd;
          p.took = parseFloat(document.getElementById('statusQuerySpeed').textContent);
          window.runs.push(p);
          pending = null;
        }, 0));
      }).observe(table, { childList: true, subtree: true });
    });
    await page.click('#searchInput');
    await page.keyboard.type('f');
    await waitFor(() => page.evaluate(() => window.runs.length === 1), 'the first search', 30000);
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      await page.evaluate(() => { window.runs = []; });
      await page.keyboard.press(String((i * 3 + 1) % 10));
      await waitFor(() => page.evaluate(() => window.runs.length === 1), 'the run', 30000);
      runs.push(await page.evaluate(() => window.runs[0]));
      await page.evaluate(() => { window.runs = []; });
      await page.keyboard.press('Backspace');
      await waitFor(() => page.evaluate(() => window.runs.length === 1), 'the run back', 30000);
    }
    console.log(status.indexed_count.toLocaleString('en-US') + ' entries, ' + RUNS + ' keystrokes, median / p90 in ms');
    console.log('  keystroke to painted rows ' + stats(runs.map((r) => r.painted - r.key)));
    console.log('  debounce                  ' + stats(runs.map((r) => r.reqStart - r.key)));
    console.log('  request                   ' + stats(runs.map((r) => r.respEnd - r.reqStart)));
    console.log('    server took_ms          ' + stats(runs.map((r) => r.took)));
    console.log('  rendering                 ' + stats(runs.map((r) => r.rows - r.respEnd)));
    console.log('  to the painted frame      ' + stats(runs.map((r) => r.painted - r.rows)));
  } finally {
    await app.stop();
  }
})().catch((err) => { console.error(err); process.exit(1); });
