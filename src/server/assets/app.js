// VudeRizide page: the start-up of the page script. Each concern lives in its own module under
// js/; this one wires them together once the document is parsed and starts the first requests.
import { el, on } from './js/dom.js';
import { clearSearch, fetchResults, focusSearch, onHeaderSort, onInput, setupSearch, updateSortHeaders } from './js/search.js';
import { setupScope } from './js/scope.js';
import { resizeJustEnded, setupColumns } from './js/columns.js';
import { setupBrowse } from './js/browse.js';
import { loadDisks, setupSidebar } from './js/sidebar.js';
import { onRowClick } from './js/selection.js';
import { setupTable } from './js/table.js';
import { setupContextMenu } from './js/contextmenu.js';
import { setupShortcuts } from './js/shortcuts.js';
import { copySelection, createNewFolder, pasteClipboardFiles, sharePaths } from './js/fileops.js';
import { startInPlaceRename } from './js/rename.js';
import { deleteSelectedFiles, setupTrash } from './js/trash.js';
import { openSettingsModal, setupSettings } from './js/settings.js';
import { pollStatus, setupHeader } from './js/header.js';
import { state } from './js/state.js';

const selection = () => Array.from(state.selectedPaths);

function setupSearchView() {
  on(el.searchInput, 'input', onInput);
  on(el.btnClearSearch, 'click', clearSearch);
  for (const th of el.headerRow.querySelectorAll('th')) {
    th.addEventListener('click', () => { if (!resizeJustEnded()) onHeaderSort(th.dataset.sort); });
  }
  on(el.tableBody, 'click', onRowClick);
  setupTable();
}

function setupToolbar() {
  on(el.btnCopyFile, 'click', () => copySelection(false));
  on(el.btnCutFile, 'click', () => copySelection(true));
  on(el.btnPasteFile, 'click', pasteClipboardFiles);
  on(el.btnNewFolder, 'click', createNewFolder);
  on(el.btnRename, 'click', () => { if (state.selectedPaths.size === 1) startInPlaceRename(selection()[0]); });
  on(el.btnDelete, 'click', () => deleteSelectedFiles(selection()));
  on(el.btnShare, 'click', () => sharePaths(selection()));
}

// The two hooks the native window calls.
window.focusSearch = () => { if (el.searchInput) focusSearch(); };
window.openSettingsModal = openSettingsModal;

updateSortHeaders();
setupSearch();
setupColumns();
setupSearchView();
setupScope();
setupBrowse();
setupSidebar();
setupContextMenu();
setupToolbar();
setupTrash();
setupHeader();
setupShortcuts();
setupSettings();
el.searchInput.focus();
loadDisks();
// The first search waits for the first status, so that it knows whether a scan is still filling
// the index (the status poll then searches again when the scan has filled it).
pollStatus().finally(fetchResults);
setInterval(pollStatus, 1000);
