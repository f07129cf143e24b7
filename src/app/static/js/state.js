// What the page knows of the program, and which view it shows. A view that polls registers
// with onView and stops its timer when another view takes over.
import {setText} from './dom.js';

export const state = {
  view: 'loading',
  status: {},  // the last /api/status answer
};

const viewHooks = [];
export function onView(fn) { viewHooks.push(fn); }

export function showView(name) {
  if (state.view === 'gone') return;  // only a new page leaves it
  const changed = name !== state.view;
  state.view = name;
  for (const s of document.querySelectorAll('[data-view]')) s.hidden = s.dataset.view !== name;
  for (const fn of viewHooks) fn(name);
  if (changed) {
    const h = document.querySelector('[data-view="' + name + '"] h1');
    if (h) h.focus({preventScroll: true});
  }
}

// The program is gone or refused this page: every timer stops, and nothing is asked of it again.
export function showGone(text, title) {
  state.view = 'loading';
  showView('gone');
  setText('gone-title', title || 'Corvane is not available');
  setText('gone-text', text);
}

// Reads the program's state and shows the view for it (main.js provides it; views call it).
let refresher = async () => {};
export function setRefresh(fn) { refresher = fn; }
export function refresh() { return refresher(); }
