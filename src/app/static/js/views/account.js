// The top of the main view: the account, its mailbox confirmation, alerts about the published
// key, the weak-phrase and update notices, and the Lock button.
import {$, el, setText, show, busy, onSubmit} from '../dom.js';
import {errText, fmtDate, num} from '../text.js';
import {api} from '../api.js';
import {state, refresh} from '../state.js';
import {currentTab, selectTab} from './tabs.js';
import {forgetRequests} from './devices.js';

export function fillMain(s, dev) {
  setText('me-email', s.email || '');
  // The account's ID, shortened; a device has keys of its own and shows its account's.
  const id = dev ? (typeof dev.account === 'string' ? dev.account : '') : (s.address || '');
  setText('me-addr', id);
  setText('me-addr-short', id.length > 20 ? id.slice(0, 8) + '…' + id.slice(-8) : id);
  $('me-addr-short').title = id;
  $('me-addr-short').parentElement.hidden = !id;
  const b = $('me-badge');
  b.textContent = s.verified ? '✓ mailbox confirmed' : 'mailbox not confirmed';
  b.className = s.verified ? 'badge good' : 'badge';
  show('verify-box', !s.verified && !dev);
  show('weak-box', !!s.weak_phrase && !dev);
  const up = s.update && typeof s.update === 'object' ? s.update : null;
  show('update-box', !!(up && up.available));
  setText('update-version', up && up.version ? up.version : '');
  const alerts = Array.isArray(s.alerts) ? s.alerts.filter((a) => a && typeof a.detail === 'string' && a.detail) : [];
  const al = $('alerts-list');
  al.textContent = '';
  for (const a of alerts) {
    const fix = !dev && Object.prototype.hasOwnProperty.call(FIXES, a.action) ? a.action : '';
    al.append(el('li', null, a.detail, typeof a.since === 'string' && a.since ? el('span', {class: 'muted small'}, ' (since ' + fmtDate(a.since) + ')') : null,
      fix ? el('div', {class: 'actions'}, fixButton(fix)) : null));
  }
  show('alerts-box', alerts.length > 0);
  // Alerts that name their own fix carry its button; the general one is for the others.
  const general = alerts.some((a) => !Object.prototype.hasOwnProperty.call(FIXES, a.action));
  show('republish-box', !dev && general);
  show('alerts-hint', general);
  setText('alerts-title', alerts.length && alerts.every((a) => a.kind === 'unpublished') ? 'Your key is not published yet' : 'Something is wrong with your published key');
  show('me-device', !!dev);
  setText('me-device', dev ? (dev.name ? 'This computer: ' + dev.name + ', a device of this account.' : 'This computer is a device of this account.') : '');
  // A device has no account key: hide what needs it.
  for (const id of ['secure-opts', 'protect-secure', 'tab-links', 'devices-section', 'replace-section']) show(id, !dev);
  show('device-only', !!dev);
  if (dev) { show('link-banner', false); if (currentTab() === 'links') selectTab('check'); }
}

// The routes an alert may name as its fix, and their buttons' words.
const FIXES = {'/api/identity/republish': 'Publish my key now', '/api/verify/request': 'Send me a code'};

function fixButton(route) {
  const b = el('button', {type: 'button', 'data-action': route}, FIXES[route]);
  b.addEventListener('click', () => busy(b, async () => {
    setText('republish-err', ''); setText('republish-note', '');
    const r = await api(route, {});
    if (errText(r)) { setText('republish-err', errText(r)); return; }
    if (typeof r.verify_error === 'string' && r.verify_error) setText('republish-err', 'Your key was published, but no mailbox code could be sent: ' + r.verify_error);
    else if (route === '/api/verify/request' || num(r.minutes)) {
      if (route === '/api/identity/republish') setText('republish-note', 'Your key was published again. Type the code we e-mailed you below.');
      setText('verify-sent', 'We sent a code to ' + (state.status.email || 'your address') + (num(r.minutes) ? '. It is valid for ' + num(r.minutes) + ' minutes.' : '.'));
      show('verify-box', true);
      show('verify-code-box', true);
    }
    await refresh();
  }));
  return b;
}

$('lock').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  const r = await api('/api/lock', {});
  if (r.error) return;
  show('restored', false);
  forgetRequests();
  await refresh();
}));

$('verify-send').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('verify-err', ''); setText('verify-sent', '');
  const r = await api('/api/verify/request', {});
  if (errText(r)) { setText('verify-err', errText(r)); return; }
  const min = num(r.minutes);
  setText('verify-sent', 'We sent a code to ' + (state.status.email || 'your address') + (min ? '. It is valid for ' + min + ' minutes.' : '.'));
  show('verify-code-box', true);
  $('verify-send').classList.add('second');  // typing the code is now the main step
  $('verify-code').focus();
}));
onSubmit($('verify-form'), async () => {
  setText('verify-err', '');
  const code = $('verify-code').value.trim();
  if (!code) { setText('verify-err', 'Type the code from the e-mail.'); return; }
  const r = await api('/api/verify/confirm', {code});
  if (errText(r)) { setText('verify-err', errText(r)); return; }
  $('verify-code').value = ''; show('verify-code-box', false); setText('verify-sent', '');
  await refresh();
});

$('republish').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('republish-err', ''); setText('republish-note', '');
  const r = await api('/api/identity/republish', {});
  if (errText(r)) { setText('republish-err', errText(r)); return; }
  if (typeof r.verify_error === 'string' && r.verify_error) setText('republish-err', 'Your key was published again, but no mailbox code could be sent: ' + r.verify_error);
  else {
    setText('republish-note', 'Your key was published again. Type the code we e-mailed you below.');
    setText('verify-sent', 'We sent a code to ' + (state.status.email || 'your address') + (num(r.minutes) ? '. It is valid for ' + num(r.minutes) + ' minutes.' : '.'));
    show('verify-box', true);
    show('verify-code-box', true);
  }
  await refresh();
}));

$('me-addr-copy').addEventListener('click', async () => {
  try { await navigator.clipboard.writeText($('me-addr').textContent); setText('me-addr-copied', 'Copied.'); }
  catch (e) { setText('me-addr-copied', $('me-addr').textContent); }  // shown whole, to select by hand
  setTimeout(() => setText('me-addr-copied', ''), 4000);
});

$('weak-go').addEventListener('click', () => { selectTab('settings'); $('replace-pass').focus(); });
