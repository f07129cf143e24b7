// The twelve words of a new recovery phrase, shown once.
import {$, el, setText, show} from '../dom.js';
import {showView, refresh} from '../state.js';

export function showSeed(phrase, warning, replaced) {
  const ol = $('seed-words');
  ol.textContent = '';
  for (const w of phrase.trim().split(/\s+/)) ol.append(el('li', null, w));
  setText('seed-warn', warning);
  show('seed-again', replaced);
  $('seed-done').checked = false;
  $('seed-go').disabled = true;
  showView('seed');
}

$('seed-done').addEventListener('change', () => { $('seed-go').disabled = !$('seed-done').checked; });
$('seed-go').addEventListener('click', async () => {
  $('seed-words').textContent = '';
  setText('seed-warn', '');
  $('seed-done').checked = false;
  $('seed-go').disabled = true;
  await refresh();
});
