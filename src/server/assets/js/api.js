// The page's one way to the program: every request goes through here. A request that gets no
// reply at all, or none within its route's time limit, means the program is not answering (it
// has ended, or it is stopped and its port still takes connections); the next reply of any kind
// means it is back. The modules that show the state of the connection subscribe to those two
// changes.

const listeners = [];
let reachable = true;

export function isReachable() {
  return reachable;
}

// fn(reachable) runs each time the program stops or starts answering.
export function onReachableChange(fn) {
  listeners.push(fn);
}

function setReachable(value) {
  if (value === reachable) return;
  reachable = value;
  for (const fn of listeners) fn(value);
}

// How long each route may take, reading of the reply included. The status is small and asked for
// every second; searches and listings may go through millions of entries; file operations touch
// the disk; a paste copies whole folders; the folder picker waits for the user.
const SECOND = 1000;
const DEFAULT_LIMIT = 10 * SECOND;
const LIMITS = {
  '/api/status': 2.5 * SECOND,
  '/api/rename': 60 * SECOND,
  '/api/mkdir': 60 * SECOND,
  '/api/delete': 60 * SECOND,
  '/api/check-running': 60 * SECOND,
  '/api/clipboard/file': 60 * SECOND,
  '/api/open': 60 * SECOND,
  '/api/reveal': 60 * SECOND,
  '/api/terminal': 60 * SECOND,
  '/api/share': 60 * SECOND,
  '/api/open-url': 60 * SECOND,
  '/api/clipboard/paste': 10 * 60 * SECOND,
  '/api/select-folder': 15 * 60 * SECOND,
};

function timeLimit(url) {
  const route = String(url).split('?')[0];
  return LIMITS[route] || DEFAULT_LIMIT;
}

// fetch, with a time limit and the connection's state kept: a request rejected or not answered in
// time marks the program gone, any reply (whatever its status) marks it present. The limit also
// ends a reply that stops half-way, so reading its body fails rather than waiting for ever.
export async function request(url, init = {}) {
  let res;
  try {
    res = await fetch(url, { ...init, signal: AbortSignal.timeout(timeLimit(url)) });
  } catch (err) {
    setReachable(false);
    throw err;
  }
  setReachable(true);
  return res;
}

export function get(url) {
  return request(url);
}

export function postJSON(url, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  return request(url, init);
}

// The reply's plain-text reason (refusals are plain text), trimmed; fallback when it is empty.
export async function replyReason(res, fallback = '') {
  try {
    return (await res.text()).trim() || fallback;
  } catch (err) {
    return fallback;
  }
}

export const NO_WINDOW_TEXT = 'No folder picker could be shown: choosing a folder needs the VudeRizide window, ' +
  'and this VudeRizide runs without one.';

// Shows the program's folder picker (setRoot: the chosen folder becomes the indexed root) and
// returns the chosen folder, or '' when none was chosen. The reply's "window" says whether a
// picker could be shown at all; when it could not, the user is told so.
export async function chooseFolder(setRoot) {
  const res = await get('/api/select-folder' + (setRoot ? '?set_root=true' : ''));
  const data = await res.json();
  if (data && data.success === true && data.selected) return data.selected;
  if (data && data.window === false) alert(NO_WINDOW_TEXT);
  return '';
}
