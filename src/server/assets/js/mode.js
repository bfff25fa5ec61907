// What the table is in: search or browse mode, and whether a search covers the whole disk. This
// module alone changes the two, with what shows them: the mode badge, the Entire Disk button and
// the search field's placeholder that says where a search looks.
import { DEFAULT_PLACEHOLDER, state } from './state.js';
import { el } from './dom.js';
import { lastSegment } from './format.js';

export function setSearchMode() {
  state.mode = 'search';
  el.modeBadge.textContent = 'Search Mode';
  el.modeBadge.classList.remove('browse');
  el.modeBadge.title = 'In Instant Search Mode. Click to switch to Browse Mode';
}

// Browse mode lists one folder; Entire Disk goes off with it.
export function setBrowseMode() {
  state.mode = 'browse';
  state.searchEntireDisk = false;
  el.modeBadge.textContent = 'Browse Mode';
  el.modeBadge.classList.add('browse');
  el.modeBadge.title = 'In Browse Mode (like a file manager). Click to switch to Instant Search Mode';
}

export function setEntireDisk(on) {
  state.searchEntireDisk = on;
}

export function updateScopeUI() {
  let ph;
  if (state.searchEntireDisk) {
    ph = 'Search entire disk (all folders)...';
  } else if (state.mode === 'browse' || state.browsePath !== '/') {
    ph = 'Search in "' + (lastSegment(state.browsePath) || state.browsePath) + '" (or click Entire Disk)...';
  } else if (state.folderFilter) {
    ph = 'Search in "' + (lastSegment(state.folderFilter) || state.folderFilter) + '"...';
  } else {
    ph = DEFAULT_PLACEHOLDER;
  }
  el.searchInput.placeholder = ph;
  el.btnScopeEntireDisk.classList.toggle('active', state.searchEntireDisk);
  el.btnScopeEntireDisk.title = state.searchEntireDisk
    ? 'Searching Entire Disk. Click to search inside current folder'
    : 'Click to search across Entire Disk (/) instead of current folder';
}
