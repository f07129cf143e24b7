// Settings: replacing the key, unlocking automatically, the familiar domains and signers, and quitting.
import {$, el, setText, show, busy, onSubmit} from '../dom.js';
import {errText, num} from '../text.js';
import {api, quit} from '../api.js';
import {showGone} from '../state.js';
import {onTab} from './tabs.js';
import {showSeed} from './seed.js';

onTab((name) => { if (name === 'settings') { loadFamiliar(); loadAutoUnlock(); } });

// Unlocking at start-up with the passphrase kept in the desktop's keyring; offered only where
// there is a keyring.
async function loadAutoUnlock() {
  const r = await api('/api/autounlock');
  drawAutoUnlock(r);
}

function drawAutoUnlock(r) {
  const ok = !errText(r) && r.available === true;
  show('autounlock-box', ok);
  if (!ok) return;
  autoOn = r.enabled === true;
  $('autounlock').checked = autoOn;
  show('autounlock-form', false);
}
let autoOn = false;  // as the program last said

$('autounlock').addEventListener('change', async (ev) => {
  setText('autounlock-err', '');
  if (ev.currentTarget.checked) {
    // Turning it on needs the passphrase that is to be kept.
    show('autounlock-form', true);
    $('autounlock-pass').focus();
    return;
  }
  show('autounlock-form', false);
  $('autounlock-pass').value = '';
  if (!autoOn) return;  // unticked before it was turned on: nothing to undo
  ev.currentTarget.disabled = true;
  const r = await api('/api/autounlock/set', {enabled: false, passphrase: ''});
  $('autounlock').disabled = false;
  if (errText(r)) { setText('autounlock-err', errText(r)); $('autounlock').checked = true; return; }
  drawAutoUnlock(r);
});

onSubmit($('autounlock-form'), async () => {
  setText('autounlock-err', '');
  const pass = $('autounlock-pass').value;
  if (!pass) { setText('autounlock-err', 'Enter your passphrase.'); return; }
  const r = await api('/api/autounlock/set', {enabled: true, passphrase: pass});
  if (errText(r)) { setText('autounlock-err', errText(r)); return; }
  $('autounlock-pass').value = '';
  drawAutoUnlock(r);
});

onSubmit($('replace-form'), async () => {
  setText('replace-err', '');
  const pass = $('replace-pass').value;
  if (!pass) { setText('replace-err', 'Enter your passphrase.'); return; }
  const r = await api('/api/replace-key', {passphrase: pass});
  if (typeof r.phrase === 'string' && r.phrase) {
    $('replace-pass').value = '';
    const w = typeof r.warning === 'string' && r.warning ? r.warning + ' — confirm your mailbox again once it is published.' : errText(r);
    showSeed(r.phrase, w, true);
    return;
  }
  setText('replace-err', errText(r) || 'Replacing the key did not work.');
});

function drawFamiliar(r) {
  const list = Array.isArray(r.sightings) ? r.sightings.filter((x) => x && typeof x === 'object').slice(0, 40) : [];
  const ul = $('familiar-list');
  ul.textContent = '';
  show('familiar-empty', list.length === 0);
  for (const f of list) {
    const domain = String(f.domain || '');
    const b = el('button', {type: 'button', class: 'second small', 'aria-label': 'Forget ' + domain}, 'Forget');
    b.addEventListener('click', () => busy(b, async () => {
      const a = await api('/api/familiar', {forget: domain});
      if (!errText(a)) drawFamiliar(a);
    }));
    ul.append(el('li', null, el('div', {class: 'what'}, el('strong', null, domain),
      el('span', {class: 'small muted'}, (f.familiar ? 'known' : 'seen') + ' · ' + num(f.count) + (num(f.count) === 1 ? ' message' : ' messages'))), b));
  }
  const signers = Array.isArray(r.signers) ? r.signers.filter((x) => x && typeof x === 'object').slice(0, 40) : [];
  const sl = $('signers-list');
  sl.textContent = '';
  show('signers-empty', signers.length === 0);
  for (const g of signers) {
    const address = String(g.address || '');
    const b = el('button', {type: 'button', class: 'second small', 'aria-label': 'Forget ' + address}, 'Forget');
    b.addEventListener('click', () => busy(b, async () => {
      const a = await api('/api/familiar', {forget_signer: address});
      if (!errText(a)) drawFamiliar(a);
    }));
    const streak = num(g.streak);
    sl.append(el('li', null, el('div', {class: 'what'}, el('strong', null, address),
      el('span', {class: 'small muted'}, num(g.verified) + (num(g.verified) === 1 ? ' signed message' : ' signed messages') +
        (streak >= 3 ? ' · signed the last ' + streak : ''))), b));
  }
}

export async function loadFamiliar() {
  const r = await api('/api/familiar');
  if (!errText(r)) drawFamiliar(r);
}

$('quit').addEventListener('click', () => { show('quit-confirm', true); $('quit-no').focus(); });
$('quit-no').addEventListener('click', () => { show('quit-confirm', false); $('quit').focus(); });
$('quit-yes').addEventListener('click', async (ev) => {
  ev.currentTarget.disabled = true;
  await quit();
  showGone('Corvane has stopped. You can close this tab.', 'Corvane has stopped');
});
