// The page's own context menu on result rows: what it acts on, where it opens so that it stays
// inside the window, its items' actions, and when it hides.
import { runtime } from './state.js';
import { el, on } from './dom.js';
import { lastSegment } from './format.js';
import { rowIsFolder } from './rows.js';
import { isSelected, selectOnly, selectedList, selectionSize, syncSelectionDOM } from './selection.js';
import { openLocation } from './browse.js';
import { copyNamesText, copyPathsText, createNewFolder, pasteClipboardFiles, setFileClipboard } from './fileops.js';
import { openPath, openTerminal, revealPath, sharePaths } from './desktop.js';
import { startInPlaceRename } from './rename.js';
import { deleteSelectedFiles } from './trash.js';

const MARGIN = 10;

// What each item does with the menu's target (t: path, name, isDir, row, paths).
const ACTIONS = {
  'open': (t) => t.paths.forEach(openPath),
  'open-location': (t) => t.paths.forEach(openLocation),
  'reveal': (t) => t.paths.forEach(revealPath),
  'terminal': (t) => t.paths.forEach(openTerminal),
  'copy-path': (t) => copyPathsText(t.paths),
  'copy-name': (t) => copyNamesText(t.paths),
  'cut': (t) => setFileClipboard(t.paths, true, 'Failed to cut files:'),
  'copy-file': (t) => setFileClipboard(t.paths, false, 'Failed to copy files:'),
  'paste': () => pasteClipboardFiles(),
  'new-folder': () => createNewFolder(),
  'rename': (t) => startInPlaceRename(t.path, t.row),
  'share': (t) => sharePaths(t.paths),
  'delete': (t) => deleteSelectedFiles(t.paths),
};

// The position the menu's own bring-into-view scroll gave the table: the scroll event that
// reports it does not hide the menu; any other scroll does.
let ownScrollTop = null;

export function hideContextMenu() {
  el.contextMenu.classList.remove('show');
  el.contextMenu.style.visibility = '';
}

// Position of a menu of the given size opened at the pointer, kept MARGIN px inside the window.
function placement(px, py, width, height) {
  const W = window.innerWidth;
  const H = window.innerHeight;
  let x = px;
  let y = py;
  if (x + width > W - MARGIN) {
    x -= width;
    if (x < MARGIN) x = W - width - MARGIN;
  }
  if (y + height > H - MARGIN) {
    if (y - height >= MARGIN) y -= height;
    else if (y > H - y) y = Math.max(MARGIN, y - height);
    else y = Math.min(y, H - height - MARGIN);
  }
  x = Math.max(MARGIN, Math.min(x, W - width - MARGIN));
  y = Math.max(MARGIN, Math.min(y, H - height - MARGIN));
  return [Math.round(x), Math.round(y)];
}

function bringRowIntoView(row) {
  const rr = row.getBoundingClientRect();
  const cr = el.tableContainer.getBoundingClientRect();
  const before = el.tableContainer.scrollTop;
  if (rr.bottom > cr.bottom - MARGIN) el.tableContainer.scrollTop += rr.bottom - cr.bottom + 20;
  else if (rr.top < cr.top + MARGIN) el.tableContainer.scrollTop -= cr.top - rr.top + 20;
  ownScrollTop = el.tableContainer.scrollTop !== before ? el.tableContainer.scrollTop : null;
}

function onScroll(e) {
  if (e.target === el.tableContainer && ownScrollTop !== null && el.tableContainer.scrollTop === ownScrollTop) {
    ownScrollTop = null;
    return;
  }
  hideContextMenu();
}

function showContextMenu(e, path, name, isDir, row) {
  e.preventDefault();
  if (!isSelected(path)) {
    selectOnly(path);
    syncSelectionDOM();
  }
  const paths = selectionSize() > 0 ? selectedList() : [path];
  runtime.contextTarget = { path, name, isDir, row, paths };
  el.contextMenuDeleteLabel.textContent = paths.length > 1 ? 'Move ' + paths.length + ' items to Trash' : 'Move to Trash';
  const menu = el.contextMenu;
  menu.style.visibility = 'hidden';
  menu.style.left = '-9999px';
  menu.style.top = '-9999px';
  menu.classList.add('show');
  const rect = menu.getBoundingClientRect();
  const [x, y] = placement(e.clientX, e.clientY, rect.width || 220, rect.height || 360);
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  menu.style.visibility = 'visible';
  ownScrollTop = null;
  if (row) bringRowIntoView(row);
}

function onRowContextMenu(e) {
  const row = e.target.closest('tr[data-path]');
  if (!row) return;
  const path = row.dataset.path;
  const nameSpan = row.querySelector('.file-name-text');
  showContextMenu(e, path, nameSpan ? nameSpan.textContent : lastSegment(path), rowIsFolder(row), row);
}

function onContextMenuClick(e) {
  const item = e.target.closest('.context-menu-item');
  if (!item) return;
  const t = runtime.contextTarget || {};
  hideContextMenu();
  if (!t.path && (!t.paths || t.paths.length === 0)) return;
  const action = ACTIONS[item.dataset.action];
  if (action) action({ ...t, paths: t.paths || [] });
}

export function setupContextMenu() {
  on(el.table, 'contextmenu', onRowContextMenu);
  on(el.contextMenu, 'click', onContextMenuClick);
  on(window, 'click', (e) => { if (!el.contextMenu.contains(e.target)) hideContextMenu(); });
  // Any scroll hides the menu, its own included (caught before it reaches its target); so does
  // the wheel over a menu that has nothing to scroll.
  on(window, 'scroll', onScroll, true);
  on(el.contextMenu, 'wheel', hideContextMenu, { passive: true });
}
