// Moving to the Trash: the confirmation, the running-application warning for bundles, and the
// rows taken away before the server answers.
import { postJSON } from './api.js';
import { runtime } from './state.js';
import { closeAllModals, el, focusTableIfLost, h, on, showDialog } from './dom.js';
import { lastSegment } from './format.js';
import { rowForPath } from './rows.js';
import { deselect, syncSelectionDOM } from './selection.js';
import { fetchResults } from './view.js';

// Asks the server which of the bundles among paths are running; an empty list when none or
// when the question fails.
async function runningBundles(paths) {
  const apps = paths.filter((p) => p.toLowerCase().endsWith('.app'));
  if (apps.length === 0) return [];
  try {
    const res = await postJSON('/api/check-running', { paths: apps });
    const data = await res.json();
    if (data && data.has_running === true && Array.isArray(data.running)) return data.running;
  } catch (err) {
    console.warn('Check running error:', err);
  }
  return [];
}

export async function deleteSelectedFiles(paths) {
  if (!paths || paths.length === 0) return;
  runtime.pendingDeletePaths = paths.slice();
  const running = await runningBundles(paths);
  if (running.length > 0) {
    const names = running.map((p) => lastSegment(p).replace(/\.app$/, '')).join(', ');
    el.killRunningModalMessage.replaceChildren(h('b', { text: '"' + names + '"' }), ' is currently running.',
      h('br'), h('br'), 'Do you want to force quit / kill the application and move it to Trash?');
    showDialog(el.killRunningModal);
    return;
  }
  el.deleteModalMessage.textContent = paths.length === 1
    ? 'Are you sure you want to move "' + lastSegment(paths[0]) + '" to the Trash?'
    : 'Are you sure you want to move ' + paths.length + ' selected items to the Trash?';
  showDialog(el.deleteModal);
}

async function executeDeleteFiles(paths, killRunning) {
  deselect(paths);
  for (const p of paths) {
    const row = rowForPath(p);
    if (row) row.remove();
  }
  syncSelectionDOM();
  try {
    const res = await postJSON('/api/delete', { paths, kill_running: killRunning });
    await res.json();
    setTimeout(fetchResults, 200);
  } catch (err) {
    console.error('Delete request failed:', err);
    fetchResults();
  }
}

function confirmWith(killRunning) {
  closeAllModals();
  const paths = runtime.pendingDeletePaths;
  runtime.pendingDeletePaths = [];
  if (paths.length > 0) executeDeleteFiles(paths, killRunning);
  focusTableIfLost();
}

export function setupTrash() {
  on('btnConfirmDelete', 'click', () => confirmWith(false));
  on('btnConfirmKillRunning', 'click', () => confirmWith(true));
}
