// What a search covers: the scope dropdown, the Entire Disk switch, the Applications button, the
// Content switch and the excluded extensions, with the placeholder that says which is in force.
import { chooseFolder } from './api.js';
import { APPS_FOLDER, state } from './state.js';
import { el, h, on } from './dom.js';
import { lastSegment } from './format.js';
import { resetQuery } from './search.js';
import { resetBrowseTrail } from './browse.js';
import { setEntireDisk, setSearchMode, updateScopeUI } from './mode.js';
import { fetchResults } from './view.js';

// Adds an option for a folder before the select's last ("Choose ...") option when none has that
// value, and selects it.
export function ensureFolderOption(select, folder) {
  if (!Array.from(select.options).some((o) => o.value === folder)) {
    const opt = h('option', { text: '📁 ' + (lastSegment(folder) || folder) });
    opt.value = folder;
    select.insertBefore(opt, select.options[select.options.length - 1]);
  }
  select.value = folder;
}

// A scope chosen by the dropdown or the Applications button replaces the folder the last
// listing left behind, with its crumbs and parent, and searches.
function applyFolderScope() {
  resetBrowseTrail();
  el.btnApps.classList.toggle('btn-apps-active', state.folderFilter === APPS_FOLDER);
  setEntireDisk(false);
  setSearchMode();
  updateScopeUI();
  fetchResults();
}

async function onScopeChange() {
  const value = el.searchScopeSelect.value;
  if (value === 'custom') {
    try {
      const selected = await chooseFolder(false);
      if (!selected) {
        el.searchScopeSelect.value = state.folderFilter;
        return;
      }
      ensureFolderOption(el.searchScopeSelect, selected);
      state.folderFilter = selected;
    } catch (err) {
      console.error('Custom folder select failed:', err);
      el.searchScopeSelect.value = state.folderFilter;
      return;
    }
  } else {
    state.folderFilter = value;
  }
  applyFolderScope();
}

function onEntireDisk() {
  setEntireDisk(!state.searchEntireDisk);
  if (state.searchEntireDisk) {
    el.searchScopeSelect.value = '';
    el.btnApps.classList.remove('btn-apps-active');
  }
  updateScopeUI();
  if (state.query.trim() !== '') {
    setSearchMode();
    fetchResults();
  } else if (state.mode === 'search') {
    fetchResults();
  }
  el.searchInput.focus();
}

// Shows the installed programs' launchers; a second click in search mode goes back to all folders.
function onApps() {
  resetQuery();
  const leaving = state.folderFilter === APPS_FOLDER && state.mode === 'search';
  state.folderFilter = leaving ? '' : APPS_FOLDER;
  el.searchScopeSelect.value = state.folderFilter;
  applyFolderScope();
}

function onContentSwitch() {
  state.searchContent = el.chkContentSearch.checked;
  el.chkContentSearch.closest('label').classList.toggle('checked', state.searchContent);
  if (state.query.trim() !== '') fetchResults();
  el.searchInput.focus();
}

function renderExclusionChips() {
  el.exclusionChips.replaceChildren(...state.excludeExts.map((ext) =>
    h('span', { className: 'chip' }, '.' + ext + ' ',
      h('span', { className: 'chip-remove', title: 'Remove exclusion', text: '✕', data: { ext } }))));
}

function addExclusion() {
  let text = el.inputNewExclude.value.trim();
  if (text.startsWith('.')) text = text.slice(1);
  text = text.toLowerCase();
  if (text === '' || state.excludeExts.includes(text)) return;
  state.excludeExts.push(text);
  el.inputNewExclude.value = '';
  renderExclusionChips();
  fetchResults();
}

export function setupScope() {
  on(el.searchScopeSelect, 'change', onScopeChange);
  on(el.btnScopeEntireDisk, 'click', onEntireDisk);
  on(el.btnApps, 'click', onApps);
  on(el.chkContentSearch, 'change', onContentSwitch);
  on(el.exclusionChips, 'click', (e) => {
    const mark = e.target.closest('.chip-remove');
    if (!mark) return;
    state.excludeExts = state.excludeExts.filter((x) => x !== mark.dataset.ext);
    renderExclusionChips();
    fetchResults();
  });
  on('btnAddExclude', 'click', addExclusion);
  on(el.inputNewExclude, 'keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addExclusion(); } });
  renderExclusionChips();
}
