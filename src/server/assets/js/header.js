// The header's maintenance controls (Location select, Full Refresh, Refresh Content), the status
// poll that keeps the status bar and the Location select current, and the information dialogs.
import { chooseFolder, get, onReachableChange, postJSON } from './api.js';
import { state } from './state.js';
import { $, closeAllModals, el, on, openModal } from './dom.js';
import { grouped } from './format.js';
import { refreshIfIndexFilled } from './search.js';
import { fetchResults } from './view.js';
import { ensureFolderOption } from './scope.js';
import { writeClipboardText } from './fileops.js';

// The program's home folder as a full path, once known: the scan of "~" and the listing of "~"
// answer with it. Until then (and beside it) a root of the form /home/<name> or /Users/<name>
// counts as the home folder.
let homeFolder = '';

function isHomeRoot(root) {
  if (homeFolder && root === homeFolder) return true;
  return (root.includes('/Users/') || root.startsWith('/home/')) && root.split('/').length <= 3;
}

function learnHome(path) {
  if (!path || !path.startsWith('/') || path === homeFolder) return;
  homeFolder = path;
  // An option put in for the home folder before it was known as such gives way to "~".
  for (const opt of Array.from(el.indexRootSelect.options)) if (opt.value === homeFolder) opt.remove();
  if (document.activeElement !== el.indexRootSelect && state.currentRoot) showRootInSelect(state.currentRoot);
}

async function askHomeFolder() {
  try {
    const res = await get('/api/browse?path=' + encodeURIComponent('~'));
    if (res.ok) learnHome((await res.json()).path);
  } catch (err) {
    console.warn('Could not find the home folder:', err);
  }
}

// Shows a root in the Location select: "/" and the home folder by their own options, any other
// folder by its option (inserted when missing).
function showRootInSelect(root) {
  if (!root || root === '/') el.indexRootSelect.value = '/';
  else if (root === '~' || isHomeRoot(root)) el.indexRootSelect.value = '~';
  else ensureFolderOption(el.indexRootSelect, root);
}

async function onRootChange() {
  const value = el.indexRootSelect.value;
  if (value === 'custom') {
    try {
      const selected = await chooseFolder(true);
      if (selected) {
        ensureFolderOption(el.indexRootSelect, selected);
        state.currentRoot = selected;
        setTimeout(fetchResults, 300);
      } else {
        showRootInSelect(state.currentRoot);
      }
    } catch (err) {
      console.error('Select folder error:', err);
      showRootInSelect(state.currentRoot);
    }
    return;
  }
  if (value === '/' || value === '~') {
    try {
      const res = await postJSON('/api/scan', { path: value, clear: true });
      if (value === '~' && res.ok) learnHome((await res.json()).root);
      state.currentRoot = value;
      setTimeout(fetchResults, 300);
    } catch (err) {
      console.error('Scan root error:', err);
    }
  }
}

// One status request at a time: while one is on its way (a program that does not answer keeps it
// until its time limit), the polls that fall due are skipped rather than piled up.
let pollInFlight = null;

export function pollStatus() {
  if (!pollInFlight) pollInFlight = askStatus().finally(() => { pollInFlight = null; });
  return pollInFlight;
}

async function askStatus() {
  try {
    const res = await get('/api/status');
    if (!res.ok) return;
    const s = await res.json();
    state.totalIndexed = s.indexed_count || 0;
    state.isScanning = !!s.is_scanning;
    state.currentRoot = s.root_path || '';
    state.liveEvents = s.events_handled || 0;
    if (document.activeElement !== el.indexRootSelect && state.currentRoot) showRootInSelect(state.currentRoot);
    el.statusIndexedTotal.textContent = grouped(state.totalIndexed) + ' objects indexed';
    el.eventsCounter.textContent = grouped(state.liveEvents) + ' live events';
    el.refreshIcon.classList.toggle('spinning', state.isScanning);
    el.fseventsDot.className = state.isScanning ? 'dot-indicator scanning' : 'dot-indicator active';
    el.fseventsText.textContent = state.isScanning ? 'Indexing files...' : 'FSEvents Active';
    refreshIfIndexFilled();
  } catch (err) {
    console.error('Status poll error:', err);
  }
}

// The status dot turns red while the program does not answer; the next poll reply puts it back.
function showProgramGone(up) {
  if (up) return;
  el.refreshIcon.classList.remove('spinning');
  el.fseventsDot.className = 'dot-indicator error';
  el.fseventsText.textContent = 'VudeRizide is not responding';
}

async function onFullRefresh() {
  el.refreshIcon.classList.add('spinning');
  try {
    await postJSON('/api/scan', { path: state.currentRoot, clear: true });
    setTimeout(fetchResults, 500);
  } catch (err) {
    console.error('Refresh error:', err);
  }
}

async function onRefreshContent() {
  el.refreshContentIcon.classList.add('spinning');
  try {
    await postJSON('/api/content-index/reindex');
    setTimeout(() => {
      el.refreshContentIcon.classList.remove('spinning');
      if (state.searchContent) fetchResults();
    }, 1200);
  } catch (err) {
    console.error('Refresh content error:', err);
    el.refreshContentIcon.classList.remove('spinning');
  }
}

// Link buttons open their page through the program (the system's browser); the page opens it
// itself only when the program cannot be reached.
async function onDocumentClick(e) {
  if (!e.target.closest) return;
  const link = e.target.closest('.btn-open-url');
  if (link) {
    const url = link.dataset.url;
    if (!url) return;
    try {
      await postJSON('/api/open-url', { url });
    } catch (err) {
      window.open(url, '_blank');
    }
    return;
  }
  const mail = e.target.closest('.btn-copy-email');
  if (mail) {
    writeClipboardText(mail.dataset.email || '');
    mail.textContent = '✓ Copied!';
    setTimeout(() => { mail.textContent = 'Copy Email'; }, 1500);
  }
}

export function setupHeader() {
  onReachableChange(showProgramGone);
  askHomeFolder();
  on(el.indexRootSelect, 'change', onRootChange);
  on('btnRefresh', 'click', onFullRefresh);
  on('btnRefreshContent', 'click', onRefreshContent);
  on('btnAbout', 'click', () => openModal($('aboutModal')));
  on('btnBuyCoffee', 'click', () => openModal($('coffeeModal')));
  on('btnAboutToCoffee', 'click', () => openModal($('coffeeModal')));
  for (const id of ['btnCloseDelete', 'btnCancelDelete', 'btnCloseKillRunning', 'btnCancelKillRunning',
    'btnCloseAbout', 'btnDoneAbout', 'btnCloseCoffee', 'btnDoneCoffee', 'btnCloseSettings', 'btnDoneSettings']) {
    on(id, 'click', closeAllModals);
  }
  on(el.modalBackdrop, 'click', closeAllModals);
  on(document, 'click', onDocumentClick);
}
