// The results table's columns: widths set by dragging a header cell's right edge, order set by
// dragging a header cell onto another; both kept in local storage and restored at load.
//
// Every cell of a column is as wide as its header cell, so a column is as wide as the user made it
// whatever its cells hold: long texts are cut with an ellipsis. The table is as wide as its
// columns together, but at least MIN_TABLE_WIDTH and at least as wide as its view; the Path
// column takes the width left over (the stylesheet lets it grow), where long paths are cut.
import { DEFAULT_ORDER, state } from './state.js';
import { el } from './dom.js';
import { resultRows } from './rows.js';

// A date ("2026-12-13 05:13:45") is about 140 px in the usual Linux fonts at 13 px.
const DEFAULT_WIDTHS = { name: '300px', type: '100px', size: '110px', modified: '170px', created: '170px', path: '450px' };
const ORDER_KEY = 'vuderizide_col_order_v1';
const WIDTHS_KEY = 'vuderizide_col_widths_v4';
const MIN_WIDTH = 50;
const MIN_TABLE_WIDTH = 1350;

// True from the release of a column resize until the click that release may make has passed.
let columnResizeEnded = false;

export function resizeJustEnded() {
  return columnResizeEnded;
}

function headerCells() {
  return Array.from(el.headerRow.querySelectorAll('th'));
}

function headerCell(key) {
  return el.headerRow.querySelector('th[data-sort="' + key + '"]');
}

// Sets a column's width: on its header cell, and as the table's --col-<key> value that the
// cells of the rows take (rows are laid out one by one, not as one table grid).
function setColumnWidth(th, width) {
  th.style.width = width;
  el.table.style.setProperty('--col-' + th.dataset.sort, width);
}

// Sets the table's width from the sum of its columns' widths.
function fitTableWidth() {
  let total = 0;
  for (const th of headerCells()) {
    const w = th.style.width;
    total += /^\d+(\.\d+)?px$/.test(w) ? parseFloat(w) : th.getBoundingClientRect().width;
  }
  el.table.style.width = 'max(' + total + 'px, ' + MIN_TABLE_WIDTH + 'px, 100%)';
}

function loadOrder() {
  try {
    const raw = localStorage.getItem(ORDER_KEY);
    if (!raw) return;
    const order = JSON.parse(raw);
    if (Array.isArray(order) && order.length === 6 && DEFAULT_ORDER.every((k) => order.includes(k))) {
      state.columnOrder = order.slice();
    }
  } catch (err) {
    console.warn('Could not load column order:', err);
  }
}

function loadWidths() {
  const widths = Object.assign({}, DEFAULT_WIDTHS);
  try {
    const raw = localStorage.getItem(WIDTHS_KEY);
    if (raw) {
      const stored = JSON.parse(raw);
      if (stored !== null && typeof stored === 'object') {
        for (const key of DEFAULT_ORDER) if (Object.prototype.hasOwnProperty.call(stored, key)) widths[key] = stored[key];
      }
    }
  } catch (err) {
    console.warn('Could not load column widths:', err);
  }
  return widths;
}

function saveWidths() {
  try {
    const out = {};
    for (const key of state.columnOrder) {
      const th = headerCell(key);
      if (th) out[key] = th.style.width || Math.round(th.getBoundingClientRect().width) + 'px';
    }
    localStorage.setItem(WIDTHS_KEY, JSON.stringify(out));
  } catch (err) {
    console.warn('Could not save column widths:', err);
  }
}

function saveOrder() {
  try {
    localStorage.setItem(ORDER_KEY, JSON.stringify(state.columnOrder));
  } catch (err) {
    console.warn('Could not save column order:', err);
  }
}

function attachResizer(th) {
  const handle = th.querySelector('.resizer');
  if (!handle) return;
  handle.addEventListener('mousedown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.pageX;
    const startW = th.getBoundingClientRect().width;
    handle.classList.add('resizing');
    const onMove = (ev) => {
      setColumnWidth(th, Math.max(MIN_WIDTH, startW + (ev.pageX - startX)) + 'px');
      fitTableWidth();
    };
    const onUp = () => {
      // Released inside the header cell, the press still makes a click on the cell: it must
      // not sort (the cell can stop shrinking while the pointer goes on).
      columnResizeEnded = true;
      setTimeout(() => { columnResizeEnded = false; }, 0);
      handle.classList.remove('resizing');
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
      saveWidths();
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  });
  handle.addEventListener('click', (e) => e.stopPropagation());
}

// Moves the cells of every result row into the current column order (placeholders stay).
function reorderRowCells() {
  for (const row of resultRows()) {
    for (const key of state.columnOrder) {
      const c = row.querySelector(':scope > td.col-' + key);
      if (c) row.appendChild(c);
    }
  }
}

function attachReorder() {
  let dragged = null;
  let dragNote = false;
  const clearMarks = (th) => th.classList.remove('drag-over-left', 'drag-over-right');
  const leftHalf = (th, e) => {
    const r = th.getBoundingClientRect();
    return e.clientX < r.left + r.width / 2;
  };
  for (const th of headerCells()) {
    th.draggable = true;
    th.addEventListener('dragstart', (e) => {
      if (e.target && e.target.classList && e.target.classList.contains('resizer')) { e.preventDefault(); return; }
      dragged = th;
      dragNote = true;
      th.classList.add('dragging');
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', th.dataset.sort || '');
    });
    th.addEventListener('dragover', (e) => {
      if (!dragged || th === dragged) return;
      e.preventDefault();
      const left = leftHalf(th, e);
      th.classList.toggle('drag-over-left', left);
      th.classList.toggle('drag-over-right', !left);
    });
    th.addEventListener('dragleave', () => clearMarks(th));
    th.addEventListener('drop', (e) => {
      e.preventDefault();
      clearMarks(th);
      if (!dragged || th === dragged) return;
      const before = leftHalf(th, e);
      const fromKey = dragged.dataset.sort;
      const toKey = th.dataset.sort;
      if (!fromKey || !toKey || fromKey === toKey) return;
      if (before) th.before(dragged); else th.after(dragged);
      const order = state.columnOrder.filter((k) => k !== fromKey);
      const pos = order.indexOf(toKey);
      order.splice(before ? pos : pos + 1, 0, fromKey);
      state.columnOrder = order;
      saveOrder();
      reorderRowCells();
    });
    th.addEventListener('dragend', () => {
      th.classList.remove('dragging');
      if (dragged) dragged.classList.remove('dragging');
      headerCells().forEach(clearMarks);
      dragged = null;
      setTimeout(() => { dragNote = false; }, 50);
    });
    // Capturing listener: a click that ends a drag is swallowed before the sort handler.
    th.addEventListener('click', (e) => {
      if (dragNote) { dragNote = false; e.stopImmediatePropagation(); e.preventDefault(); }
    }, true);
  }
}

// Once at start-up, before the first rows are rendered.
export function setupColumns() {
  if (!el.table || !el.headerRow) return;
  loadOrder();
  for (const key of state.columnOrder) {
    const th = headerCell(key);
    if (th) el.headerRow.appendChild(th);
  }
  const widths = loadWidths();
  for (const key of DEFAULT_ORDER) {
    const th = headerCell(key);
    if (th) setColumnWidth(th, widths[key]);
  }
  fitTableWidth();
  headerCells().forEach(attachResizer);
  attachReorder();
}
