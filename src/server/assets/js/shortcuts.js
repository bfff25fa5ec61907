// The keyboard shortcuts: one table that both the key handler and every shown hint (context
// menu, button tooltips) read, so a hint always names a key that works.
//
// Each entry: id (the context menu's action, where it has one), the key combinations, the
// condition under which it acts, and what it does. Every entry is tried for every key press, in
// table order, so one press can act more than once. In a combination, ctrl means Ctrl or the
// Meta key; a modifier the combination leaves out is not looked at; letters match in either
// case unless exactCase is set. A combination with hint false works but is not shown.
import { state } from './state.js';
import { anyModalOpen, closeAllModals, el, isTextField } from './dom.js';
import { selectAllRows, selectedList, selectionSize } from './selection.js';
import { focusSearch } from './search.js';
import { browseParent, navigateHistoryBack, navigateHistoryForward, openLocation } from './browse.js';
import { copyPathsText, copySelection, createNewFolder, pasteClipboardFiles } from './fileops.js';
import { openPath, openTerminal, revealPath } from './desktop.js';
import { startInPlaceRename } from './rename.js';
import { deleteSelectedFiles } from './trash.js';
import { hideContextMenu } from './contextmenu.js';

const outsideWithSelection = (c) => c.outside && c.hasSel;

// Enter acts on the rows only when nothing else would take it: no control has the focus and
// no dialog is open.
const onRows = (c) => c.hasSel && (c.focus === document.body || el.tableContainer.contains(c.focus)) && !anyModalOpen();

const SHORTCUTS = [
  { id: 'close', combos: [{ key: 'Escape' }], keepDefault: true,
    run: () => { closeAllModals(); hideContextMenu(); } },
  { id: 'find', combos: [{ ctrl: true, key: 'f', exactCase: true }], run: focusSearch },
  { id: 'select-all', combos: [{ ctrl: true, key: 'a' }], when: (c) => c.outside, run: selectAllRows },
  { id: 'delete', combos: [{ key: 'Delete', meta: false }, { ctrl: true, key: 'Backspace' }, { ctrl: true, key: 'Delete', hint: false }],
    when: outsideWithSelection, run: () => deleteSelectedFiles(selectedList()) },
  { id: 'rename', combos: [{ key: 'F2' }], when: (c) => c.outside && selectionSize() === 1,
    run: () => startInPlaceRename(selectedList()[0]) },
  { id: 'copy-file', combos: [{ ctrl: true, shift: false, alt: false, key: 'c' }], when: outsideWithSelection, run: () => copySelection(false) },
  { id: 'cut', combos: [{ ctrl: true, shift: false, key: 'x' }], when: outsideWithSelection, run: () => copySelection(true) },
  { id: 'paste', combos: [{ ctrl: true, shift: false, key: 'v' }], when: (c) => c.outside, run: pasteClipboardFiles },
  { id: 'new-folder', combos: [{ ctrl: true, shift: true, key: 'n' }], run: createNewFolder },
  { id: 'open-location', combos: [{ ctrl: true, shift: false, key: 'l' }], when: outsideWithSelection,
    run: () => openLocation(selectedList()[0]) },
  { id: 'terminal', combos: [{ ctrl: true, shift: false, key: 't' }], when: outsideWithSelection,
    run: () => selectedList().forEach(openTerminal) },
  { id: 'history-back', combos: [{ alt: true, key: 'ArrowLeft' }, { ctrl: true, key: '[' }], when: (c) => c.outside, run: navigateHistoryBack },
  { id: 'history-forward', combos: [{ alt: true, key: 'ArrowRight' }, { ctrl: true, key: ']' }], when: (c) => c.outside, run: navigateHistoryForward },
  { id: 'parent', combos: [{ alt: true, key: 'ArrowUp' }, { ctrl: true, key: 'ArrowUp' }, { key: 'Backspace' }],
    when: (c) => c.outside && state.mode === 'browse' && state.parentPath !== '', run: browseParent },
  { id: 'open', combos: [{ ctrl: false, alt: false, shift: false, key: 'Enter' }], when: onRows,
    run: () => selectedList().forEach(openPath) },
  { id: 'reveal', combos: [{ ctrl: true, shift: false, alt: false, key: 'r' }], when: outsideWithSelection,
    run: () => selectedList().forEach(revealPath) },
  { id: 'copy-path', combos: [{ ctrl: true, alt: true, shift: false, key: 'c' }], when: outsideWithSelection,
    run: () => copyPathsText(selectedList()) },
];

function matches(combo, e) {
  const ctrl = e.ctrlKey || e.metaKey;
  if (combo.ctrl !== undefined && combo.ctrl !== ctrl) return false;
  if (combo.meta !== undefined && combo.meta !== e.metaKey) return false;
  if (combo.alt !== undefined && combo.alt !== e.altKey) return false;
  if (combo.shift !== undefined && combo.shift !== e.shiftKey) return false;
  if (typeof e.key !== 'string') return false;
  return combo.exactCase || combo.key.length !== 1 ? e.key === combo.key : e.key.toLowerCase() === combo.key;
}

function onKeyDown(e) {
  const focus = document.activeElement;
  const ctx = { focus, outside: !isTextField(focus), hasSel: selectionSize() > 0 };
  for (const s of SHORTCUTS) {
    if (!s.combos.some((c) => matches(c, e)) || (s.when && !s.when(ctx))) continue;
    if (!s.keepDefault) e.preventDefault();
    s.run();
  }
}

const KEY_NAMES = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→', Escape: 'Esc' };

function comboText(c) {
  const parts = [];
  if (c.ctrl) parts.push('Ctrl');
  if (c.alt) parts.push('Alt');
  if (c.shift) parts.push('Shift');
  parts.push(KEY_NAMES[c.key] || (c.key.length === 1 ? c.key.toUpperCase() : c.key));
  return parts.join('+');
}

// The keys of a shortcut as shown to the user: the first shown combination, or all of them
// joined with " / ". Empty for an id without a shortcut.
function hintText(id, all = false) {
  const entry = SHORTCUTS.find((s) => s.id === id);
  if (!entry) return '';
  const shown = entry.combos.filter((c) => c.hint !== false).map(comboText);
  return all ? shown.join(' / ') : shown[0];
}

// Fills the context menu's hints and appends the keys to the tooltips of the buttons that name
// a shortcut (data-shortcut).
export function setupShortcuts() {
  for (const item of el.contextMenu.querySelectorAll('.context-menu-item')) {
    const hint = item.querySelector('.cm-hint');
    if (hint) hint.textContent = hintText(item.dataset.action);
  }
  for (const button of document.querySelectorAll('[data-shortcut]')) {
    const keys = hintText(button.dataset.shortcut, true);
    if (keys) button.title = button.title + ' (' + keys + ')';
  }
  window.addEventListener('keydown', onKeyDown);
}

