// Row selection by click, Shift range, Ctrl toggle and select-all, and the toolbar buttons that
// follow the selection and the page's clipboard. This module alone changes the selection: the
// set of selected paths, the primary path (the one clicked last, always one of the set or none)
// and the anchor of Shift ranges. Others read it through the functions below.
import { state } from './state.js';
import { el } from './dom.js';
import { resultRows } from './rows.js';

let selected = new Set();
let primary = null;
let anchor = null;

// Replaces the selection; the primary path stays when still selected, else becomes the given
// one (or the first of the set).
function setSelection(paths, nextPrimary) {
  selected = new Set(paths);
  if (nextPrimary !== undefined && selected.has(nextPrimary)) primary = nextPrimary;
  else if (!selected.has(primary)) primary = selected.size > 0 ? selected.values().next().value : null;
}

export const isSelected = (path) => selected.has(path);
export const selectionSize = () => selected.size;
export const selectedList = () => Array.from(selected);
export const primaryPath = () => primary;

// The toolbar buttons that follow the selection and the page's clipboard.
export function syncToolbar() {
  const n = selected.size;
  el.btnRename.disabled = !(n === 1 && !state.isRenaming);
  el.btnCopyFile.disabled = n === 0;
  el.btnCutFile.disabled = n === 0;
  el.btnDelete.disabled = n === 0;
  el.btnShare.disabled = n === 0;
  el.btnPasteFile.disabled = state.clipboardPaths.length === 0;
  el.btnNewFolder.disabled = false;
}

export function syncSelectionDOM() {
  syncToolbar();
  for (const row of resultRows()) row.classList.toggle('selected', selected.has(row.dataset.path));
}

// Makes one path the whole selection and the anchor of Shift ranges.
export function selectOnly(path) {
  setSelection([path], path);
  anchor = path;
}

// Makes one path the whole selection without moving the range anchor (a listing's target).
export function selectTarget(path) {
  setSelection([path], path);
}

// An empty view: nothing selected and no anchor.
export function clearSelection() {
  setSelection([]);
  anchor = null;
}

// Paths that are gone (moved to the Trash) leave the selection.
export function deselect(paths) {
  const gone = new Set(paths);
  setSelection(selectedList().filter((p) => !gone.has(p)));
}

// A renamed item stays selected, and the range anchor, under its new path.
export function renameSelected(path, newPath) {
  if (anchor === path) anchor = newPath;
  if (!selected.has(path)) return;
  setSelection(selectedList().map((p) => (p === path ? newPath : p)), primary === path ? newPath : primary);
}

export function onRowClick(e) {
  const row = e.target.closest('tr[data-path]');
  if (!row || !el.table.contains(row)) return;
  if (e.target.classList && e.target.classList.contains('rename-input')) return;
  const path = row.dataset.path;
  const cmd = e.metaKey || e.ctrlKey;
  // A Shift range runs over the rows as shown, from the anchor's row to the clicked one; an
  // anchor that is no longer shown starts afresh from the clicked row.
  const rows = e.shiftKey && anchor !== null ? resultRows() : [];
  const from = rows.findIndex((r) => r.dataset.path === anchor);
  if (from >= 0) {
    const to = rows.indexOf(row);
    const next = cmd ? selectedList() : [];
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.push(rows[i].dataset.path);
    setSelection(next, path);
  } else if (cmd) {
    if (selected.has(path)) setSelection(selectedList().filter((p) => p !== path));
    else setSelection([...selectedList(), path], path);
    anchor = path;
  } else {
    selectOnly(path);
  }
  syncSelectionDOM();
}

export function selectAllRows() {
  const rows = resultRows();
  if (rows.length > 0) {
    setSelection(rows.map((r) => r.dataset.path), rows[0].dataset.path);
    anchor = rows[0].dataset.path;
  } else {
    setSelection([]);
  }
  syncSelectionDOM();
}
