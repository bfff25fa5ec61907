// The page's state record and the few values kept beside it. One instance per page load. Any
// module may read a field; each field is changed by the module that owns it: the view mode and
// Entire Disk by mode.js, the browsed folder and its history by browse.js, the query and sort by
// search.js, the scope and exclusions by scope.js, the index status and root by header.js, the
// column order by columns.js, the content settings by settings.js, the file clipboard by
// fileops.js, the rename in progress by rename.js, the volumes by sidebar.js; each runtime value
// by the one module that uses it. The selection is kept by selection.js itself, the view number
// by view.js.

// Where installed programs' launchers live, and what the Applications scope searches there.
export const APPS_FOLDER = '/usr/share/applications';
export const APPS_PATTERN = '*.desktop';

export const DEFAULT_ORDER = ['name', 'type', 'size', 'modified', 'created', 'path'];
export const DEFAULT_PLACEHOLDER = 'Search filenames or wildcards (e.g. *.app, *.zip, as*.log, report)...';

export const state = {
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

export const runtime = {
  // Search request counter: only the reply to the latest search is rendered.
  currentReqId: 0,
  debounceTimer: null,
  // The target of the context menu last opened: path, name, isDir, row, paths.
  contextTarget: null,
  // The paths the open delete confirmation is about.
  pendingDeletePaths: [],
  debugLoggingEnabled: true,
};
