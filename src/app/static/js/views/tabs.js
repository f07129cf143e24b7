// The main view's tabs. A tab that loads or polls registers with onTab; it is told of every
// change, so it can stop when another tab is chosen.
import {$} from '../dom.js';

const TABS = ['check', 'protect', 'links', 'auto', 'settings'];
let current = 'check';
const hooks = [];

export const currentTab = () => current;
export function onTab(fn) { hooks.push(fn); }

export function selectTab(name, focus) {
  current = name;
  for (const t of TABS) {
    const tab = $('tab-' + t), on = t === name;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
    $('p-' + t).hidden = !on;
  }
  if (focus) $('tab-' + name).focus();
  for (const fn of hooks) fn(name);
}

for (const t of TABS) $('tab-' + t).addEventListener('click', () => selectTab(t));
document.querySelector('[role=tablist]').addEventListener('keydown', (ev) => {
  const shown = TABS.filter((t) => !$('tab-' + t).hidden);
  let i = shown.indexOf(current);
  if (ev.key === 'ArrowRight') i = (i + 1) % shown.length;
  else if (ev.key === 'ArrowLeft') i = (i - 1 + shown.length) % shown.length;
  else if (ev.key === 'Home') i = 0;
  else if (ev.key === 'End') i = shown.length - 1;
  else return;
  ev.preventDefault();
  selectTab(shown[i], true);
});
