// The sidebar: mounted volumes with their usage bars, the fixed favourites, its toggle and the
// resizer between it and the table.
import { get } from './api.js';
import { state } from './state.js';
import { $, el, h, on } from './dom.js';
import { formatBytes } from './format.js';
import { browseDirectory } from './browse.js';

function diskItem(d) {
  const pct = Number(d.used_percent) || 0;
  const level = pct > 90 ? ' high' : pct > 75 ? ' warn' : '';
  const free = formatBytes(d.free_bytes);
  const tip = d.name + ' (' + d.mount_point + ') - ' + free + ' free of ' + formatBytes(d.total_bytes);
  const fill = h('div', { className: 'disk-progress-fill' + level });
  fill.style.width = pct + '%';
  return h('div', { className: 'sidebar-disk-item', title: tip, data: { path: d.mount_point } },
    h('div', { className: 'disk-line' },
      h('span', { className: 'disk-icon', text: d.icon || '💾' }),
      h('div', { className: 'disk-info' },
        h('div', { className: 'disk-name', text: d.name }),
        h('div', { className: 'disk-capacity', text: free + ' free' }))),
    h('div', { className: 'disk-progress-bar' }, fill));
}

function showDiskNote(text) {
  el.sidebarDiskList.replaceChildren(h('div', { className: 'sidebar-empty', text }));
}

export async function loadDisks() {
  try {
    const res = await get('/api/disks');
    if (!res.ok) return;
    const data = await res.json();
    state.disks = Array.isArray(data.disks) ? data.disks : [];
    if (state.disks.length === 0) showDiskNote('No disks detected');
    else el.sidebarDiskList.replaceChildren(...state.disks.map(diskItem));
  } catch (err) {
    console.error('Failed to load disks:', err);
    showDiskNote('Error loading disks');
  }
}

function setupResizer() {
  el.sidebarResizer.addEventListener('mousedown', (e) => {
    e.preventDefault();
    el.sidebarResizer.classList.add('resizing');
    document.body.style.cursor = 'col-resize';
    const onMove = (ev) => { el.sidebar.style.width = Math.min(400, Math.max(160, ev.clientX)) + 'px'; };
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

export function setupSidebar() {
  const listOnClick = (list, selector) => on(list, 'click', (e) => {
    const item = e.target.closest(selector);
    if (item) browseDirectory(item.dataset.path, true);
  });
  listOnClick(el.sidebarDiskList, '.sidebar-disk-item');
  listOnClick($('sidebarFavorites'), '.sidebar-nav-item');
  on('btnRefreshDisks', 'click', loadDisks);
  on('btnToggleSidebar', 'click', () => el.sidebar.classList.toggle('collapsed'));
  setupResizer();
}
