// Lookups of the rows the results table shows: every part that finds a row again goes through
// these, so none of them depends on how the table is drawn.
import { el } from './dom.js';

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
