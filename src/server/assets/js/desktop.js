// Desktop actions the program carries out for the page: open, reveal in the file manager, a
// terminal in the item's folder, and share. Failures reach the console only.
import { postJSON } from './api.js';

async function post(route, body, failText) {
  try { await postJSON(route, body); } catch (err) { console.error(failText, err); }
}

export const openPath = (path) => post('/api/open', { path }, 'Failed to open file:');
export const revealPath = (path) => post('/api/reveal', { path }, 'Failed to reveal file:');
export const openTerminal = (path) => post('/api/terminal', { path }, 'Failed to open in Terminal:');

export function sharePaths(paths) {
  if (paths && paths.length > 0) post('/api/share', { paths }, 'Failed to share files:');
}
