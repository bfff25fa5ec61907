// Refreshing what the table shows: the browsed folder's listing in browse mode with a blank
// query, a search otherwise. The listing and the search are handed in once at start-up, so the
// many parts that ask for a refresh depend on this module alone.
import { state } from './state.js';

let listFolder = () => {};
let search = () => {};

export function setupView(list, runSearch) {
  listFolder = list;
  search = runSearch;
}

// Every request that fills the table (searches and listings) takes the next view number: its
// reply is shown only while no later one has been started, so a slow listing never replaces a
// newer view.
let viewId = 0;

export function startView() {
  return ++viewId;
}

export function isCurrentView(id) {
  return id === viewId;
}

export function fetchResults() {
  if (state.mode === 'browse' && state.query.trim() === '') return listFolder(state.browsePath);
  return search();
}
