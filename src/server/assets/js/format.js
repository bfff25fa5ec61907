// How sizes, times, icons and types of file records are written in the page.

export function formatBytes(bytes) {
  if (bytes === 0) return '0 B';
  if (typeof bytes !== 'number' || !isFinite(bytes) || bytes < 0) return '-';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = Math.floor(Math.log(bytes) / Math.log(1024));
  if (i < 0) i = 0;
  if (i > units.length - 1) i = units.length - 1;
  return (bytes / Math.pow(1024, i)).toFixed(1) + ' ' + units[i];
}

export function formatTime(seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds) || seconds <= 0) return '-';
  const d = new Date(seconds * 1000);
  if (isNaN(d.getTime())) return '-';
  return d.toISOString().replace('T', ' ').slice(0, 19);
}

const FOLDER_ICON = '📁';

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

export function getFileIcon(isDir, ext) {
  if (isDir) return FOLDER_ICON;
  const e = String(ext || '').toLowerCase();
  for (const [list, icon] of ICONS) if (list.includes(e)) return icon;
  return '📄';
}

export function typeText(rec) {
  if (rec.is_dir) return 'Folder';
  return rec.ext ? String(rec.ext).toUpperCase() + ' File' : 'File';
}

export function sizeText(rec) {
  return rec.is_dir ? '<DIR>' : formatBytes(rec.size);
}

// A file name or path as shown on one line: each control character (a line feed, a tab, ...)
// shown as its own visible symbol (U+2400 to U+241F, U+2421 for DEL) rather than acted on.
const CONTROL = /[\u0000-\u001f\u007f]/g;

export function oneLine(text) {
  return text.replace(CONTROL, (c) => String.fromCharCode(c === '\u007f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));
}

export function lastSegment(p) {
  const parts = String(p || '').split('/').filter((s) => s !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

// Counts with the locale's digit grouping.
export function grouped(n) {
  return Number(n || 0).toLocaleString();
}
