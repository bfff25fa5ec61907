// Row selection by click, Shift range, Ctrl toggle and select-all, and the toolbar buttons that
// follow the selection and the page's clipboard.
import { state } from './state.js';
import { el } from './dom.js';
import { resultRows } from './table.js';

// The toolbar buttons that follow the selection and the page's clipboard.
export function syncToolbar() {
  const n = state.selectedPaths.size;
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
  for (const row of resultRows()) row.classList.toggle('selected', state.selectedPaths.has(row.dataset.path));
}

export function selectedList() {
  return Array.from(state.selectedPaths);
}

// Makes one path the whole selection; idx is the range anchor.
export function selectOnly(path, idx) {
  state.selectedPaths = new Set([path]);
  state.selectedPath = path;
  state.lastSelectedIdx = idx;
}

export function onRowClick(e) {
  const row = e.target.closest('tr[data-path]');
  if (!row || !el.tableBody.contains(row)) return;
  if (e.target.classList && e.target.classList.contains('rename-input')) return;
  const path = row.dataset.path;
  const idx = parseInt(row.dataset.idx, 10);
  const rows = resultRows();
  const cmd = e.metaKey || e.ctrlKey;
  if (e.shiftKey && state.lastSelectedIdx >= 0) {
    if (!cmd) state.selectedPaths.clear();
    const lo = Math.min(state.lastSelectedIdx, idx);
    const hi = Math.max(state.lastSelectedIdx, idx);
    for (let i = lo; i <= hi && i < rows.length; i++) state.selectedPaths.add(rows[i].dataset.path);
    state.selectedPath = path;
  } else if (cmd) {
    if (state.selectedPaths.has(path)) {
      state.selectedPaths.delete(path);
      if (state.selectedPath === path) {
        const first = state.selectedPaths.values().next();
        state.selectedPath = first.done ? null : first.value;
      }
    } else {
      state.selectedPaths.add(path);
      state.selectedPath = path;
    }
    state.lastSelectedIdx = idx;
  } else {
    selectOnly(path, idx);
  }
  syncSelectionDOM();
}

export function selectAllRows() {
  const rows = resultRows();
  state.selectedPaths = new Set(rows.map((r) => r.dataset.path));
  if (rows.length > 0) {
    state.selectedPath = rows[0].dataset.path;
    state.lastSelectedIdx = 0;
  }
  syncSelectionDOM();
}
