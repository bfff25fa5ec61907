// VudeRizide page script: one closure that runs once when the page loads. It keeps the page state,
// talks to the program's own server through same-origin "/api/..." requests, and renders every
// text that comes from the file system, the server or the user through escapeHtml.
(function () {
  'use strict';

  const APPS_FOLDER = '/usr/share/applications';
  const DEFAULT_ORDER = ['name', 'type', 'size', 'modified', 'created', 'path'];
  const DEFAULT_WIDTHS = { name: '300px', type: '100px', size: '110px', modified: '145px', created: '145px', path: '450px' };
  const ORDER_KEY = 'vuderizide_col_order_v1';
  const WIDTHS_KEY = 'vuderizide_col_widths_v4';
  const FOLDER_ICON = '📁';
  const DEFAULT_PLACEHOLDER = 'Search filenames or wildcards (e.g. *.app, *.zip, as*.log, report)...';

  const state = {
    query: '',
    sortBy: 'name',
    sortAsc: true,
    excludeExts: ['tmp', 'log', 'ds_store'],
    limit: 200,
    offset: 0,
    folderFilter: '',
    searchEntireDisk: false,
    isScanning: false,
    currentRoot: '',
    totalIndexed: 0,
    liveEvents: 0,
    selectedPath: null,
    selectedPaths: new Set(),
    lastSelectedIdx: -1,
    isRenaming: false,
    columnOrder: DEFAULT_ORDER.slice(),
    searchContent: false,
    contentIndexingEnabled: false,
    contentIndexedDirs: [],
    contentMaxFileSizeKB: 2048,
    mode: 'search',
    browsePath: '/',
    parentPath: '',
    historyStack: [],
    historyIndex: -1,
    disks: [],
    clipboardPaths: [],
    clipboardIsCut: false,
  };
  let currentReqId = 0;
  // Counts every request that fills the table (searches and listings): a reply is rendered only
  // when no later one has been started, so a slow listing never replaces a newer view.
  let currentViewId = 0;
  let debounceTimer = null;
  let contextTarget = null;
  let pendingDeletePaths = [];
  let pendingRunningPaths = [];
  let debugLoggingEnabled = true;
  // True from the release of a column resize until the click that release may make has passed.
  let columnResizeEnded = false;

  const $ = (id) => document.getElementById(id);
  const el = {
    searchInput: $('searchInput'),
    btnClearSearch: $('btnClearSearch'),
    tableBody: $('tableBody'),
    table: $('resultsTable'),
    tableContainer: $('tableContainer'),
    headerRow: $('resultsHeaderRow'),
    badgeMatchCount: $('badgeMatchCount'),
    statusIndexedTotal: $('statusIndexedTotal'),
    statusQuerySpeed: $('statusQuerySpeed'),
    fseventsDot: $('fseventsDot'),
    fseventsText: $('fseventsText'),
    eventsCounter: $('eventsCounter'),
    refreshIcon: $('refreshIcon'),
    refreshContentIcon: $('refreshContentIcon'),
    indexRootSelect: $('indexRootSelect'),
    searchScopeSelect: $('searchScopeSelect'),
    btnScopeEntireDisk: $('btnScopeEntireDisk'),
    btnApps: $('btnApps'),
    chkContentSearch: $('chkContentSearch'),
    exclusionChips: $('exclusionChips'),
    inputNewExclude: $('inputNewExclude'),
    modeBadge: $('modeBadge'),
    breadcrumbTrail: $('breadcrumbTrail'),
    btnNavBack: $('btnNavBack'),
    btnNavHistoryBack: $('btnNavHistoryBack'),
    btnNavHistoryForward: $('btnNavHistoryForward'),
    sidebar: $('appSidebar'),
    sidebarResizer: $('sidebarResizer'),
    sidebarDiskList: $('sidebarDiskList'),
    contextMenu: $('contextMenu'),
    contextMenuDeleteLabel: $('contextMenuDeleteLabel'),
    modalBackdrop: $('modalBackdrop'),
    modals: ['aboutModal', 'coffeeModal', 'settingsModal', 'deleteModal', 'killRunningModal'].map($),
    deleteModal: $('deleteModal'),
    deleteModalMessage: $('deleteModalMessage'),
    killRunningModal: $('killRunningModal'),
    killRunningModalMessage: $('killRunningModalMessage'),
    settingsModal: $('settingsModal'),
    toggleOptionSpace: $('toggleOptionSpace'),
    toggleLaunchLogin: $('toggleLaunchLogin'),
    toggleContentIndexing: $('toggleContentIndexing'),
    contentIndexingOptions: $('contentIndexingOptions'),
    contentDirsList: $('contentDirsList'),
    selectMaxFileSizeKB: $('selectMaxFileSizeKB'),
    contentIndexStatusText: $('contentIndexStatusText'),
    chkDebugLogging: $('chkDebugLogging'),
    btnToggleDebug: $('btnToggleDebug'),
    btnRename: $('btnRename'),
    btnCopyFile: $('btnCopyFile'),
    btnCutFile: $('btnCutFile'),
    btnDelete: $('btnDelete'),
    btnShare: $('btnShare'),
    btnPasteFile: $('btnPasteFile'),
    btnNewFolder: $('btnNewFolder'),
  };

  // ---------- shared helpers ----------

  function escapeHtml(text) {
    if (text === undefined || text === null || text === '') return '';
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function formatBytes(bytes) {
    if (bytes === 0) return '0 B';
    if (typeof bytes !== 'number' || !isFinite(bytes) || bytes < 0) return '-';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = Math.floor(Math.log(bytes) / Math.log(1024));
    if (i < 0) i = 0;
    if (i > units.length - 1) i = units.length - 1;
    return (bytes / Math.pow(1024, i)).toFixed(1) + ' ' + units[i];
  }

  function formatTime(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds <= 0) return '-';
    const d = new Date(seconds * 1000);
    if (isNaN(d.getTime())) return '-';
    return d.toISOString().replace('T', ' ').slice(0, 19);
  }

  const ICONS = [
    [['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'ico', 'heic'], '🖼️'],
    [['mp4', 'mov', 'mkv', 'avi', 'webm'], '🎬'],
    [['mp3', 'wav', 'flac', 'm4a', 'aac'], '🎵'],
    [['zip', 'tar', 'gz', '7z', 'dmg', 'pkg', 'rar'], '📦'],
    [['pdf'], '📕'],
    [['doc', 'docx', 'txt', 'rtf', 'md'], '📄'],
    [['xls', 'xlsx', 'csv'], '📊'],
    [['ppt', 'pptx', 'key'], '📈'],
    [['go', 'rs', 'py', 'js', 'ts', 'java', 'c', 'cpp', 'h', 'swift', 'html', 'css', 'json', 'yaml', 'sql'], '💻'],
  ];
  function getFileIcon(isDir, ext) {
    if (isDir) return FOLDER_ICON;
    const e = String(ext || '').toLowerCase();
    for (const [list, icon] of ICONS) if (list.includes(e)) return icon;
    return '📄';
  }

  function typeText(rec) {
    if (rec.is_dir) return 'Folder';
    return rec.ext ? String(rec.ext).toUpperCase() + ' File' : 'File';
  }

  function lastSegment(p) {
    const parts = String(p || '').split('/').filter((s) => s !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  function grouped(n) {
    return Number(n || 0).toLocaleString();
  }

  function openModal(dialog) {
    closeAllModals();
    if (!dialog) return;
    el.modalBackdrop.classList.add('show');
    dialog.classList.add('show');
  }

  function closeAllModals() {
    el.modalBackdrop.classList.remove('show');
    for (const m of el.modals) if (m) m.classList.remove('show');
  }

  function postJSON(url, body) {
    const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(url, init);
  }

  function isTextField(node) {
    if (!node) return false;
    const tag = node.tagName;
    if (tag === 'TEXTAREA') return true;
    if (tag !== 'INPUT') return false;
    const type = (node.getAttribute('type') || 'text').toLowerCase();
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
  }

  function resultRows() {
    return Array.from(el.tableBody.querySelectorAll('tr[data-path]'));
  }

  function rowForPath(path) {
    return resultRows().find((r) => r.getAttribute('data-path') === path) || null;
  }

  function rowIsFolder(row) {
    const icon = row && row.querySelector('.file-icon');
    return !!icon && icon.textContent === FOLDER_ICON;
  }

  function placeholderRow(text) {
    el.tableBody.innerHTML = '<tr><td colspan="' + state.columnOrder.length + '" class="loading-cell">' +
      escapeHtml(text) + '</td></tr>';
  }

  function setSearchModeBadge() {
    state.mode = 'search';
    el.modeBadge.textContent = 'Search Mode';
    el.modeBadge.classList.remove('browse');
    el.modeBadge.title = 'In Instant Search Mode. Click to switch to Browse Mode';
  }

  // ---------- search view ----------

  function effectiveFolder() {
    if (state.searchEntireDisk) return '';
    if (state.browsePath !== '/') return state.browsePath;
    return state.folderFilter || '';
  }

  function fetchResults() {
    if (state.mode === 'browse' && state.query.trim() === '') {
      return browseDirectory(state.browsePath);
    }
    return runSearch();
  }

  async function runSearch() {
    setSearchModeBadge();
    const reqId = ++currentReqId;
    const viewId = ++currentViewId;
    const folder = effectiveFolder();
    let q = state.query;
    if (folder === APPS_FOLDER && q.trim() === '') q = '*.app';
    const params = new URLSearchParams();
    params.append('q', q);
    params.append('sort', state.sortBy);
    params.append('asc', state.sortAsc ? 'true' : 'false');
    params.append('exclude', state.excludeExts.join(','));
    params.append('limit', String(state.limit));
    params.append('offset', String(state.offset));
    params.append('folder', folder);
    params.append('content', state.searchContent ? 'true' : 'false');
    try {
      const res = await fetch('/api/search?' + params.toString());
      if (!res.ok || reqId !== currentReqId || viewId !== currentViewId) return;
      const data = await res.json();
      if (reqId !== currentReqId || viewId !== currentViewId) return;
      renderTable(data.results || []);
      const total = Number(data.total) || 0;
      el.badgeMatchCount.textContent = grouped(total) + (total === 1 ? ' match' : ' matches');
      el.statusQuerySpeed.textContent = (Number(data.took_ms) || 0).toFixed(1) + ' ms';
    } catch (err) {
      if (reqId === currentReqId) console.error('Search error:', err);
    }
  }

  function cellHtml(key, rec) {
    switch (key) {
      case 'name': {
        let html = '<td class="col-name"><div class="file-name-cell" title="' + escapeHtml(rec.name) + '">' +
          '<span class="file-icon">' + getFileIcon(rec.is_dir, rec.ext) + '</span>' +
          '<span class="file-name-text">' + escapeHtml(rec.name) + '</span></div>';
        if (rec.snippet) html += '<div class="file-snippet-row">' + escapeHtml(rec.snippet) + '</div>';
        return html + '</td>';
      }
      case 'path':
        return '<td class="col-path path-cell" title="' + escapeHtml(rec.path) + '">' + escapeHtml(rec.path) + '</td>';
      case 'type': {
        const t = typeText(rec);
        return '<td class="col-type type-cell" title="' + escapeHtml(t) + '">' + escapeHtml(t) + '</td>';
      }
      case 'size':
        return '<td class="col-size size-cell text-right">' + escapeHtml(rec.is_dir ? '<DIR>' : formatBytes(rec.size)) + '</td>';
      case 'modified':
        return '<td class="col-modified date-cell text-right">' + escapeHtml(formatTime(rec.modified_at)) + '</td>';
      case 'created':
        return '<td class="col-created date-cell text-right">' + escapeHtml(formatTime(rec.created_at)) + '</td>';
      default:
        return '<td></td>';
    }
  }

  function renderTable(records) {
    if (!records || records.length === 0) {
      placeholderRow('No matching files found.');
      state.selectedPaths.clear();
      state.selectedPath = null;
      state.lastSelectedIdx = -1;
      syncSelectionDOM();
      return;
    }
    const parts = [];
    records.forEach((rec, idx) => {
      const sel = state.selectedPaths.has(rec.path) ? ' class="selected"' : '';
      let row = '<tr' + sel + ' data-path="' + escapeHtml(rec.path) + '" data-idx="' + idx + '">';
      for (const key of state.columnOrder) row += cellHtml(key, rec);
      parts.push(row + '</tr>');
    });
    el.tableBody.innerHTML = parts.join('');
    syncSelectionDOM();
  }

  function updateSortHeaders() {
    for (const key of DEFAULT_ORDER) {
      const ind = $('sort_' + key);
      if (ind) ind.textContent = key === state.sortBy ? (state.sortAsc ? '▲' : '▼') : '';
    }
  }

  function onHeaderSort(key) {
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

  function updateScopeUI() {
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
    if (state.searchEntireDisk) {
      el.btnScopeEntireDisk.classList.add('active');
      el.btnScopeEntireDisk.title = 'Searching Entire Disk. Click to search inside current folder';
    } else {
      el.btnScopeEntireDisk.classList.remove('active');
      el.btnScopeEntireDisk.title = 'Click to search across Entire Disk (/) instead of current folder';
    }
  }

  // Adds an option for a folder before the select's last ("Choose ...") option when none has that value.
  function ensureFolderOption(select, folder) {
    const exists = Array.from(select.options).some((o) => o.value === folder);
    if (!exists) {
      const opt = document.createElement('option');
      opt.value = folder;
      opt.textContent = '📁 ' + (lastSegment(folder) || folder);
      select.insertBefore(opt, select.options[select.options.length - 1]);
    }
    select.value = folder;
  }

  function onInput() {
    state.query = el.searchInput.value;
    if (state.mode === 'browse') setSearchModeBadge();
    el.btnClearSearch.style.display = state.query ? '' : 'none';
    if (debounceTimer) clearTimeout(debounceTimer);
    debounceTimer = setTimeout(() => { debounceTimer = null; fetchResults(); }, 35);
  }

  function clearSearch() {
    el.searchInput.value = '';
    state.query = '';
    el.btnClearSearch.style.display = 'none';
    fetchResults();
    el.searchInput.focus();
  }

  async function onScopeChange() {
    const value = el.searchScopeSelect.value;
    if (value === 'custom') {
      try {
        const res = await fetch('/api/select-folder');
        const data = await res.json();
        if (data && data.success === true && data.selected) {
          ensureFolderOption(el.searchScopeSelect, data.selected);
          state.folderFilter = data.selected;
        } else {
          el.searchScopeSelect.value = state.folderFilter;
          return;
        }
      } catch (err) {
        console.error('Custom folder select failed:', err);
        el.searchScopeSelect.value = state.folderFilter;
        return;
      }
    } else {
      state.folderFilter = value;
    }
    // An explicit scope choice replaces the folder scope that the last listing left behind.
    state.browsePath = '/';
    el.btnApps.classList.toggle('btn-apps-active', state.folderFilter === APPS_FOLDER);
    state.searchEntireDisk = false;
    setSearchModeBadge();
    updateScopeUI();
    fetchResults();
  }

  function onEntireDisk() {
    state.searchEntireDisk = !state.searchEntireDisk;
    if (state.searchEntireDisk) {
      el.searchScopeSelect.value = '';
      el.btnApps.classList.remove('btn-apps-active');
    }
    updateScopeUI();
    if (state.query.trim() !== '') {
      setSearchModeBadge();
      fetchResults();
    } else if (state.mode === 'search') {
      fetchResults();
    }
    el.searchInput.focus();
  }

  function onApps() {
    el.searchInput.value = '';
    state.query = '';
    el.btnClearSearch.style.display = 'none';
    if (state.folderFilter === APPS_FOLDER && state.mode === 'search') {
      state.folderFilter = '';
      el.searchScopeSelect.value = '';
      el.btnApps.classList.remove('btn-apps-active');
    } else {
      state.folderFilter = APPS_FOLDER;
      el.searchScopeSelect.value = APPS_FOLDER;
      el.btnApps.classList.add('btn-apps-active');
    }
    state.browsePath = '/';
    state.searchEntireDisk = false;
    setSearchModeBadge();
    updateScopeUI();
    fetchResults();
  }

  function onContentSwitch() {
    state.searchContent = el.chkContentSearch.checked;
    el.chkContentSearch.closest('label').classList.toggle('checked', state.searchContent);
    if (state.query.trim() !== '') fetchResults();
    el.searchInput.focus();
  }

  function renderExclusionChips() {
    el.exclusionChips.innerHTML = state.excludeExts.map((ext) =>
      '<span class="chip">.' + escapeHtml(ext) +
      ' <span class="chip-remove" title="Remove exclusion" data-ext="' + escapeHtml(ext) + '">✕</span></span>').join('');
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

  // Shows a root in the Location select: "/" and the home folder by their own options, any other
  // folder by its option (inserted when missing).
  function showRootInSelect(root) {
    if (!root || root === '/') el.indexRootSelect.value = '/';
    else if (root === '~' || isHomeRoot(root)) el.indexRootSelect.value = '~';
    else ensureFolderOption(el.indexRootSelect, root);
  }

  function resetRootSelect() {
    showRootInSelect(state.currentRoot);
  }

  async function onRootChange() {
    const value = el.indexRootSelect.value;
    if (value === 'custom') {
      try {
        const res = await fetch('/api/select-folder?set_root=true');
        const data = await res.json();
        if (data && data.success === true && data.selected) {
          ensureFolderOption(el.indexRootSelect, data.selected);
          state.currentRoot = data.selected;
          setTimeout(fetchResults, 300);
        } else {
          resetRootSelect();
        }
      } catch (err) {
        console.error('Select folder error:', err);
        resetRootSelect();
      }
      return;
    }
    if (value === '/' || value === '~') {
      try {
        await postJSON('/api/scan', { path: value, clear: true });
        state.currentRoot = value;
        setTimeout(fetchResults, 300);
      } catch (err) {
        console.error('Scan root error:', err);
      }
    }
  }

  function isHomeRoot(root) {
    return (root.includes('/Users/') || root.startsWith('/home/')) && root.split('/').length <= 3;
  }

  async function pollStatus() {
    try {
      const res = await fetch('/api/status');
      if (!res.ok) return;
      const s = await res.json();
      state.totalIndexed = s.indexed_count || 0;
      state.isScanning = !!s.is_scanning;
      state.currentRoot = s.root_path || '';
      state.liveEvents = s.events_handled || 0;
      if (document.activeElement !== el.indexRootSelect && state.currentRoot) showRootInSelect(state.currentRoot);
      el.statusIndexedTotal.textContent = grouped(state.totalIndexed) + ' objects indexed';
      el.eventsCounter.textContent = grouped(state.liveEvents) + ' live events';
      if (state.isScanning) {
        el.refreshIcon.classList.add('spinning');
        el.fseventsDot.className = 'dot-indicator scanning';
        el.fseventsText.textContent = 'Indexing files...';
      } else {
        el.refreshIcon.classList.remove('spinning');
        el.fseventsDot.className = 'dot-indicator active';
        el.fseventsText.textContent = 'FSEvents Active';
      }
    } catch (err) {
      console.error('Status poll error:', err);
    }
  }

  // ---------- columns ----------

  function headerCell(key) {
    return el.headerRow ? el.headerRow.querySelector('th[data-sort="' + key + '"]') : null;
  }

  function setupColumns() {
    if (!el.table || !el.headerRow) return;
    try {
      const raw = localStorage.getItem(ORDER_KEY);
      if (raw) {
        const order = JSON.parse(raw);
        if (Array.isArray(order) && order.length === 6 && DEFAULT_ORDER.every((k) => order.includes(k))) {
          state.columnOrder = order.slice();
        }
      }
    } catch (err) {
      console.warn('Could not load column order:', err);
    }
    for (const key of state.columnOrder) {
      const th = headerCell(key);
      if (th) el.headerRow.appendChild(th);
    }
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
    for (const key of DEFAULT_ORDER) {
      const th = headerCell(key);
      if (th) th.style.width = widths[key];
    }
    let dragged = null;
    let dragNote = false;
    for (const th of el.headerRow.querySelectorAll('th')) {
      th.draggable = true;
      const handle = th.querySelector('.resizer');
      if (handle) {
        handle.addEventListener('mousedown', (e) => {
          e.preventDefault();
          e.stopPropagation();
          const startX = e.pageX;
          const startW = th.getBoundingClientRect().width;
          handle.classList.add('resizing');
          const onMove = (ev) => { th.style.width = Math.max(50, startW + (ev.pageX - startX)) + 'px'; };
          const onUp = () => {
            // Released inside the header cell, the press still makes a click on the cell: it
            // must not sort (the cell can stop shrinking while the pointer goes on).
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
      th.addEventListener('dragstart', (e) => {
        if (e.target && e.target.classList && e.target.classList.contains('resizer')) { e.preventDefault(); return; }
        dragged = th;
        dragNote = true;
        th.classList.add('dragging');
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', th.getAttribute('data-sort') || '');
      });
      th.addEventListener('dragover', (e) => {
        if (!dragged || th === dragged) return;
        e.preventDefault();
        const r = th.getBoundingClientRect();
        const left = e.clientX < r.left + r.width / 2;
        th.classList.toggle('drag-over-left', left);
        th.classList.toggle('drag-over-right', !left);
      });
      th.addEventListener('dragleave', () => th.classList.remove('drag-over-left', 'drag-over-right'));
      th.addEventListener('drop', (e) => {
        e.preventDefault();
        th.classList.remove('drag-over-left', 'drag-over-right');
        if (!dragged || th === dragged) return;
        const r = th.getBoundingClientRect();
        const before = e.clientX < r.left + r.width / 2;
        const fromKey = dragged.getAttribute('data-sort');
        const toKey = th.getAttribute('data-sort');
        if (!fromKey || !toKey || fromKey === toKey) return;
        if (before) th.before(dragged); else th.after(dragged);
        const order = state.columnOrder.filter((k) => k !== fromKey);
        const pos = order.indexOf(toKey);
        order.splice(before ? pos : pos + 1, 0, fromKey);
        state.columnOrder = order;
        saveOrder();
        for (const row of resultRows()) {
          const cells = state.columnOrder.map((k) => row.querySelector(':scope > td.col-' + k));
          for (const c of cells) if (c) row.appendChild(c);
        }
      });
      th.addEventListener('dragend', () => {
        th.classList.remove('dragging');
        if (dragged) dragged.classList.remove('dragging');
        for (const h of el.headerRow.querySelectorAll('th')) h.classList.remove('drag-over-left', 'drag-over-right');
        dragged = null;
        setTimeout(() => { dragNote = false; }, 50);
      });
      // Capturing listener: a click that ends a drag is swallowed before the sort handler.
      th.addEventListener('click', (e) => {
        if (dragNote) { dragNote = false; e.stopImmediatePropagation(); e.preventDefault(); }
      }, true);
    }
  }

  function saveWidths() {
    try {
      const out = {};
      for (const key of state.columnOrder) {
        const th = headerCell(key);
        if (!th) continue;
        out[key] = th.style.width || Math.round(th.getBoundingClientRect().width) + 'px';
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

  // ---------- browsing and sidebar ----------

  async function browseDirectory(dir, recordHistory = true, target = null) {
    state.mode = 'browse';
    state.browsePath = dir || '/';
    state.searchEntireDisk = false;
    if (recordHistory) {
      if (state.historyIndex < state.historyStack.length - 1) {
        state.historyStack.splice(state.historyIndex + 1);
      }
      if (state.historyStack[state.historyStack.length - 1] !== state.browsePath) {
        state.historyStack.push(state.browsePath);
      }
      state.historyIndex = state.historyStack.length - 1;
    }
    updateHistoryButtons();
    el.modeBadge.textContent = 'Browse Mode';
    el.modeBadge.classList.add('browse');
    el.modeBadge.title = 'In Browse Mode (like a file manager). Click to switch to Instant Search Mode';
    updateScopeUI();
    updateBreadcrumbTrail(state.browsePath);
    updateNavSelection(state.browsePath);
    placeholderRow('Loading folder contents...');
    const asked = state.browsePath;
    const viewId = ++currentViewId;
    try {
      const res = await fetch('/api/browse?path=' + encodeURIComponent(asked));
      if (viewId !== currentViewId) return;
      if (!res.ok) {
        placeholderRow('Unable to access ' + asked);
        return;
      }
      const data = await res.json();
      if (viewId !== currentViewId) return;
      state.parentPath = data.parent || '';
      el.btnNavBack.disabled = state.parentPath === '';
      if (target) {
        state.selectedPaths = new Set([target]);
        state.selectedPath = target;
      }
      renderTable(data.items || []);
      const total = Number(data.total_items) || 0;
      el.badgeMatchCount.textContent = grouped(total) + (total === 1 ? ' item' : ' items');
      el.statusQuerySpeed.textContent = 'Browse: ' + (data.path || '');
      if (target) {
        setTimeout(() => {
          const row = rowForPath(target);
          if (row) row.scrollIntoView({ block: 'center', behavior: 'smooth' });
        }, 50);
      }
    } catch (err) {
      if (viewId !== currentViewId) return;
      console.error('Browse error:', err);
      placeholderRow('Error loading directory: ' + (err && err.message ? err.message : String(err)));
    }
  }

  function updateHistoryButtons() {
    el.btnNavHistoryBack.disabled = state.historyIndex <= 0;
    el.btnNavHistoryForward.disabled = state.historyIndex >= state.historyStack.length - 1;
  }

  function navigateHistoryBack() {
    if (state.historyIndex > 0) {
      state.historyIndex--;
      browseDirectory(state.historyStack[state.historyIndex], false);
    }
  }

  function navigateHistoryForward() {
    if (state.historyIndex < state.historyStack.length - 1) {
      state.historyIndex++;
      browseDirectory(state.historyStack[state.historyIndex], false);
    }
  }

  function switchToSearchMode() {
    setSearchModeBadge();
    updateScopeUI();
    fetchResults();
  }

  // Crumbs are built for absolute paths; a path given as "~" or "~/..." gets a first crumb "~" for
  // the home folder, since the listing route expands a leading "~" only.
  function updateBreadcrumbTrail(path) {
    const p = String(path || '/');
    const parts = p.split('/').filter((s) => s !== '');
    const home = p === '~' || p.startsWith('~/');
    let html = '';
    if (home) {
      html = '<span class="breadcrumb-item' + (parts.length === 1 ? ' active' : '') + '" data-path="~">🏠 ~</span>';
    } else {
      html = '<span class="breadcrumb-item' + (parts.length === 0 ? ' active' : '') + '" data-path="/">💾 /</span>';
    }
    for (let i = home ? 1 : 0; i < parts.length; i++) {
      const crumbPath = home ? '~/' + parts.slice(1, i + 1).join('/') : '/' + parts.slice(0, i + 1).join('/');
      html += '<span class="breadcrumb-separator">›</span><span class="breadcrumb-item' +
        (i === parts.length - 1 ? ' active' : '') + '" data-path="' + escapeHtml(crumbPath) + '">' +
        escapeHtml(parts[i]) + '</span>';
    }
    el.breadcrumbTrail.innerHTML = html;
  }

  function updateNavSelection(path) {
    const items = document.querySelectorAll('.sidebar-disk-item, .sidebar-nav-item');
    for (const item of items) {
      const p = item.getAttribute('data-path') || '';
      const active = p === path || (p !== '/' && p !== '' && path.startsWith(p));
      item.classList.toggle('active', active);
    }
  }

  async function loadDisks() {
    try {
      const res = await fetch('/api/disks');
      if (!res.ok) return;
      const data = await res.json();
      state.disks = Array.isArray(data.disks) ? data.disks : [];
      if (state.disks.length === 0) {
        el.sidebarDiskList.innerHTML = '<div class="sidebar-empty">No disks detected</div>';
        return;
      }
      el.sidebarDiskList.innerHTML = state.disks.map((d) => {
        const pct = Number(d.used_percent) || 0;
        const cls = pct > 90 ? ' high' : pct > 75 ? ' warn' : '';
        const free = formatBytes(d.free_bytes);
        const tip = d.name + ' (' + d.mount_point + ') - ' + free + ' free of ' + formatBytes(d.total_bytes);
        return '<div class="sidebar-disk-item" data-path="' + escapeHtml(d.mount_point) + '" title="' + escapeHtml(tip) + '">' +
          '<div class="disk-line"><span class="disk-icon">' + escapeHtml(d.icon || '💾') + '</span>' +
          '<div class="disk-info"><div class="disk-name">' + escapeHtml(d.name) + '</div>' +
          '<div class="disk-capacity">' + escapeHtml(free) + ' free</div></div></div>' +
          '<div class="disk-progress-bar"><div class="disk-progress-fill' + cls + '" style="width:' + pct + '%"></div></div></div>';
      }).join('');
    } catch (err) {
      console.error('Failed to load disks:', err);
      el.sidebarDiskList.innerHTML = '<div class="sidebar-empty">Error loading disks</div>';
    }
  }

  function openLocation(path) {
    if (!path) return;
    const parts = String(path).split('/').filter((s) => s !== '');
    const folder = '/' + parts.slice(0, -1).join('/');
    browseDirectory(folder, true, path);
  }

  function onRowDoubleClick(e) {
    const row = e.target.closest('tr[data-path]');
    if (!row) return;
    const path = row.getAttribute('data-path');
    if (rowIsFolder(row) && !path.endsWith('.app')) browseDirectory(path, true);
    else openPath(path);
  }

  function setupSidebarResizer() {
    el.sidebarResizer.addEventListener('mousedown', (e) => {
      e.preventDefault();
      el.sidebarResizer.classList.add('resizing');
      document.body.style.cursor = 'col-resize';
      const onMove = (ev) => {
        const w = Math.min(400, Math.max(160, ev.clientX));
        el.sidebar.style.width = w + 'px';
      };
      const onUp = () => {
        el.sidebarResizer.classList.remove('resizing');
        document.body.style.cursor = '';
        window.removeEventListener('mousemove', onMove);
        window.removeEventListener('mouseup', onUp);
      };
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseup', onUp);
    });
  }

  // ---------- selection, context menu, keyboard ----------

  function syncSelectionDOM() {
    const n = state.selectedPaths.size;
    el.btnRename.disabled = !(n === 1 && !state.isRenaming);
    el.btnCopyFile.disabled = n === 0;
    el.btnCutFile.disabled = n === 0;
    el.btnDelete.disabled = n === 0;
    el.btnShare.disabled = n === 0;
    el.btnPasteFile.disabled = state.clipboardPaths.length === 0;
    el.btnNewFolder.disabled = false;
    for (const row of resultRows()) {
      row.classList.toggle('selected', state.selectedPaths.has(row.getAttribute('data-path')));
    }
  }

  function onRowClick(e) {
    const row = e.target.closest('tr[data-path]');
    if (!row || !el.tableBody.contains(row)) return;
    if (e.target.classList && e.target.classList.contains('rename-input')) return;
    const path = row.getAttribute('data-path');
    const idx = parseInt(row.getAttribute('data-idx'), 10);
    const rows = resultRows();
    const cmd = e.metaKey || e.ctrlKey;
    if (e.shiftKey && state.lastSelectedIdx >= 0) {
      if (!cmd) state.selectedPaths.clear();
      const lo = Math.min(state.lastSelectedIdx, idx);
      const hi = Math.max(state.lastSelectedIdx, idx);
      for (let i = lo; i <= hi && i < rows.length; i++) state.selectedPaths.add(rows[i].getAttribute('data-path'));
      state.selectedPath = path;
    } else if (cmd) {
      if (state.selectedPaths.has(path)) {
        state.selectedPaths.delete(path);
        if (state.selectedPath === path) {
          const first = state.selectedPaths.values().next();
          state.selectedPath = first.done ? null : first.value;
        }
      } else {
        state.selectedPaths.add(path);
        state.selectedPath = path;
      }
      state.lastSelectedIdx = idx;
    } else {
      state.selectedPaths = new Set([path]);
      state.selectedPath = path;
      state.lastSelectedIdx = idx;
    }
    syncSelectionDOM();
  }

  function onRowContextMenu(e) {
    const row = e.target.closest('tr[data-path]');
    if (!row) return;
    const path = row.getAttribute('data-path');
    const nameSpan = row.querySelector('.file-name-text');
    const name = nameSpan ? nameSpan.textContent : lastSegment(path);
    showContextMenu(e, path, name, rowIsFolder(row), row);
  }

  function showContextMenu(e, path, name, isDir, row) {
    e.preventDefault();
    if (!state.selectedPaths.has(path)) {
      state.selectedPaths = new Set([path]);
      state.selectedPath = path;
      state.lastSelectedIdx = row ? parseInt(row.getAttribute('data-idx'), 10) : -1;
      syncSelectionDOM();
    }
    const paths = state.selectedPaths.size > 0 ? Array.from(state.selectedPaths) : [path];
    contextTarget = { path, name, isDir, row, paths };
    el.contextMenuDeleteLabel.textContent = paths.length > 1 ? 'Move ' + paths.length + ' items to Trash' : 'Move to Trash';
    const menu = el.contextMenu;
    menu.style.visibility = 'hidden';
    menu.style.left = '-9999px';
    menu.style.top = '-9999px';
    menu.classList.add('show');
    const rect = menu.getBoundingClientRect();
    const width = rect.width || 220;
    const height = rect.height || 360;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const M = 10;
    let x = e.clientX;
    let y = e.clientY;
    if (x + width > W - M) {
      x = x - width;
      if (x < M) x = W - width - M;
    }
    if (y + height > H - M) {
      if (y - height >= M) y = y - height;
      else if (y > H - y) y = Math.max(M, y - height);
      else y = Math.min(y, H - height - M);
    }
    x = Math.max(M, Math.min(x, W - width - M));
    y = Math.max(M, Math.min(y, H - height - M));
    menu.style.left = Math.round(x) + 'px';
    menu.style.top = Math.round(y) + 'px';
    menu.style.visibility = 'visible';
    if (row) {
      const rr = row.getBoundingClientRect();
      const cr = el.tableContainer.getBoundingClientRect();
      // The menu's own bring-into-view scroll does not hide it.
      suppressScrollHide = true;
      if (rr.bottom > cr.bottom - 10) el.tableContainer.scrollTop += rr.bottom - cr.bottom + 20;
      else if (rr.top < cr.top + 10) el.tableContainer.scrollTop -= cr.top - rr.top + 20;
      setTimeout(() => { suppressScrollHide = false; }, 100);
    }
  }
  let suppressScrollHide = false;

  function hideContextMenu() {
    el.contextMenu.classList.remove('show');
    el.contextMenu.style.visibility = '';
  }

  function onContextMenuClick(e) {
    const item = e.target.closest('.context-menu-item');
    if (!item) return;
    const action = item.getAttribute('data-action');
    const t = contextTarget || {};
    const path = t.path;
    const paths = t.paths || [];
    hideContextMenu();
    if (!path && paths.length === 0) return;
    switch (action) {
      case 'open': paths.forEach(openPath); break;
      case 'open-location': paths.forEach(openLocation); break;
      case 'reveal': paths.forEach(revealPath); break;
      case 'terminal': paths.forEach(openTerminal); break;
      case 'copy-path': writeClipboardText(paths.join('\n')); break;
      case 'copy-name': writeClipboardText(paths.map(lastSegment).join('\n')); break;
      case 'cut': setFileClipboard(paths, true, 'Failed to cut files:'); break;
      case 'copy-file': setFileClipboard(paths, false, 'Failed to copy files:'); break;
      case 'paste': pasteClipboardFiles(); break;
      case 'new-folder': createNewFolder(); break;
      case 'rename': startInPlaceRename(path, t.row); break;
      case 'share': sharePaths(paths); break;
      case 'delete': deleteSelectedFiles(paths); break;
      default: break;
    }
  }

  function writeClipboardText(text) {
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(text).catch(() => fallbackCopy(text));
      } else {
        fallbackCopy(text);
      }
    } catch (err) {
      fallbackCopy(text);
    }
  }

  function fallbackCopy(text) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.left = '-9999px';
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (err) { /* no visible feedback by design */ }
    ta.remove();
  }

  function selectAllRows() {
    const rows = resultRows();
    state.selectedPaths = new Set(rows.map((r) => r.getAttribute('data-path')));
    if (rows.length > 0) {
      state.selectedPath = rows[0].getAttribute('data-path');
      state.lastSelectedIdx = 0;
    }
    syncSelectionDOM();
  }

  function onKeyDown(e) {
    const key = e.key;
    const cmd = e.metaKey || e.ctrlKey;
    const outside = !isTextField(document.activeElement);
    const hasSel = state.selectedPaths.size > 0;
    const lower = typeof key === 'string' ? key.toLowerCase() : '';
    if (key === 'Escape') {
      closeAllModals();
      hideContextMenu();
    }
    if (cmd && key === 'f') {
      e.preventDefault();
      el.searchInput.focus();
      el.searchInput.select();
    }
    if (cmd && lower === 'a' && outside) {
      e.preventDefault();
      selectAllRows();
    }
    if (outside && hasSel && ((cmd && (key === 'Backspace' || key === 'Delete')) || (key === 'Delete' && !e.metaKey))) {
      e.preventDefault();
      deleteSelectedFiles(Array.from(state.selectedPaths));
    }
    if (key === 'F2' && outside && state.selectedPaths.size === 1) {
      e.preventDefault();
      startInPlaceRename(Array.from(state.selectedPaths)[0]);
    }
    if (cmd && lower === 'c' && !e.shiftKey && outside && hasSel) {
      e.preventDefault();
      copySelection(false);
    }
    if (cmd && lower === 'x' && !e.shiftKey && outside && hasSel) {
      e.preventDefault();
      copySelection(true);
    }
    if (cmd && lower === 'v' && !e.shiftKey && outside) {
      e.preventDefault();
      pasteClipboardFiles();
    }
    if (cmd && e.shiftKey && lower === 'n') {
      e.preventDefault();
      createNewFolder();
    }
    if (cmd && lower === 'l' && !e.shiftKey && outside && hasSel) {
      e.preventDefault();
      openLocation(Array.from(state.selectedPaths)[0]);
    }
    if (cmd && lower === 't' && !e.shiftKey && outside && hasSel) {
      e.preventDefault();
      Array.from(state.selectedPaths).forEach(openTerminal);
    }
    if (outside && ((cmd && key === '[') || (e.altKey && key === 'ArrowLeft'))) {
      e.preventDefault();
      navigateHistoryBack();
    }
    if (outside && ((cmd && key === ']') || (e.altKey && key === 'ArrowRight'))) {
      e.preventDefault();
      navigateHistoryForward();
    }
    if (outside && (key === 'Backspace' || (cmd && key === 'ArrowUp')) && state.mode === 'browse' && state.parentPath) {
      e.preventDefault();
      browseDirectory(state.parentPath, true);
    }
  }

  // ---------- file operations ----------

  async function openPath(path) {
    try { await postJSON('/api/open', { path }); } catch (err) { console.error('Failed to open file:', err); }
  }

  async function revealPath(path) {
    try { await postJSON('/api/reveal', { path }); } catch (err) { console.error('Failed to reveal file:', err); }
  }

  async function openTerminal(path) {
    try { await postJSON('/api/terminal', { path }); } catch (err) { console.error('Failed to open in Terminal:', err); }
  }

  async function sharePaths(paths) {
    if (!paths || paths.length === 0) return;
    try { await postJSON('/api/share', { paths }); } catch (err) { console.error('Failed to share files:', err); }
  }

  async function setFileClipboard(paths, isCut, failText) {
    try {
      await postJSON('/api/clipboard/file', { paths, is_cut: isCut });
    } catch (err) {
      console.error(failText, err);
      return;
    }
    state.clipboardPaths = paths.slice();
    state.clipboardIsCut = isCut;
    syncSelectionDOM();
    for (const row of resultRows()) row.classList.remove('cut-item');
    if (isCut) {
      const set = new Set(paths);
      for (const row of resultRows()) if (set.has(row.getAttribute('data-path'))) row.classList.add('cut-item');
    }
  }

  function copySelection(isCut) {
    if (state.selectedPaths.size === 0) return;
    setFileClipboard(Array.from(state.selectedPaths), isCut, isCut ? 'Failed to cut:' : 'Failed to copy:');
  }

  function destinationFolder() {
    let dest = state.browsePath;
    if (state.mode === 'search') {
      if (state.selectedPath) {
        const row = rowForPath(state.selectedPath);
        if (row && rowIsFolder(row)) {
          dest = state.selectedPath;
        } else {
          const i = state.selectedPath.lastIndexOf('/');
          dest = i > 0 ? state.selectedPath.slice(0, i) : '/';
        }
      } else if (state.folderFilter && state.folderFilter !== APPS_FOLDER) {
        dest = state.folderFilter;
      }
    }
    return dest;
  }

  async function pasteClipboardFiles() {
    const dest = destinationFolder();
    const pasted = state.clipboardPaths;
    const wasCut = state.clipboardIsCut;
    try {
      const res = await postJSON('/api/clipboard/paste', { target_dir: dest, paths: pasted, is_cut: wasCut });
      if (!res.ok) {
        const text = (await res.text()).trim();
        alert('Failed to paste files: ' + text);
        return;
      }
      const data = await res.json();
      if (data.success === true) {
        // Only the cut that was pasted is emptied: a copy or cut made while the paste was on its
        // way stays on the clipboard.
        if (wasCut && state.clipboardPaths === pasted) {
          state.clipboardPaths = [];
          state.clipboardIsCut = false;
        }
        syncSelectionDOM();
        if (state.mode === 'browse') browseDirectory(dest, true);
        else fetchResults();
      } else {
        alert('Failed to paste files: ' + (Array.isArray(data.failed) ? data.failed.join(', ') : ''));
      }
    } catch (err) {
      console.error('Paste error:', err);
    }
  }

  async function createNewFolder() {
    const dest = destinationFolder();
    const answer = prompt('New Folder Name:', 'untitled folder');
    if (answer === null || answer.trim() === '') return;
    try {
      const res = await postJSON('/api/mkdir', { target_dir: dest, name: answer.trim() });
      let ok = false;
      if (res.ok) {
        const data = await res.json();
        ok = data.success === true;
      }
      if (!ok) {
        alert('Failed to create folder.');
        return;
      }
      if (state.mode === 'browse') await browseDirectory(dest, true);
      else fetchResults();
    } catch (err) {
      console.error('Mkdir error:', err);
    }
  }

  function startInPlaceRename(path, menuRow) {
    if (!path || state.isRenaming) return;
    let row = menuRow && el.tableBody.contains(menuRow) ? menuRow : rowForPath(path);
    if (!row) return;
    const block = row.querySelector('.file-name-cell');
    const span = row.querySelector('.file-name-text');
    if (!block || !span) return;
    const oldName = span.textContent;
    const isDir = rowIsFolder(row);
    state.isRenaming = true;
    syncSelectionDOM();
    span.style.display = 'none';
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename-input';
    input.value = oldName;
    input.spellcheck = false;
    input.setAttribute('autocomplete', 'off');
    block.appendChild(input);
    input.focus();
    const dot = oldName.lastIndexOf('.');
    if (dot > 0 && !isDir && !oldName.endsWith('.app')) input.setSelectionRange(0, dot);
    else input.select();

    let finished = false;
    const finish = async (commit) => {
      if (finished) return;
      finished = true;
      state.isRenaming = false;
      const newName = input.value.trim();
      input.remove();
      span.style.display = '';
      syncSelectionDOM();
      if (!commit || newName === '' || newName === oldName) return;
      let res;
      let data;
      try {
        res = await postJSON('/api/rename', { old_path: path, new_name: newName });
        if (!res.ok) {
          const text = (await res.text()).trim();
          alert('Rename failed: ' + text);
          return;
        }
        data = await res.json();
      } catch (err) {
        console.error('Rename request error:', err);
        alert('Rename failed: Network error');
        return;
      }
      if (!data || data.success !== true) {
        alert('Rename failed: ' + ((data && data.message) || 'Error renaming file'));
        return;
      }
      const newPath = data.new_path;
      span.textContent = newName;
      block.title = newName;
      row.setAttribute('data-path', newPath);
      const pathCell = row.querySelector('td.col-path');
      if (pathCell) {
        pathCell.textContent = newPath;
        pathCell.title = newPath;
      }
      if (state.selectedPaths.has(path)) {
        const list = Array.from(state.selectedPaths).map((p) => (p === path ? newPath : p));
        state.selectedPaths = new Set(list);
        if (state.selectedPath === path) state.selectedPath = newPath;
      }
      syncSelectionDOM();
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    // A blur that comes from a re-render removing the row is not the user leaving the field:
    // committing then would rename the item to whatever was typed so far, so it cancels. The
    // browser sends that blur while the row is still attached, hence the check a microtask later.
    input.addEventListener('blur', () => queueMicrotask(() => finish(input.isConnected && el.tableBody.contains(row))));
    input.addEventListener('click', (e) => e.stopPropagation());
    input.addEventListener('dblclick', (e) => e.stopPropagation());
    // A re-render that removes the row ends the rename so the page does not stay in renaming state.
    const watcher = new MutationObserver(() => {
      if (!input.isConnected) {
        watcher.disconnect();
        if (!finished) {
          finished = true;
          state.isRenaming = false;
          syncSelectionDOM();
        }
      }
    });
    watcher.observe(el.tableBody, { childList: true, subtree: true });
  }

  function deleteSelectedFiles(paths) { return promptDeleteFiles(paths); }

  async function promptDeleteFiles(paths) {
    if (!paths || paths.length === 0) return;
    pendingDeletePaths = paths.slice();
    const apps = paths.filter((p) => p.toLowerCase().endsWith('.app'));
    if (apps.length > 0) {
      try {
        const res = await postJSON('/api/check-running', { paths: apps });
        const data = await res.json();
        if (data && data.has_running === true && Array.isArray(data.running) && data.running.length > 0) {
          pendingRunningPaths = data.running.slice();
          const names = data.running.map((p) => lastSegment(p).replace(/\.app$/, '')).join(', ');
          el.killRunningModalMessage.innerHTML = '<b>"' + escapeHtml(names) + '"</b> is currently running.<br><br>' +
            'Do you want to force quit / kill the application and move it to Trash?';
          el.modalBackdrop.classList.add('show');
          el.killRunningModal.classList.add('show');
          return;
        }
      } catch (err) {
        console.warn('Check running error:', err);
      }
    }
    el.deleteModalMessage.textContent = paths.length === 1
      ? 'Are you sure you want to move "' + lastSegment(paths[0]) + '" to the Trash?'
      : 'Are you sure you want to move ' + paths.length + ' selected items to the Trash?';
    el.modalBackdrop.classList.add('show');
    el.deleteModal.classList.add('show');
  }

  async function executeDeleteFiles(paths, killRunning) {
    for (const p of paths) {
      state.selectedPaths.delete(p);
      const row = rowForPath(p);
      if (row) row.remove();
    }
    if (!state.selectedPaths.has(state.selectedPath)) {
      const first = state.selectedPaths.values().next();
      state.selectedPath = first.done ? null : first.value;
    }
    syncSelectionDOM();
    try {
      const res = await postJSON('/api/delete', { paths, kill_running: killRunning });
      await res.json();
      setTimeout(fetchResults, 200);
    } catch (err) {
      console.error('Delete request failed:', err);
      fetchResults();
    }
  }

  // ---------- settings and maintenance ----------

  function updateDebugUI(on) {
    debugLoggingEnabled = !!on;
    el.chkDebugLogging.checked = debugLoggingEnabled;
    el.btnToggleDebug.textContent = debugLoggingEnabled ? '🐛 Debug: ON' : '🐛 Debug: OFF';
    el.btnToggleDebug.style.opacity = debugLoggingEnabled ? '1' : '0.7';
    el.btnToggleDebug.title = debugLoggingEnabled
      ? 'Verbose Console Debug Logging is ON (Click to turn OFF)'
      : 'Verbose Console Debug Logging is OFF (Click to turn ON)';
  }

  async function setDebugLogging(on) {
    updateDebugUI(on);
    try { await postJSON('/api/debug-log', { enabled: !!on }); } catch (err) { console.error('Failed to toggle debug logging:', err); }
  }

  function renderContentDirsList() {
    if (state.contentIndexedDirs.length === 0) {
      el.contentDirsList.innerHTML = '<div class="content-dir-empty">No folders configured. Click "+ Add Folder" to choose directories.</div>';
      return;
    }
    el.contentDirsList.innerHTML = state.contentIndexedDirs.map((d, i) =>
      '<div class="content-dir-item"><span class="content-dir-path" title="' + escapeHtml(d) + '">📁 ' + escapeHtml(d) + '</span>' +
      '<button class="btn-remove-content-dir" title="Remove directory" data-idx="' + i + '">✕</button></div>').join('');
  }

  function showContentOptions() {
    el.contentIndexingOptions.style.display = state.contentIndexingEnabled ? '' : 'none';
  }

  async function saveContentSettings() {
    try {
      await postJSON('/api/settings', {
        content_indexing_enabled: state.contentIndexingEnabled,
        content_indexed_dirs: state.contentIndexedDirs.slice(),
        content_max_file_size_kb: state.contentMaxFileSizeKB,
      });
      updateContentIndexStatus();
    } catch (err) {
      console.error('Failed to save content settings:', err);
    }
  }

  async function updateContentIndexStatus() {
    try {
      const res = await fetch('/api/content-index/status');
      if (!res.ok) return;
      const s = await res.json();
      let text;
      if (s.indexing === true) text = '⚡ Indexing in progress... (' + grouped(s.docs) + ' files)';
      else if (s.enabled === true) text = '✓ Indexed: ' + grouped(s.docs) + ' files, ' + grouped(s.terms) + ' unique terms';
      else text = 'Content indexing is currently turned off.';
      el.contentIndexStatusText.textContent = text;
    } catch (err) {
      /* silent by design */
    }
  }

  function startReindex() {
    postJSON('/api/content-index/reindex').catch((err) => console.error('Reindex error:', err));
  }

  async function onContentIndexingToggle() {
    state.contentIndexingEnabled = el.toggleContentIndexing.checked;
    showContentOptions();
    await saveContentSettings();
    if (state.contentIndexingEnabled && state.contentIndexedDirs.length > 0) startReindex();
  }

  async function loadSettings() {
    try {
      const res = await fetch('/api/settings');
      const s = await res.json();
      if (typeof s.hotkey_option_space === 'boolean') el.toggleOptionSpace.checked = s.hotkey_option_space;
      if (typeof s.launch_at_login === 'boolean') el.toggleLaunchLogin.checked = s.launch_at_login;
      if (typeof s.content_indexing_enabled === 'boolean') {
        state.contentIndexingEnabled = s.content_indexing_enabled;
        el.toggleContentIndexing.checked = s.content_indexing_enabled;
        showContentOptions();
      }
      if (Array.isArray(s.content_indexed_dirs)) {
        state.contentIndexedDirs = s.content_indexed_dirs.slice();
        renderContentDirsList();
      }
      if (typeof s.content_max_file_size_kb === 'number') {
        state.contentMaxFileSizeKB = s.content_max_file_size_kb;
        el.selectMaxFileSizeKB.value = String(s.content_max_file_size_kb);
      }
      if (typeof s.debug_logging === 'boolean') updateDebugUI(s.debug_logging);
      updateContentIndexStatus();
    } catch (err) {
      console.warn('Could not fetch settings:', err);
    }
  }

  async function onAddContentFolder() {
    try {
      const res = await fetch('/api/select-folder');
      const data = await res.json();
      if (data && data.success === true && data.selected && !state.contentIndexedDirs.includes(data.selected)) {
        state.contentIndexedDirs.push(data.selected);
        renderContentDirsList();
        await saveContentSettings();
        startReindex();
      }
    } catch (err) {
      console.error('Error selecting content folder:', err);
    }
  }

  async function onFullRefresh() {
    el.refreshIcon.classList.add('spinning');
    try {
      await postJSON('/api/scan', { path: state.currentRoot, clear: true });
      setTimeout(fetchResults, 500);
    } catch (err) {
      console.error('Refresh error:', err);
    }
  }

  async function onRefreshContent() {
    el.refreshContentIcon.classList.add('spinning');
    try {
      await postJSON('/api/content-index/reindex');
      setTimeout(() => {
        el.refreshContentIcon.classList.remove('spinning');
        if (state.searchContent) fetchResults();
      }, 1200);
    } catch (err) {
      console.error('Refresh content error:', err);
      el.refreshContentIcon.classList.remove('spinning');
    }
  }

  // ---------- wiring ----------

  function on(id, type, fn) {
    const node = typeof id === 'string' ? $(id) : id;
    if (node) node.addEventListener(type, fn);
  }

  function setupEvents() {
    on(el.searchInput, 'input', onInput);
    on('btnClearSearch', 'click', clearSearch);
    on(el.searchScopeSelect, 'change', onScopeChange);
    on(el.btnScopeEntireDisk, 'click', onEntireDisk);
    on(el.btnApps, 'click', onApps);
    on(el.chkContentSearch, 'change', onContentSwitch);
    on('btnContentSettingsQuick', 'click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      openModal(el.settingsModal);
      if (!el.toggleContentIndexing.checked) {
        el.toggleContentIndexing.checked = true;
        onContentIndexingToggle();
      }
    });
    on(el.exclusionChips, 'click', (e) => {
      const mark = e.target.closest('.chip-remove');
      if (!mark) return;
      const ext = mark.getAttribute('data-ext');
      state.excludeExts = state.excludeExts.filter((x) => x !== ext);
      renderExclusionChips();
      fetchResults();
    });
    on('btnAddExclude', 'click', addExclusion);
    on(el.inputNewExclude, 'keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addExclusion(); } });
    on(el.indexRootSelect, 'change', onRootChange);
    for (const th of el.headerRow.querySelectorAll('th')) {
      th.addEventListener('click', () => { if (!columnResizeEnded) onHeaderSort(th.getAttribute('data-sort')); });
    }

    on(el.btnNavHistoryBack, 'click', navigateHistoryBack);
    on(el.btnNavHistoryForward, 'click', navigateHistoryForward);
    on(el.btnNavBack, 'click', () => { if (state.parentPath) browseDirectory(state.parentPath, true); });
    on(el.modeBadge, 'click', () => {
      if (state.mode === 'browse') switchToSearchMode();
      else browseDirectory(state.browsePath, true);
    });
    on(el.breadcrumbTrail, 'click', (e) => {
      const crumb = e.target.closest('.breadcrumb-item');
      if (crumb) browseDirectory(crumb.getAttribute('data-path'), true);
    });
    on(el.sidebarDiskList, 'click', (e) => {
      const item = e.target.closest('.sidebar-disk-item');
      if (item) browseDirectory(item.getAttribute('data-path'), true);
    });
    on('sidebarFavorites', 'click', (e) => {
      const item = e.target.closest('.sidebar-nav-item');
      if (item) browseDirectory(item.getAttribute('data-path'), true);
    });
    on('btnRefreshDisks', 'click', loadDisks);
    on('btnToggleSidebar', 'click', () => el.sidebar.classList.toggle('collapsed'));
    setupSidebarResizer();

    on(el.btnCopyFile, 'click', () => copySelection(false));
    on(el.btnCutFile, 'click', () => copySelection(true));
    on(el.btnPasteFile, 'click', pasteClipboardFiles);
    on(el.btnNewFolder, 'click', createNewFolder);
    on(el.btnRename, 'click', () => { if (state.selectedPaths.size === 1) startInPlaceRename(Array.from(state.selectedPaths)[0]); });
    on(el.btnDelete, 'click', () => deleteSelectedFiles(Array.from(state.selectedPaths)));
    on(el.btnShare, 'click', () => sharePaths(Array.from(state.selectedPaths)));

    on('btnConfirmDelete', 'click', () => {
      closeAllModals();
      if (pendingDeletePaths.length > 0) {
        const paths = pendingDeletePaths;
        pendingDeletePaths = [];
        executeDeleteFiles(paths, false);
      }
    });
    on('btnConfirmKillRunning', 'click', () => {
      closeAllModals();
      if (pendingDeletePaths.length > 0) {
        const paths = pendingDeletePaths;
        pendingDeletePaths = [];
        pendingRunningPaths = [];
        executeDeleteFiles(paths, true);
      }
    });
    for (const id of ['btnCloseDelete', 'btnCancelDelete', 'btnCloseKillRunning', 'btnCancelKillRunning',
      'btnCloseAbout', 'btnDoneAbout', 'btnCloseCoffee', 'btnDoneCoffee', 'btnCloseSettings', 'btnDoneSettings']) {
      on(id, 'click', closeAllModals);
    }
    on(el.modalBackdrop, 'click', closeAllModals);
    on('btnSettings', 'click', () => openModal(el.settingsModal));
    on('btnAbout', 'click', () => openModal($('aboutModal')));
    on('btnBuyCoffee', 'click', () => openModal($('coffeeModal')));
    on('btnAboutToCoffee', 'click', () => openModal($('coffeeModal')));

    on(el.toggleOptionSpace, 'change', () => {
      postJSON('/api/settings', { hotkey_option_space: el.toggleOptionSpace.checked })
        .catch((err) => console.error('Failed to update hotkey setting:', err));
    });
    on(el.toggleLaunchLogin, 'change', () => {
      postJSON('/api/settings', { launch_at_login: el.toggleLaunchLogin.checked })
        .catch((err) => console.error('Failed to update launch at login setting:', err));
    });
    on(el.toggleContentIndexing, 'change', onContentIndexingToggle);
    on(el.selectMaxFileSizeKB, 'change', () => {
      const n = parseInt(el.selectMaxFileSizeKB.value, 10);
      state.contentMaxFileSizeKB = isNaN(n) ? 2048 : n;
      saveContentSettings();
    });
    on('btnAddContentFolder', 'click', onAddContentFolder);
    on(el.contentDirsList, 'click', (e) => {
      const btn = e.target.closest('.btn-remove-content-dir');
      if (!btn) return;
      const i = parseInt(btn.getAttribute('data-idx'), 10);
      if (i >= 0 && i < state.contentIndexedDirs.length) {
        state.contentIndexedDirs.splice(i, 1);
        renderContentDirsList();
        saveContentSettings();
      }
    });
    on('btnReindexContent', 'click', async () => {
      el.contentIndexStatusText.textContent = '⚡ Starting re-indexing...';
      try {
        await postJSON('/api/content-index/reindex');
        setTimeout(updateContentIndexStatus, 1000);
      } catch (err) {
        console.error('Reindex error:', err);
      }
    });
    on(el.chkDebugLogging, 'change', () => setDebugLogging(el.chkDebugLogging.checked));
    on(el.btnToggleDebug, 'click', () => setDebugLogging(!debugLoggingEnabled));
    on('btnRefresh', 'click', onFullRefresh);
    on('btnRefreshContent', 'click', onRefreshContent);

    document.addEventListener('click', async (e) => {
      const link = e.target.closest && e.target.closest('.btn-open-url');
      if (link) {
        const url = link.getAttribute('data-url');
        if (!url) return;
        try {
          await postJSON('/api/open-url', { url });
        } catch (err) {
          window.open(url, '_blank');
        }
        return;
      }
      const mail = e.target.closest && e.target.closest('.btn-copy-email');
      if (mail) {
        writeClipboardText(mail.getAttribute('data-email') || '');
        mail.textContent = '✓ Copied!';
        setTimeout(() => { mail.textContent = 'Copy Email'; }, 1500);
      }
    });
    window.addEventListener('keydown', onKeyDown);

    loadSettings();
  }

  // ---------- start-up ----------

  el.tableBody.addEventListener('click', onRowClick);
  el.tableBody.addEventListener('dblclick', onRowDoubleClick);
  el.tableBody.addEventListener('contextmenu', onRowContextMenu);
  el.contextMenu.addEventListener('click', onContextMenuClick);
  window.addEventListener('click', (e) => {
    if (!el.contextMenu.contains(e.target)) hideContextMenu();
  });
  window.addEventListener('scroll', (e) => {
    if (suppressScrollHide || el.contextMenu.contains(e.target)) return;
    hideContextMenu();
  }, true);
  window.focusSearch = function () {
    if (!el.searchInput) return;
    el.searchInput.focus();
    el.searchInput.select();
  };
  window.openSettingsModal = function () {
    if (el.settingsModal) openModal(el.settingsModal);
  };

  renderExclusionChips();
  updateSortHeaders();
  setupColumns();
  setupEvents();
  el.searchInput.focus();
  loadDisks();
  pollStatus();
  fetchResults();
  setInterval(pollStatus, 1000);
})();
