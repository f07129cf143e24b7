// The locked view: unlock with the passphrase, or restore from the recovery phrase.
import {$, setText, show, onSubmit} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';
import {state, showView, refresh} from '../state.js';

export function showLocked(s, dev) {
  setText('locked-for', s.email ? 'Corvane for ' + s.email : '');
  show('device-forgot', !!dev);
  if (dev || state.view !== 'locked') show('restore-form', false);
  show('forgot-line', !dev && $('restore-form').hidden);
  showView('locked');
}

onSubmit($('unlock-form'), async () => {
  setText('unlock-err', '');
  const r = await api('/api/unlock', {passphrase: $('unlock-pass').value});
  if (errText(r)) { setText('unlock-err', r.error); return; }
  $('unlock-pass').value = '';
  show('restored', false);
  await refresh();
});
$('forgot').addEventListener('click', () => { show('forgot-line', false); show('restore-form', true); $('restore-phrase').focus(); });
onSubmit($('restore-form'), async () => {
  setText('restore-err', '');
  if ($('restore-pass').value !== $('restore-pass2').value) { setText('restore-err', 'The two passphrases are not the same.'); return; }
  const s = await api('/api/status');
  if (errText(s)) { setText('restore-err', s.error); return; }
  const r = await api('/api/setup', {email: s.email || '', display: s.display || '', passphrase: $('restore-pass').value,
    phrase: $('restore-phrase').value.trim()});
  if (typeof r.phrase !== 'string' || !r.phrase) { setText('restore-err', errText(r) || 'Restoring did not work.'); return; }
  for (const id of ['restore-pass', 'restore-pass2', 'restore-phrase']) $(id).value = '';
  show('restore-form', false);
  show('restored', true);
  await refresh();
  const w = errText(r) || (typeof r.warning === 'string' ? r.warning : '');
  if (w) setText('verify-err', w);
});
