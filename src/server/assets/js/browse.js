// Browse mode: one folder's listing in the results table, the back/forward history, the parent
// button, the crumb trail and the sidebar highlight.
import { get } from './api.js';
import { state } from './state.js';
import { el, h, on } from './dom.js';
import { grouped, typeText } from './format.js';
import { placeholderRow, renderTable, showViewFooter } from './table.js';
import { rowForPath, rowIsFolder } from './rows.js';
import { selectTarget } from './selection.js';
import { setBrowseMode, setSearchMode, updateScopeUI } from './mode.js';
import { fetchResults, isCurrentView, startView } from './view.js';
import { openPath } from './desktop.js';

function recordHistory(dir) {
  if (state.historyIndex < state.historyStack.length - 1) state.historyStack.splice(state.historyIndex + 1);
  if (state.historyStack[state.historyStack.length - 1] !== dir) state.historyStack.push(dir);
  state.historyIndex = state.historyStack.length - 1;
}

// The value a listing is sorted by for each sort column; texts compare lower-cased, as the
// server orders names.
const SORT_VALUES = {
  name: (r) => String(r.name || '').toLowerCase(),
  type: (r) => typeText(r).toLowerCase(),
  size: (r) => Number(r.size) || 0,
  modified: (r) => Number(r.modified_at) || 0,
  created: (r) => Number(r.created_at) || 0,
  path: (r) => String(r.path || '').toLowerCase(),
};

