// Element lookup, a small element builder and the dialogs shared by every part of the page.
// Texts from the file system, the server or the user only ever reach the page as text nodes.

export const $ = (id) => document.getElementById(id);

// The page's fixed elements (module scripts run after the document is parsed).
export const el = {
  searchInput: $('searchInput'),
  btnClearSearch: $('btnClearSearch'),
  table: $('resultsTable'),
  tableBody: $('tableBody'),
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

// A value as text: absent values give the empty text rather than "undefined".
function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

// Builds an element. props: className, text, title, and data (dataset entries); children are
// nodes or texts.
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.title !== undefined) node.title = str(props.title);
  if (props.text !== undefined) node.textContent = str(props.text);
  if (props.data) for (const [k, v] of Object.entries(props.data)) node.dataset[k] = str(v);
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

export function on(target, type, fn, options) {
  const node = typeof target === 'string' ? $(target) : target;
  if (node) node.addEventListener(type, fn, options);
}

// True for elements that take typed text: the key bindings leave those alone.
export function isTextField(node) {
  if (!node) return false;
  const tag = node.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag !== 'INPUT') return false;
  const type = (node.getAttribute('type') || 'text').toLowerCase();
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
}

export function openModal(dialog) {
  closeAllModals();
  if (!dialog) return;
  showDialog(dialog);
}

// The element that had the focus before the first dialog opened; it gets it back at the close.
let focusBeforeDialog = null;

// Shows a dialog over the page without closing the others first. The dialog takes the focus,
// and Tab stays inside it while it is open.
export function showDialog(dialog) {
  if (!anyModalOpen()) focusBeforeDialog = document.activeElement;
  el.modalBackdrop.classList.add('show');
  dialog.classList.add('show');
  dialog.focus();
}

export function closeAllModals() {
  const wasOpen = anyModalOpen();
  el.modalBackdrop.classList.remove('show');
  for (const m of el.modals) if (m) m.classList.remove('show');
  if (wasOpen && focusBeforeDialog && document.contains(focusBeforeDialog)) focusBeforeDialog.focus();
  focusBeforeDialog = null;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

// Keeps Tab and Shift+Tab inside the dialog shown last.
function keepFocusInDialog(e) {
  if (e.key !== 'Tab') return;
  const open = el.modals.filter((m) => m && m.classList.contains('show'));
  const dialog = open[open.length - 1];
  if (!dialog) return;
  const items = Array.from(dialog.querySelectorAll(FOCUSABLE)).filter((n) => n.getClientRects().length > 0);
  if (items.length === 0) {
    e.preventDefault();
    dialog.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (!dialog.contains(active) || active === dialog) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

document.addEventListener('keydown', keepFocusInDialog, true);

// Gives the focus to the results table when the element that had it is gone or disabled (the
// rename field removed, the Delete button disabled once its file is in the Trash): the focus
// would otherwise fall to the page's body, and Tab would start over from the top.
export function focusTableIfLost() {
  const active = document.activeElement;
  if (!active || active === document.body || active.disabled || !active.isConnected) el.tableContainer.focus({ preventScroll: true });
}

export function anyModalOpen() {
  return el.modals.some((m) => m && m.classList.contains('show'));
}
