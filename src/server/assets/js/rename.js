// Renaming in place: the name cell turns into a field; Enter commits, Escape or a re-render
// cancels.
import { postJSON } from './api.js';
import { state } from './state.js';
import { el } from './dom.js';
import { lastSegment, oneLine } from './format.js';
import { rowForPath, rowIsFolder } from './rows.js';
import { renameSelected, syncSelectionDOM } from './selection.js';

// Sends the rename; returns the new path, or null after telling the user why it failed.
async function requestRename(path, newName) {
  let data;
  try {
    const res = await postJSON('/api/rename', { old_path: path, new_name: newName });
    if (!res.ok) {
      alert('Rename failed: ' + (await res.text()).trim());
      return null;
    }
    data = await res.json();
  } catch (err) {
    console.error('Rename request error:', err);
    alert('Rename failed: Network error');
    return null;
  }
  if (!data || data.success !== true) {
    alert('Rename failed: ' + ((data && data.message) || 'Error renaming file'));
    return null;
  }
  return data.new_path;
}

function showRenamed(row, block, span, path, newPath, newName) {
  span.textContent = oneLine(newName);
  block.title = span.textContent;
  row.dataset.path = newPath;
  const pathCell = row.querySelector('td.col-path');
  if (pathCell) {
    pathCell.textContent = oneLine(newPath);
    pathCell.title = pathCell.textContent;
  }
  renameSelected(path, newPath);
  syncSelectionDOM();
}

// Opens the rename field on the row of path (the menu's own row when given and still shown).
export function startInPlaceRename(path, menuRow) {
  if (!path || state.isRenaming) return;
  const row = menuRow && el.table.contains(menuRow) ? menuRow : rowForPath(path);
  if (!row) return;
  const block = row.querySelector('.file-name-cell');
  const span = row.querySelector('.file-name-text');
  if (!block || !span) return;
  // The name as it is on disk: the shown one has its control characters made visible.
  const oldName = lastSegment(row.dataset.path) || span.textContent;
  state.isRenaming = true;
  syncSelectionDOM();
  span.style.display = 'none';
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'rename-input';
  input.setAttribute('aria-label', 'New name for ' + oldName);
  input.value = oldName;
  // A text field drops line feeds from what it is given: a name holding one starts the field
  // with a shorter text, which is not a new name either.
  const fieldStart = input.value;
  input.spellcheck = false;
  input.setAttribute('autocomplete', 'off');
  block.appendChild(input);
  input.focus();
  // The name is preselected without its extension (folders and bundles: all of it).
  const dot = oldName.lastIndexOf('.');
  if (dot > 0 && !rowIsFolder(row) && !oldName.endsWith('.app')) input.setSelectionRange(0, dot);
  else input.select();

  let finished = false;
  const end = () => {
    finished = true;
    state.isRenaming = false;
  };
  // byKey: Enter or Escape, with the focus still in the field, which then goes to the table.
  const finish = async (commit, byKey = false) => {
    if (finished) return;
    end();
    const newName = input.value.trim();
    if (byKey) el.tableContainer.focus({ preventScroll: true });
    input.remove();
    span.style.display = '';
    syncSelectionDOM();
    if (!commit || newName === '' || newName === oldName || newName === fieldStart.trim()) return;
    const newPath = await requestRename(path, newName);
    if (newPath !== null) showRenamed(row, block, span, path, newPath, newName);
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') { e.preventDefault(); finish(true, true); }
    else if (e.key === 'Escape') { e.preventDefault(); finish(false, true); }
  });
  // A blur that comes from a re-render removing the row is not the user leaving the field:
  // committing then would rename the item to whatever was typed so far, so it cancels. The
  // browser sends that blur while the row is still attached, hence the check a microtask later.
  input.addEventListener('blur', () => queueMicrotask(() => finish(input.isConnected && el.table.contains(row))));
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('dblclick', (e) => e.stopPropagation());
  // A re-render that removes the row ends the rename so the page does not stay in renaming state.
  const watcher = new MutationObserver(() => {
    if (input.isConnected) return;
    watcher.disconnect();
    if (!finished) {
      end();
      syncSelectionDOM();
    }
  });
  watcher.observe(el.table, { childList: true, subtree: true });
}
