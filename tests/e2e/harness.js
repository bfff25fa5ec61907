// Shared harness of the browser tests: starts the real program headless over a temporary folder
// tree with its own HOME and XDG folders, stand-in desktop tools first on PATH (so nothing opens
// on the machine), and a fresh headless Chromium driven by playwright-core.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const nodeTest = require('node:test');

// Every test and hook of the browser tests has a time limit, so that a hang fails with the name
// of the test that hung instead of using up the whole run. The slowest test takes about 11 s on
// an idle machine; the limit leaves room for a machine loaded several times over.
// VZ_E2E_TIMEOUT_MS changes it (a run under heavy load, or one that waits on a debugger).
const TIME_LIMIT_MS = Number(process.env.VZ_E2E_TIMEOUT_MS) || 90000;

function bounded(register) {
  return (...args) => {
    const fn = args.pop();
    const name = typeof args[0] === 'string' ? [args.shift()] : [];
    return register(...name, { timeout: TIME_LIMIT_MS, ...(args[0] || {}) }, fn);
  };
}
const test = bounded(nodeTest.test);
// Hooks take their options after the function.
const hook = (register) => (fn, options = {}) => register(fn, { timeout: TIME_LIMIT_MS, ...options });
const before = hook(nodeTest.before);
const after = hook(nodeTest.after);
const beforeEach = hook(nodeTest.beforeEach);
const afterEach = hook(nodeTest.afterEach);

const REPO = path.resolve(__dirname, '..', '..');
const BINARY = process.env.VUDERIZIDE_BIN || path.join(REPO, 'build', 'vuderizide');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const STUB_TOOLS = ['xdg-open', 'xdg-email', 'systemctl', 'x-terminal-emulator', 'gnome-terminal', 'konsole', 'xfce4-terminal', 'xterm'];

// Writes files and folders below root: a value of null makes a folder, a string a file.
function makeTree(root, entries) {
  for (const [rel, content] of Object.entries(entries)) {
    const p = path.join(root, rel);
    if (content === null) {
      fs.mkdirSync(p, { recursive: true });
    } else {
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, content);
    }
  }
}