function compare(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// A listing in the order of the sort column: folders first, then by the column's value in its
// direction, equal values by name. By name ascending it is the server's own order.
export function listingOrder(items, key, asc) {
  const value = SORT_VALUES[key];
  if (!value || (key === 'name' && asc)) return items;
  const dir = asc ? 1 : -1;
  const keyed = items.map((r) => ({ r, v: value(r), n: SORT_VALUES.name(r) }));
  keyed.sort((a, b) => (b.r.is_dir === true) - (a.r.is_dir === true) || dir * compare(a.v, b.v) || compare(a.n, b.n));
  return keyed.map((k) => k.r);
}

function setParent(parent) {
  state.parentPath = parent;
  el.btnNavBack.disabled = parent === '';
}

// The folder above a path as it is written: "~/a" gives "~", "/a/b" gives "/a", "/a" gives "/";
// nothing is above "/" or "~".
export function lexicalParent(path) {
  const p = String(path || '/');
  const parts = p.split('/').filter((s) => s !== '');
  if (p === '~' || p.startsWith('~/')) return parts.length <= 1 ? '' : parts.slice(0, -1).join('/');
  return parts.length === 0 ? '' : '/' + parts.slice(0, -1).join('/');
}

// Lists a folder; with a target, that item is selected and scrolled to the middle.
export async function browseDirectory(dir, record = true, target = null) {
  setBrowseMode();
  state.browsePath = dir || '/';
  if (record) recordHistory(state.browsePath);
  updateHistoryButtons();
  updateScopeUI();
  updateBreadcrumbTrail(state.browsePath);
  updateNavSelection(state.browsePath);
  placeholderRow('Loading folder contents...');
  const asked = state.browsePath;
  const viewId = startView();
  try {
    const res = await get('/api/browse?path=' + encodeURIComponent(asked));
    if (!isCurrentView(viewId)) return;
    if (!res.ok) {
      // The folder could not be listed: Parent leads to the folder above it as it was asked for,
      // and the footer no longer counts the folder shown before.
      placeholderRow('Unable to access ' + asked);
      setParent(lexicalParent(asked));
      showViewFooter('0 items', 'Browse: ' + asked);
      return;
    }
    const data = await res.json();
    if (!isCurrentView(viewId)) return;
    setParent(data.parent || '');
    if (target) selectTarget(target);
    renderTable(listingOrder(data.items || [], state.sortBy, state.sortAsc));
    const total = Number(data.total_items) || 0;
    showViewFooter(grouped(total) + (total === 1 ? ' item' : ' items'), 'Browse: ' + (data.path || ''));
    if (target) {
      setTimeout(() => {
        const row = rowForPath(target);
        if (row) row.scrollIntoView({ block: 'center', behavior: 'smooth' });
      }, 50);
    }
  } catch (err) {
    if (!isCurrentView(viewId)) return;
    console.error('Browse error:', err);
    placeholderRow('Error loading directory: ' + (err && err.message ? err.message : String(err)));
  }
}

function updateHistoryButtons() {
  el.btnNavHistoryBack.disabled = state.historyIndex <= 0;
  el.btnNavHistoryForward.disabled = state.historyIndex >= state.historyStack.length - 1;
}

export function navigateHistoryBack() {
  if (state.historyIndex <= 0) return;
  state.historyIndex--;
  browseDirectory(state.historyStack[state.historyIndex], false);
}

export function navigateHistoryForward() {
  if (state.historyIndex >= state.historyStack.length - 1) return;
  state.historyIndex++;
  browseDirectory(state.historyStack[state.historyIndex], false);
}

export function browseParent() {
  if (state.parentPath) browseDirectory(state.parentPath, true);
}

function switchToSearchMode() {
  setSearchMode();
  updateScopeUI();
  fetchResults();
}

// Crumbs are built for absolute paths; a path given as "~" or "~/..." gets a first crumb "~" for
// the home folder, since the listing route expands a leading "~" only. A trail too long for its
// bar is scrolled to its end, so the current folder stays in view and the start is cut.
function updateBreadcrumbTrail(path) {
  const p = String(path || '/');
  const parts = p.split('/').filter((s) => s !== '');
  const home = p === '~' || p.startsWith('~/');
  const crumb = (text, crumbPath, active) =>
    h('span', { className: 'breadcrumb-item' + (active ? ' active' : ''), text, data: { path: crumbPath } });
  const nodes = [home ? crumb('🏠 ~', '~', parts.length === 1) : crumb('💾 /', '/', parts.length === 0)];
  for (let i = home ? 1 : 0; i < parts.length; i++) {
    const crumbPath = home ? '~/' + parts.slice(1, i + 1).join('/') : '/' + parts.slice(0, i + 1).join('/');
    nodes.push(h('span', { className: 'breadcrumb-separator', text: '›' }), crumb(parts[i], crumbPath, i === parts.length - 1));
  }
  el.breadcrumbTrail.replaceChildren(...nodes);
  showTrailEnd();
}

// Scrolls the trail to its end. scrollWidth and clientWidth are rounded to whole pixels, so the
// end is asked for past them and the browser stops at the exact one, fractions included.
function showTrailEnd() {
  const t = el.breadcrumbTrail;
  if (t.scrollWidth > t.clientWidth) t.scrollLeft = t.scrollWidth;
}

// Marks the volumes and favourites that hold the folder (none for an empty path).
function updateNavSelection(path) {
  for (const item of document.querySelectorAll('.sidebar-disk-item, .sidebar-nav-item')) {
    const p = item.dataset.path || '';
    item.classList.toggle('active', !!path && (p === path || (p !== '/' && p !== '' && path.startsWith(p))));
  }
}

// Forgets the folder shown last: searches are no longer limited to it, the trail shows "/" alone
// and there is no parent to go to.
export function resetBrowseTrail() {
  state.browsePath = '/';
  setParent('');
  updateBreadcrumbTrail('/');
  updateNavSelection('');
}

// Lists the folder of an item with the item selected.
export function openLocation(path) {
  if (!path) return;
  const parts = String(path).split('/').filter((s) => s !== '');
  browseDirectory('/' + parts.slice(0, -1).join('/'), true, path);
}

function onRowDoubleClick(e) {
  const row = e.target.closest('tr[data-path]');
  if (!row) return;
  const path = row.dataset.path;
  if (rowIsFolder(row) && !path.endsWith('.app')) browseDirectory(path, true);
  else openPath(path);
}

export function setupBrowse() {
  on(el.btnNavHistoryBack, 'click', navigateHistoryBack);
  on(el.btnNavHistoryForward, 'click', navigateHistoryForward);
  on(el.btnNavBack, 'click', browseParent);
  on(el.modeBadge, 'click', () => {
    if (state.mode === 'browse') switchToSearchMode();
    else browseDirectory(state.browsePath, true);
  });
  on(el.breadcrumbTrail, 'click', (e) => {
    const crumb = e.target.closest('.breadcrumb-item');
    if (crumb) browseDirectory(crumb.dataset.path, true);
  });
  on(el.table, 'dblclick', onRowDoubleClick);
  new ResizeObserver(showTrailEnd).observe(el.breadcrumbTrail);
}
