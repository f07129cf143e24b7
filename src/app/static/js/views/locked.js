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
  lockedMail();
}

// What happens to the mail that the mail program sends while locked.
async function lockedMail() {
  const p = await api('/api/proxy/status');
  if (state.view !== 'locked') return;
  let text = '';
  if (!errText(p) && p.running) {
    text = p.send_unprotected_when_locked === true
      ? 'While Corvane is locked, mail that your mail program sends through it goes out unprotected, as you chose under Automatic protection.'
      : 'Mail that your mail program sends waits while Corvane is locked: nothing goes out unprotected. Unlock Corvane and your mail program sends it again.';
  }
  setText('locked-mail', text);
  show('locked-mail', text !== '');
}

onSubmit($('unlock-form'), async () => {
  setText('unlock-err', '');
  const r = await api('/api/unlock', {passphrase: $('unlock-pass').value});
  if (errText(r)) {
    setText('unlock-err', /^wrong passphrase$/i.test(r.error) ? 'That passphrase is not right. Type it again; capital letters count.' : errText(r));
    return;
  }
  $('unlock-pass').value = '';
  show('restored', false);
  await refresh();
});
$('forgot').addEventListener('click', () => { show('forgot-line', false); show('restore-form', true); $('restore-phrase').focus(); });
onSubmit($('restore-form'), async () => {
  setText('restore-err', '');
  if ($('restore-pass').value !== $('restore-pass2').value) { setText('restore-err', 'The two passphrases are not the same.'); return; }
  const s = await api('/api/status');
  if (errText(s)) { setText('restore-err', errText(s)); return; }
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
