// Searching: the request built from the state, stale replies dropped, the sort headers, the
// search field and the mode badge's search state.
import { get, onReachableChange, replyReason } from './api.js';
import { APPS_FOLDER, APPS_PATTERN, DEFAULT_ORDER, runtime, state } from './state.js';
import { $, el } from './dom.js';
import { grouped } from './format.js';
import { renderTable, showViewFooter } from './table.js';
import { setSearchMode } from './mode.js';
import { fetchResults, isCurrentView, startView } from './view.js';

// The folder a search is limited to: none with Entire Disk, else the browsed folder, else the
// scope chosen in the dropdown.
function effectiveFolder() {
  if (state.searchEntireDisk) return '';
  if (state.browsePath !== '/') return state.browsePath;
  return state.folderFilter || '';
}

function searchParams() {
  const folder = effectiveFolder();
  let q = state.query;
  // The Applications scope with nothing typed lists the installed programs' launchers.
  if (folder === APPS_FOLDER && q.trim() === '') q = APPS_PATTERN;
  const params = new URLSearchParams();
  params.append('q', q);
  params.append('sort', state.sortBy);
  params.append('asc', state.sortAsc ? 'true' : 'false');
  params.append('exclude', state.excludeExts.join(','));
  params.append('limit', String(state.limit));
  params.append('offset', String(state.offset));
  params.append('folder', folder);
  params.append('content', state.searchContent ? 'true' : 'false');
  return params;
}

// What the index held when the results on screen were asked for. Results taken while a scan
// was filling the index, or from an empty index, are asked for again by the status poll.
let shownBasis = null;

function showCount(total, took) {
  showViewFooter(grouped(total) + (total === 1 ? ' match' : ' matches'), took);
}

export async function runSearch() {
  setSearchMode();
  const reqId = ++runtime.currentReqId;
  const viewId = startView();
  const current = () => reqId === runtime.currentReqId && isCurrentView(viewId);
  const basis = { count: state.totalIndexed, scanning: state.isScanning };
  try {
    const res = await get('/api/search?' + searchParams().toString());
    if (!current()) return;
    if (!res.ok) {
      const reason = await replyReason(res, 'status ' + res.status);
      if (!current()) return;
      shownBasis = null;
      renderTable([], 'Search failed: ' + reason);
      showCount(0, '-');
      return;
    }
    const data = await res.json();
    if (!current()) return;
    shownBasis = basis;
    renderTable(data.results || []);
    showCount(Number(data.total) || 0, (Number(data.took_ms) || 0).toFixed(1) + ' ms');
  } catch (err) {
    if (reqId === runtime.currentReqId) console.error('Search error:', err);
  }
}

// Called after each status poll: search again when the results on screen came from an index that
// was empty, or that a scan was filling and the scan has ended since.
export function refreshIfIndexFilled() {
  const b = shownBasis;
  if (!b || state.mode !== 'search' || runtime.debounceTimer || state.isRenaming) return;
  if ((b.scanning && !state.isScanning) || (b.count === 0 && state.totalIndexed > 0)) {
    shownBasis = null;
    runSearch();
  }
}

// The program does not answer: nothing on screen is current any more. Replies still on their way
// are dropped, and the view is asked for again when the program answers.
function showProgramGone() {
  ++runtime.currentReqId;
  startView();
  shownBasis = null;
  renderTable([], 'VudeRizide is not responding. The results come back as soon as it answers again.');
  showViewFooter('No results', '-');
}

export function setupSearch() {
  onReachableChange((up) => {
    if (up) fetchResults();
    else showProgramGone();
  });
}

export function updateSortHeaders() {
  for (const key of DEFAULT_ORDER) {
    const ind = $('sort_' + key);
    if (ind) ind.textContent = key === state.sortBy ? (state.sortAsc ? '▲' : '▼') : '';
  }
}

export function onHeaderSort(key) {
  if (!key) return;
  if (state.sortBy === key) {
    state.sortAsc = !state.sortAsc;
  } else {
    state.sortBy = key;
    state.sortAsc = key === 'name' || key === 'path' || key === 'type';
  }
  updateSortHeaders();
  fetchResults();
}

export function onInput() {
  state.query = el.searchInput.value;
  if (state.mode === 'browse') setSearchMode();
  el.btnClearSearch.style.display = state.query ? '' : 'none';
  if (runtime.debounceTimer) clearTimeout(runtime.debounceTimer);
  runtime.debounceTimer = setTimeout(() => { runtime.debounceTimer = null; fetchResults(); }, 35);
}

// Empties the search field without searching.
export function resetQuery() {
  el.searchInput.value = '';
  state.query = '';
  el.btnClearSearch.style.display = 'none';
}

export function clearSearch() {
  resetQuery();
  fetchResults();
  el.searchInput.focus();
}

export function focusSearch() {
  el.searchInput.focus();
  el.searchInput.select();
}