// A fresh private folder whose name has digits only after a fixed prefix, so that search terms
// of the tests never match the random part of the temporary paths (the search also matches paths).
function makeBase() {
  for (let n = 0; ; n++) {
    const dir = path.join(os.tmpdir(), 'vz-e2e-' + process.pid + '-' + Date.now() + '-' + n);
    try {
      fs.mkdirSync(dir, { mode: 0o700 });
      return dir;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
  }
}

// Polls fn until it returns a truthy value or the time runs out.
async function waitFor(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ' (last: ' + String(last) + ')');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Starts the program over a fresh tree. The home folder is the indexed root, so the page's
// "~" scopes and favourites lie inside the index.
// prepare(home), when given, fills the home folder further before the program starts; root, when
// given, is indexed in place of the home folder.
async function startApp(entries, { settings, prepare, root } = {}) {
  const base = makeBase();
  const home = path.join(base, 'home');
  const xdg = path.join(base, 'xdg');
  const bin = path.join(base, 'bin');
  const toolLog = path.join(base, 'tools.log');
  fs.mkdirSync(home, { recursive: true });
  for (const d of ['config', 'cache', 'data', 'state', 'runtime']) fs.mkdirSync(path.join(xdg, d), { recursive: true, mode: 0o700 });
  fs.mkdirSync(bin);
  for (const tool of STUB_TOOLS) {
    const script = '#!/bin/sh\nprintf "%s' + '\\t' + '%s\\n" "' + tool + '" "$*" >> "' + toolLog + '"\nexit 0\n';
    fs.writeFileSync(path.join(bin, tool), script, { mode: 0o755 });
  }
  makeTree(home, entries || {});
  if (prepare) prepare(home);
  if (settings) {
    fs.mkdirSync(path.join(xdg, 'config', 'vuderizide'), { recursive: true });
    fs.writeFileSync(path.join(xdg, 'config', 'vuderizide', 'settings.json'), JSON.stringify(settings));
  }
  const env = {
    PATH: bin + ':' + process.env.PATH,
    HOME: home,
    TMPDIR: base,
    XDG_CONFIG_HOME: path.join(xdg, 'config'),
    XDG_CACHE_HOME: path.join(xdg, 'cache'),
    XDG_DATA_HOME: path.join(xdg, 'data'),
    XDG_STATE_HOME: path.join(xdg, 'state'),
    XDG_RUNTIME_DIR: path.join(xdg, 'runtime'),
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(base, 'no-bus'),
    LANG: 'C.UTF-8',
  };
  const proc = spawn(BINARY, ['-nogui', '-path', root || home], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  // The browser starts while the program starts, so that a page can be opened as early as the
  // program answers.
  const profile = path.join(base, 'chromium-profile');
  const launched = chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1500, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const urlPrinted = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('program did not print its URL:\n' + output)), 15000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = output.match(/Web Engine URL: (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (c) => { output += c.toString(); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('program ended with ' + code + ':\n' + output)); });
  });

  let url;
  let context;
  try {
    [url, context] = await Promise.all([urlPrinted, launched]);
  } catch (err) {
    proc.kill('SIGKILL');
    const browser = await launched.catch(() => null);
    if (browser) await browser.close().catch(() => {});
    throw err;
  }
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const page = context.pages()[0] || await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  if (process.env.VZ_E2E_DEBUG) {
    page.on('console', (m) => process.stderr.write('[page] ' + m.text() + '\n'));
    page.on('request', (r) => { if (r.url().includes('/api/') && !r.url().endsWith('/api/status')) process.stderr.write('[req] ' + r.method() + ' ' + decodeURIComponent(r.url()) + '\n'); });
  }

  const app = {
    base, home, url, page, context, proc, toolLog, consoleErrors,
    xdgData: path.join(xdg, 'data'),
    settingsFile: path.join(xdg, 'config', 'vuderizide', 'settings.json'),
    // Calls the API directly (same origin headers as the page would not be needed: a plain client).
    async api(route, body) {
      const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
      const res = await fetch(url + route, init);
      return res.json();
    },
    toolCalls() {
      try { return fs.readFileSync(toolLog, 'utf8').split('\n').filter(Boolean); } catch { return []; }
    },
    // Loads the page and waits until the index holds at least minCount entries and the first
    // search has rendered.
    async open(minCount = 1) {
      await waitFor(async () => (await app.api('/api/status')).indexed_count >= minCount && !(await app.api('/api/status')).is_scanning, 'the index');
      await page.goto(url + '/');
      await waitFor(() => page.locator('#resultsTable tbody tr[data-path]').count(), 'first rows');
    },
    async stop() {
      await context.close().catch(() => {});
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await Promise.race([ended, new Promise((r) => setTimeout(r, 3000))]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
  return app;
}

// Texts of one column of the rendered rows, in display order.
async function columnTexts(page, key) {
  return page.$$eval('#resultsTable tbody tr[data-path] td.col-' + key, (cells) => cells.map((c) => c.textContent.trim()));
}

async function rowPaths(page) {
  return page.$$eval('#resultsTable tbody tr[data-path]', (rows) => rows.map((r) => r.getAttribute('data-path')));
}

async function selectedPaths(page) {
  return page.$$eval('#resultsTable tbody tr.selected', (rows) => rows.map((r) => r.getAttribute('data-path')));
}

// Types a query and waits for the search reply that carries it to be rendered.
async function search(page, text) {
  const reply = page.waitForResponse((r) => r.url().includes('/api/search?') &&
    new URL(r.url()).searchParams.get('q') === text);
  await page.fill('#searchInput', text);
  await reply;
}

// Polls fn until its value deep-equals expected; fails with the last value seen.
async function eventually(fn, expected, what = 'value', timeoutMs = 10000) {
  const want = JSON.stringify(expected);
  let last;
  try {
    await waitFor(async () => { last = await fn(); return JSON.stringify(last) === want; }, what, timeoutMs);
  } catch (err) {
    throw new Error(what + ': expected ' + want + ', got ' + JSON.stringify(last));
  }
}

// Answers the next script dialog (prompt, alert, confirm) and returns its type and message:
// answer null dismisses it, a string accepts it with that text. Call before the action that
// opens the dialog: the dialog is answered as it opens, since the action that raised it (a click,
// a key press) does not return while it is open. Never wait for a dialog after the action.
function nextDialogSeen(page, answer = null) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const seen = { type: d.type(), message: d.message() };
      if (answer === null) await d.dismiss(); else await d.accept(answer);
      resolve(seen);
    });
  });
}

// The same, returning the message alone.
async function nextDialog(page, answer = null) {
  return (await nextDialogSeen(page, answer)).message;
}

// A sign that the page has handled what came before: the page makes one more request and reads
// its reply. The page's requests sent before it (those of timers that were due earlier included)
// have been seen by the test by then, and replies it had received have been handled, since the
// page handles its events in the order they come. Tests that check that something did NOT happen
// (a stale reply dropped, no second request) check after this instead of after a fixed wait.
async function pageSettled(page) {
  await page.evaluate(async () => {
    await (await fetch('/api/status')).text();
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  });
}

// Lists a folder the way a crumb click does (the first crumb is pointed at the folder).
async function listFolder(page, dir) {
  // Pointing the first crumb at the folder and clicking it in one step: a listing that is still
  // arriving may rebuild the trail between two separate steps.
  // A query left in the field would turn the later refreshes of the listing into searches.
  if (await page.inputValue('#searchInput')) {
    const refreshed = page.waitForResponse((r) => /\/api\/(search|browse)\?/.test(r.url()));
    await page.click('#btnClearSearch');
    await refreshed;
  }
  const listing = page.waitForResponse((r) => r.url().endsWith('/api/browse?path=' + encodeURIComponent(dir)));
  await page.evaluate((d) => {
    const crumb = document.querySelector('#breadcrumbTrail .breadcrumb-item');
    crumb.setAttribute('data-path', d);
    crumb.click();
  }, dir);
  await listing;
  await page.waitForFunction(() => !document.querySelector('#resultsTable tbody').textContent.includes('Loading folder contents...'));
}

module.exports = {
  test, before, after, beforeEach, afterEach,
  startApp, listFolder, waitFor, makeTree, columnTexts, rowPaths, selectedPaths, search, eventually, nextDialog, nextDialogSeen, pageSettled, REPO,
};
