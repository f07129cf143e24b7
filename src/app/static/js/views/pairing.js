// A new device waits for the computer with the phrase to confirm its code. Polls only while shown.
import {$, setText, show, busy} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';
import {state, onView, refresh} from '../state.js';

let timer = null;

onView((name) => { if (name !== 'pairing') { clearTimeout(timer); timer = null; } });

// Starts polling unless it runs already.
export function startPairing() { if (!timer) poll(); }

async function poll() {
  timer = null;
  const r = await api('/api/link/status');
  if (state.view !== 'pairing') return;
  if (r.paired) { await refresh(); return; }
  const code = typeof r.code === 'string' ? r.code : '';
  setText('pair-code', /^\d{6}$/.test(code) ? code.slice(0, 3) + ' ' + code.slice(3) : code);
  show('pair-how-code', code !== '');  // a code is asked for only once there is one
  show('pair-again-box', !!r.ended);
  setText('pair-state', errText(r) ? errText(r) : r.ended ? 'The request ended without linking.' : 'Waiting for your other device…');
  timer = setTimeout(poll, 2500);
}

$('pair-again').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('pair-err', '');
  const r = await api('/api/link/restart', {});
  if (errText(r)) setText('pair-err', errText(r));
  else {
    show('pair-again-box', false); setText('pair-code', ''); show('pair-how-code', false);
    setText('pair-state', 'Waiting for your other device…');
  }
}));
