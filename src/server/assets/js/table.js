// The results table's body: rows built from file records in the current column order, and the
// lookups the other parts use to find rows again.
import { state } from './state.js';
import { el, h } from './dom.js';
import { formatTime, getFileIcon, sizeText, typeText } from './format.js';
import { syncSelectionDOM } from './selection.js';

export function resultRows() {
  return Array.from(el.tableBody.querySelectorAll('tr[data-path]'));
}

export function rowForPath(path) {
  return resultRows().find((r) => r.dataset.path === path) || null;
}

// A row is a folder when its record said so ("is_dir"), whatever icon it shows.
export function rowIsFolder(row) {
  return !!row && row.dataset.isDir === 'true';
}

// The footer's view texts: the count of what is shown and its detail (search time or folder);
// the detail is cut to fit the bar and whole in its tooltip.
export function showViewFooter(count, detail) {
  el.badgeMatchCount.textContent = count;
  el.statusQuerySpeed.textContent = detail;
  el.statusQuerySpeed.title = detail;
}

export function placeholderRow(text) {
  const td = h('td', { className: 'loading-cell', text });
  td.colSpan = state.columnOrder.length;
  el.tableBody.replaceChildren(h('tr', {}, td));
}

// One cell per column key; every cell that can be cut carries its whole text as a tooltip.
function textCell(className, text) {
  return h('td', { className, title: text, text });
}

function cell(key, rec) {
  switch (key) {
    case 'name': {
      const td = h('td', { className: 'col-name' },
        h('div', { className: 'file-name-cell', title: rec.name },
          h('span', { className: 'file-icon', text: getFileIcon(rec.is_dir, rec.ext) }),
          h('span', { className: 'file-name-text', text: rec.name })));
      if (rec.snippet) td.append(h('div', { className: 'file-snippet-row', title: rec.snippet, text: rec.snippet }));
      return td;
    }
    case 'type': return textCell('col-type type-cell', typeText(rec));
    case 'size': return textCell('col-size size-cell text-right', sizeText(rec));
    case 'modified': return textCell('col-modified date-cell text-right', formatTime(rec.modified_at));
    case 'created': return textCell('col-created date-cell text-right', formatTime(rec.created_at));
    case 'path': return textCell('col-path path-cell', rec.path);
    default: return h('td');
  }
}

function buildRow(rec, idx) {
  const row = h('tr', { data: { path: rec.path, idx, isDir: rec.is_dir === true } });
  if (state.selectedPaths.has(rec.path)) row.className = 'selected';
  for (const key of state.columnOrder) row.append(cell(key, rec));
  return row;
}

// Without records, the table shows emptyText and the selection is emptied.
export function renderTable(records, emptyText = 'No matching files found.') {
  if (!records || records.length === 0) {
    placeholderRow(emptyText);
    state.selectedPaths.clear();
    state.selectedPath = null;
    state.lastSelectedIdx = -1;
    syncSelectionDOM();
    return;
  }
  const rows = document.createDocumentFragment();
  records.forEach((rec, idx) => rows.append(buildRow(rec, idx)));
  el.tableBody.replaceChildren(rows);
  syncSelectionDOM();
}
