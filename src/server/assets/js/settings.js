// The Settings dialog: the stored settings loaded once, the switches that send each change, the
// content-indexing folders and status line, and the debug-logging switch with its header button.
import { chooseFolder, get, postJSON } from './api.js';
import { runtime, state } from './state.js';
import { el, h, on, openModal } from './dom.js';
import { grouped } from './format.js';

function updateDebugUI(isOn) {
  runtime.debugLoggingEnabled = !!isOn;
  el.chkDebugLogging.checked = runtime.debugLoggingEnabled;
  el.btnToggleDebug.replaceChildren('🐛', h('span', { className: 'btn-label', text: runtime.debugLoggingEnabled ? ' Debug: ON' : ' Debug: OFF' }));
  el.btnToggleDebug.style.opacity = runtime.debugLoggingEnabled ? '1' : '0.7';
  el.btnToggleDebug.title = runtime.debugLoggingEnabled
    ? 'Verbose Console Debug Logging is ON (Click to turn OFF)'
    : 'Verbose Console Debug Logging is OFF (Click to turn ON)';
}

// Sends one settings change. A save the server could not write (a full disk, say) answers with
// its reason, which the user is shown: the change holds for this run only.
async function saveSetting(url, body, failText) {
  try {
    const res = await postJSON(url, body);
    if (res.ok) return true;
    alert((await res.text()).trim() || failText);
  } catch (err) {
    console.error(failText, err);
  }
  return false;
}

async function setDebugLogging(isOn) {
  updateDebugUI(isOn);
  await saveSetting('/api/debug-log', { enabled: !!isOn }, 'Failed to toggle debug logging:');
}

function renderContentDirsList() {
  if (state.contentIndexedDirs.length === 0) {
    el.contentDirsList.replaceChildren(h('div', { className: 'content-dir-empty',
      text: 'No folders configured. Click "+ Add Folder" to choose directories.' }));
    return;
  }
  el.contentDirsList.replaceChildren(...state.contentIndexedDirs.map((d, i) =>
    h('div', { className: 'content-dir-item' },
      h('span', { className: 'content-dir-path', title: d, text: '📁 ' + d }),
      h('button', { className: 'btn-remove-content-dir', title: 'Remove directory', text: '✕', data: { idx: i } }))));
}

function showContentOptions() {
  el.contentIndexingOptions.style.display = state.contentIndexingEnabled ? '' : 'none';
}

async function saveContentSettings() {
  await saveSetting('/api/settings', {
    content_indexing_enabled: state.contentIndexingEnabled,
    content_indexed_dirs: state.contentIndexedDirs.slice(),
    content_max_file_size_kb: state.contentMaxFileSizeKB,
  }, 'Failed to save content settings:');
  updateContentIndexStatus();
}

// Pending refresh of the status line while content indexing runs.
let statusTimer = null;

// The status line; while indexing runs it is read again every second as long as the dialog is
// open (opening the dialog reads it again).
async function updateContentIndexStatus() {
  try {
    const res = await get('/api/content-index/status');
    if (!res.ok) return;
    const s = await res.json();
    let text;
    if (s.indexing === true) text = '⚡ Indexing in progress... (' + grouped(s.docs) + ' files)';
    else if (s.enabled === true) text = '✓ Indexed: ' + grouped(s.docs) + ' files, ' + grouped(s.terms) + ' unique terms';
    else text = 'Content indexing is currently turned off.';
    el.contentIndexStatusText.textContent = text;
    if (s.indexing === true && statusTimer === null) {
      statusTimer = setTimeout(() => {
        statusTimer = null;
        if (el.settingsModal.classList.contains('show')) updateContentIndexStatus();
      }, 1000);
    }
  } catch (err) {
    /* the status line is a courtesy: failures stay silent */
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
    const res = await get('/api/settings');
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
    const selected = await chooseFolder(false);
    if (selected && !state.contentIndexedDirs.includes(selected)) {
      state.contentIndexedDirs.push(selected);
      renderContentDirsList();
      await saveContentSettings();
      startReindex();
    }
  } catch (err) {
    console.error('Error selecting content folder:', err);
  }
}

function postSetting(body, failText) {
  saveSetting('/api/settings', body, failText);
}

export function openSettingsModal() {
  if (!el.settingsModal) return;
  openModal(el.settingsModal);
  updateContentIndexStatus();
}

export function setupSettings() {
  on('btnSettings', 'click', openSettingsModal);
  on('btnContentSettingsQuick', 'click', (e) => {
    // The button sits inside the Content switch's label: the switch keeps its state.
    e.preventDefault();
    e.stopPropagation();
    openSettingsModal();
    if (!el.toggleContentIndexing.checked) {
      el.toggleContentIndexing.checked = true;
      onContentIndexingToggle();
    }
  });
  on(el.toggleOptionSpace, 'change', () =>
    postSetting({ hotkey_option_space: el.toggleOptionSpace.checked }, 'Failed to update hotkey setting:'));
  on(el.toggleLaunchLogin, 'change', () =>
    postSetting({ launch_at_login: el.toggleLaunchLogin.checked }, 'Failed to update launch at login setting:'));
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
    const i = parseInt(btn.dataset.idx, 10);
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
  on(el.btnToggleDebug, 'click', () => setDebugLogging(!runtime.debugLoggingEnabled));
  loadSettings();
}
