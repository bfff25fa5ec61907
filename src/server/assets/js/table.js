// The results table's body: rows built from file records in the current column order, and the
// lookups the other parts use to find rows again.
import { state } from './state.js';
import { el, h } from './dom.js';
import { formatTime, getFileIcon, oneLine, sizeText, typeText } from './format.js';
import { clearSelection, isSelected, syncSelectionDOM, syncToolbar } from './selection.js';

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

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const SPECIAL = /[&<>"']/;
const SHOWN_SPECIAL = /[&<>"'\u0000-\u001f\u007f]/;

// A text as markup that shows it literally, in element content and in quoted attributes. Most
// names hold nothing to escape and are taken as they are.
export function escapeHtml(value) {
  const text = String(value === undefined || value === null ? '' : value);
  return SPECIAL.test(text) ? text.replace(/[&<>"']/g, (c) => ESCAPES[c]) : text;
}

// A text as markup shown on one line in a cell (oneLine), escaped.
function shownHtml(value) {
  const text = String(value === undefined || value === null ? '' : value);
  return SHOWN_SPECIAL.test(text) ? escapeHtml(oneLine(text)) : text;
}

// One cell per column key. Every cell that can be cut shows its whole text as a tooltip, given
// when the pointer first reaches it (showTooltip): a big folder's markup stays half as long.
// A text cell carries only its column's class (the stylesheet styles each column by it): the markup
// of a big folder is parsed at once, and its length is what that costs.
function textCell(className, text) {
  return '<td class="' + className + '">' + shownHtml(text) + '</td>';
}

function showTooltip(e) {
  if (!e.target.closest) return;
  const block = e.target.closest('.file-name-cell');
  if (block) {
    const name = block.querySelector('.file-name-text');
    if (!block.title && name) block.title = name.textContent;
    return;
  }
  const td = e.target.closest('td');
  if (td && !td.title && !td.classList.contains('col-name') && !td.classList.contains('loading-cell')) td.title = td.textContent;
}

export function setupTable() {
  el.table.addEventListener('mouseover', showTooltip);
}

function cell(key, rec) {
  switch (key) {
    case 'name': {
      // The icon and the name sit in one block: the cell itself, or, when a content snippet
      // goes under them, a block of their own in the cell. Most rows have no snippet, and one
      // element less per row is that much less markup for a big folder.
      const name = '<span class="file-icon">' + getFileIcon(rec.is_dir, rec.ext) + '</span><span class="file-name-text">' +
        shownHtml(rec.name) + '</span>';
      if (!rec.snippet) return '<td class="col-name file-name-cell">' + name + '</td>';
      const snippet = escapeHtml(rec.snippet);
      return '<td class="col-name"><div class="file-name-cell">' + name + '</div><div class="file-snippet-row" title="' +
        snippet + '">' + snippet + '</div></td>';
    }
    case 'type': return textCell('col-type', typeText(rec));
    case 'size': return textCell('col-size', sizeText(rec));
    case 'modified': return textCell('col-modified', formatTime(rec.modified_at));
    case 'created': return textCell('col-created', formatTime(rec.created_at));
    case 'path': return textCell('col-path', rec.path);
    default: return '<td></td>';
  }
}

function rowMarkup(rec) {
  const selected = isSelected(rec.path) ? ' class="selected"' : '';
  const dir = rec.is_dir === true ? ' data-is-dir="true"' : '';
  let row = '<tr' + selected + ' data-path="' + escapeHtml(rec.path) + '"' + dir + '>';
  for (const key of state.columnOrder) row += cell(key, rec);
  return row + '</tr>';
}

// The rows live in the table's one body, tableBody. A view of up to GROUPED_FROM rows (every
// search page, most folders) has its rows as the body's own children, each laid out only once in
// view. A bigger listing has them in sections of GROUP_ROWS rows inside the body: the page then
// lays out and paints only the sections in view, and what it tracks for that is one section per
// GROUP_ROWS rows rather than every row, so a folder of 30,000 entries costs little more than a
// screenful. The last, shorter section says how tall it is before it is laid out, so the scroll
// bar is right at once.
const GROUPED_FROM = 500;
const GROUP_ROWS = 20;
const ROW_HEIGHT = 31;

function groupsMarkup(rows) {
  let markup = '';
  for (let i = 0; i < rows.length; i += GROUP_ROWS) {
    const n = Math.min(GROUP_ROWS, rows.length - i);
    markup += (n === GROUP_ROWS ? '<tbody>' : '<tbody style="contain-intrinsic-size: auto ' + n * ROW_HEIGHT + 'px">') +
      rows.slice(i, i + GROUP_ROWS).join('') + '</tbody>';
  }
  return markup;
}

// All rows in one assignment of markup: a folder of many thousands of entries is parsed at once.
// Sections cannot be written inside a body in markup, so they are parsed in a table of their own
// that is not in the page (nothing is laid out or told of them there), then moved in at once.
function fillBody(rows) {
  const body = el.tableBody;
  if (rows.length <= GROUPED_FROM) {
    body.innerHTML = rows.join('');
    return;
  }
  const holder = document.createElement('table');
  holder.innerHTML = groupsMarkup(rows);
  body.replaceChildren(...holder.children);
}

// Without records, the table shows emptyText and the selection is emptied.
export function renderTable(records, emptyText = 'No matching files found.') {
  if (!records || records.length === 0) {
    placeholderRow(emptyText);
    clearSelection();
    syncSelectionDOM();
    return;
  }
  // The rows are built with their selection marks, so only the toolbar is left to bring in line.
  fillBody(records.map((rec) => rowMarkup(rec)));
  syncToolbar();
}
