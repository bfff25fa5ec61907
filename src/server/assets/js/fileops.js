// File operations that need no dialog of the page's own: the text clipboard, the page's file
// clipboard with paste, and new folders.
import { postJSON } from './api.js';
import { APPS_FOLDER, state } from './state.js';
import { lastSegment } from './format.js';
import { resultRows, rowForPath, rowIsFolder } from './rows.js';
import { primaryPath, selectedList, selectionSize, syncSelectionDOM } from './selection.js';
import { browseDirectory } from './browse.js';
import { fetchResults } from './view.js';


function fallbackCopy(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  document.body.appendChild(ta);
  ta.select();
  try { document.execCommand('copy'); } catch (err) { /* copying stays silent either way */ }
  ta.remove();
}

export function writeClipboardText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(() => fallbackCopy(text));
    else fallbackCopy(text);
  } catch (err) {
    fallbackCopy(text);
  }
}

export const copyPathsText = (paths) => writeClipboardText(paths.join('\n'));
export const copyNamesText = (paths) => writeClipboardText(paths.map(lastSegment).join('\n'));

// Puts paths on the desktop's clipboard and on the page's own; a cut dims its rows.
export async function setFileClipboard(paths, isCut, failText) {
  try {
    await postJSON('/api/clipboard/file', { paths, is_cut: isCut });
  } catch (err) {
    console.error(failText, err);
    return;
  }
  state.clipboardPaths = paths.slice();
  state.clipboardIsCut = isCut;
  syncSelectionDOM();
  const cut = new Set(isCut ? paths : []);
  for (const row of resultRows()) row.classList.toggle('cut-item', cut.has(row.dataset.path));
}

export function copySelection(isCut) {
  if (selectionSize() === 0) return;
  setFileClipboard(selectedList(), isCut, isCut ? 'Failed to cut:' : 'Failed to copy:');
}

// Where paste and new folder put things: the browsed folder; in search mode the selected folder,
// the selected file's folder, or the scope's folder.
function destinationFolder() {
  if (state.mode !== 'search') return state.browsePath;
  const selected = primaryPath();
  if (selected) {
    if (rowIsFolder(rowForPath(selected))) return selected;
    const i = selected.lastIndexOf('/');
    return i > 0 ? selected.slice(0, i) : '/';
  }
  if (state.folderFilter && state.folderFilter !== APPS_FOLDER) return state.folderFilter;
  return state.browsePath;
}

// Each failed path of a paste reply, with its reason in brackets when the reply gives one.
function failedItems(data) {
  const failed = Array.isArray(data.failed) ? data.failed : [];
  const errors = Array.isArray(data.errors) ? data.errors : [];
  return failed.map((path, i) => {
    const reason = errors[i] && errors[i].path === path ? errors[i].error : '';
    return reason ? path + ' (' + reason + ')' : path;
  });
}

export async function pasteClipboardFiles() {
  const dest = destinationFolder();
  const pasted = state.clipboardPaths;
  const wasCut = state.clipboardIsCut;
  try {
    const res = await postJSON('/api/clipboard/paste', { target_dir: dest, paths: pasted, is_cut: wasCut });
    if (!res.ok) {
      alert('Failed to paste files: ' + (await res.text()).trim());
      return;
    }
    const data = await res.json();
    if (data.success !== true) {
      alert('Failed to paste files: ' + failedItems(data).join(', '));
      return;
    }
    // Only the cut that was pasted is emptied: a copy or cut made while the paste was on its way
    // stays on the clipboard.
    if (wasCut && state.clipboardPaths === pasted) {
      state.clipboardPaths = [];
      state.clipboardIsCut = false;
    }
    syncSelectionDOM();
    if (state.mode === 'browse') browseDirectory(dest, true);
    else fetchResults();
  } catch (err) {
    console.error('Paste error:', err);
  }
}

export async function createNewFolder() {
  const dest = destinationFolder();
  const answer = prompt('New Folder Name:', 'untitled folder');
  if (answer === null || answer.trim() === '') return;
  try {
    const res = await postJSON('/api/mkdir', { target_dir: dest, name: answer.trim() });
    const ok = res.ok && (await res.json()).success === true;
    if (!ok) {
      alert('Failed to create folder.');
      return;
    }
    if (state.mode === 'browse') await browseDirectory(dest, true);
    else fetchResults();
  } catch (err) {
    console.error('Mkdir error:', err);
  }
}
