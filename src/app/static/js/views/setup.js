// First start: a new account, or this computer as a device of an account elsewhere.
import {$, setText, show, onSubmit} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';
import {state, showView, refresh} from '../state.js';
import {showSeed} from './seed.js';

$('setup-have').addEventListener('change', () => show('setup-phrase-box', $('setup-have').checked));
onSubmit($('setup-form'), async () => {
  setText('setup-err', '');
  if ($('setup-pass').value !== $('setup-pass2').value) { setText('setup-err', 'The two passphrases are not the same.'); return; }
  const r = await api('/api/setup', {email: $('setup-email').value.trim(), display: $('setup-display').value.trim(),
    passphrase: $('setup-pass').value, phrase: $('setup-have').checked ? $('setup-phrase').value.trim() : ''});
  if (typeof r.phrase === 'string' && r.phrase) {
    for (const id of ['setup-pass', 'setup-pass2', 'setup-phrase']) $(id).value = '';
    showSeed(r.phrase, errText(r) || (typeof r.warning === 'string' ? r.warning : ''), false);
    return;
  }
  setText('setup-err', errText(r) || 'Setting up did not work.');
});

$('to-device').addEventListener('click', () => { setText('device-err', ''); showView('device-setup'); });
$('device-back').addEventListener('click', () => showView('setup'));
onSubmit($('device-form'), async () => {
  setText('device-err', '');
  if ($('device-pass').value !== $('device-pass2').value) { setText('device-err', 'The two passphrases are not the same.'); return; }
  const r = await api('/api/setup-device', {email: $('device-email').value.trim(), name: $('device-name').value.trim(),
    passphrase: $('device-pass').value});
  if (errText(r)) { setText('device-err', errText(r)); return; }
  $('device-pass').value = ''; $('device-pass2').value = '';
  if (typeof r.link_error === 'string' && r.link_error) setText('pair-err', r.link_error);
  state.view = 'setup';
  await refresh();
});
