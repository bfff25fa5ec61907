// The page's one way to the program: every request goes through here. A request that gets no
// reply at all means the program is gone; the next reply of any kind means it is back. The
// modules that show the state of the connection subscribe to those two changes.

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

// fetch, with the connection's state kept: a rejected request marks the program gone, any reply
// (whatever its status) marks it present.
export async function request(url, init) {
  let res;
  try {
    res = await fetch(url, init);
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
