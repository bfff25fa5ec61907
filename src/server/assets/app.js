// VudeRizide page: the start-up of the page script. Each concern lives in its own module under
// js/; this one wires them together once the document is parsed and starts the first requests.
import { el, on } from './js/dom.js';
import { clearSearch, focusSearch, onHeaderSort, onInput, runSearch, setupSearch, updateSortHeaders } from './js/search.js';
import { fetchResults, setupView } from './js/view.js';
import { setupScope } from './js/scope.js';
import { resizeJustEnded, setupColumns } from './js/columns.js';
import { browseDirectory, setupBrowse } from './js/browse.js';
import { loadDisks, setupSidebar } from './js/sidebar.js';
import { onRowClick, selectedList, selectionSize } from './js/selection.js';
import { setupTable } from './js/table.js';
import { setupContextMenu } from './js/contextmenu.js';
import { setupShortcuts } from './js/shortcuts.js';
import { copySelection, createNewFolder, pasteClipboardFiles } from './js/fileops.js';
import { sharePaths } from './js/desktop.js';
import { startInPlaceRename } from './js/rename.js';
import { deleteSelectedFiles, setupTrash } from './js/trash.js';
import { openSettingsModal, setupSettings } from './js/settings.js';
import { pollStatus, setupHeader } from './js/header.js';


function setupSearchView() {
  on(el.searchInput, 'input', onInput);
  on(el.btnClearSearch, 'click', clearSearch);
  for (const th of el.headerRow.querySelectorAll('th')) {
    th.addEventListener('click', () => { if (!resizeJustEnded()) onHeaderSort(th.dataset.sort); });
  }
  on(el.table, 'click', onRowClick);
  setupTable();
}

function setupToolbar() {
  on(el.btnCopyFile, 'click', () => copySelection(false));
  on(el.btnCutFile, 'click', () => copySelection(true));
  on(el.btnPasteFile, 'click', pasteClipboardFiles);
  on(el.btnNewFolder, 'click', createNewFolder);
  on(el.btnRename, 'click', () => { if (selectionSize() === 1) startInPlaceRename(selectedList()[0]); });
  on(el.btnDelete, 'click', () => deleteSelectedFiles(selectedList()));
  on(el.btnShare, 'click', () => sharePaths(selectedList()));
}

// The two hooks the native window calls.
window.focusSearch = () => { if (el.searchInput) focusSearch(); };
window.openSettingsModal = openSettingsModal;

setupView(browseDirectory, runSearch);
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
