// Desktop actions the program carries out for the page: open, reveal in the file manager, a
// terminal in the item's folder, and share. Failures reach the console only; a share that no
// window could show is told to the user.
import { postJSON } from './api.js';

async function post(route, body, failText) {
  try { await postJSON(route, body); } catch (err) { console.error(failText, err); }
}

export const openPath = (path) => post('/api/open', { path }, 'Failed to open file:');
export const revealPath = (path) => post('/api/reveal', { path }, 'Failed to reveal file:');
export const openTerminal = (path) => post('/api/terminal', { path }, 'Failed to open in Terminal:');

export const NO_SHARE_TEXT = 'Nothing could be shared: sharing needs the VudeRizide window, ' +
  'and this VudeRizide runs without one.';

// The reply's "window" is false when the program has no window to show a share picker in.
export async function sharePaths(paths) {
  if (!paths || paths.length === 0) return;
  try {
    const res = await postJSON('/api/share', { paths });
    const data = res.ok ? await res.json() : null;
    if (data && data.window === false) alert(NO_SHARE_TEXT);
  } catch (err) {
    console.error('Failed to share files:', err);
  }
}
