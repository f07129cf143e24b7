// Your devices, on the computer with the phrase: requests of new devices to link (polled while
// the main view is shown, as they raise a banner) and the linked devices, revoked on request.
import {$, el, setText, show, busy, onSubmit} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';
import {state, onView} from '../state.js';
import {onTab, selectTab} from './tabs.js';

let timer = null;
let requestSig = null;

onView((name) => { if (name !== 'main') { clearInterval(timer); timer = null; } });
onTab((name) => { if (name === 'settings' && !state.status.device) { loadDevices(); poll(true); } });

// Starts polling for requests unless it runs already.
export function startRequestPoll() { if (!timer) { poll(); timer = setInterval(poll, 5000); } }

// Drops the requests shown, so the next poll draws them afresh (after locking).
export function forgetRequests() { requestSig = null; $('requests').textContent = ''; }

async function poll(force) {
  const r = await api('/api/link/requests');
  if (state.view !== 'main' || r.error) return;
  const list = Array.isArray(r.requests) ? r.requests.filter((q) => q && typeof q === 'object') : [];
  show('link-banner', list.some((q) => !q.elsewhere));
  const sig = JSON.stringify(list.map((q) => [q.id, !!q.answered, !!q.elsewhere]));
  if (!force && sig === requestSig) return;
  requestSig = sig;
  drawRequests(list);
}

function drawRequests(list) {
  const box = $('requests');
  box.textContent = '';
  for (const q of list) {
    const id = String(q.id || '');
    const err = el('p', {class: 'err', role: 'alert'});
    const card = el('div', {class: 'request'}, el('p', null, 'Wants to link: ', el('strong', null, String(q.name || ''))));
    if (q.elsewhere) {
      card.append(el('p', {class: 'muted small'}, 'Another of your computers is answering this request.'));
    } else if (!q.answered) {
      const link = el('button', {type: 'button'}, 'Link');
      const refuse = el('button', {type: 'button', class: 'danger'}, 'Refuse');
      link.addEventListener('click', () => busy(link, async () => {
        err.textContent = '';
        const a = await api('/api/link/answer', {id});
        if (errText(a)) err.textContent = errText(a); else poll(true);
      }));
      refuse.addEventListener('click', () => refuseRequest(refuse, id, err));
      card.append(el('div', {class: 'actions'}, link, refuse));
    } else {
      const inputId = 'lc-' + id.replace(/[^A-Za-z0-9_-]/g, '');
      const input = el('input', {id: inputId, type: 'text', inputmode: 'numeric', maxlength: '7', class: 'code-in',
        autocomplete: 'off', spellcheck: 'false'});
      const confirm = el('button', {type: 'submit'}, 'Confirm');
      const refuse = el('button', {type: 'button', class: 'danger'}, 'Refuse');
      const form = el('form', {novalidate: ''},
        el('label', {for: inputId}, 'Type the code shown on the new device'),
        input, el('div', {class: 'actions'}, confirm, refuse));
      onSubmit(form, async () => {
        err.textContent = '';
        const code = input.value.trim();
        if (!/^\d{3} ?\d{3}$/.test(code)) { err.textContent = 'Type the six digits shown on the new device.'; return; }
        const a = await api('/api/link/confirm', {id, code});
        if (a.ok) { requestSig = null; setText('devices-err', ''); poll(true); loadDevices(); return; }
        const left = a.retry && Number.isInteger(a.tries_left) && a.tries_left > 0
          ? ' You can try ' + a.tries_left + (a.tries_left === 1 ? ' more time.' : ' more times.') : '';
        err.textContent = (errText(a) || 'Linking did not work.') + left;
        if (!a.retry) setTimeout(() => { requestSig = null; poll(true); }, 4000);
      });
      refuse.addEventListener('click', () => refuseRequest(refuse, id, err));
      card.append(form);
    }
    card.append(err);
    box.append(card);
  }
}

function refuseRequest(btn, id, err) {
  busy(btn, async () => {
    const a = await api('/api/link/refuse', {id});
    if (errText(a)) err.textContent = errText(a); else poll(true);
  });
}

async function loadDevices() {
  const r = await api('/api/devices');
  setText('devices-err', errText(r));
  if (errText(r)) return;
  const list = Array.isArray(r.devices) ? r.devices.filter((d) => d && typeof d === 'object') : [];
  const ul = $('devices-list');
  ul.textContent = '';
  show('devices-empty', list.length === 0);
  for (const d of list) {
    const key = String(d.ed_pub || '');
    const li = el('li', null, el('div', {class: 'what'}, el('strong', null, String(d.name || '(no name)')),
      el('span', {class: 'small muted mono'}, key.slice(0, 16) + (key.length > 16 ? '…' : '')),
      d.revoked ? el('span', {class: 'small muted'}, ' · revoked') : null));
    if (!d.revoked) {
      const b = el('button', {type: 'button', class: 'danger small'}, 'Revoke');
      const yes = el('button', {type: 'button', class: 'small solid-danger'}, 'Revoke it');
      const no = el('button', {type: 'button', class: 'second small'}, 'Keep it');
      const err = el('p', {class: 'err', role: 'alert'});
      const ask = el('div', {class: 'confirm', hidden: ''},
        el('p', null, 'Revoke this device? It can no longer sign or read mail for your account.'),
        el('div', {class: 'actions'}, yes, no), err);
      b.addEventListener('click', () => { ask.hidden = false; yes.focus(); });
      no.addEventListener('click', () => { ask.hidden = true; b.focus(); });
      yes.addEventListener('click', () => busy(yes, async () => {
        const a = await api('/api/devices/revoke', {edpub: key});
        if (errText(a)) err.textContent = errText(a); else await loadDevices();
      }));
      li.append(b, ask);
    }
    ul.append(li);
  }
}

$('link-banner-go').addEventListener('click', () => {
  selectTab('settings');
  $('devices-section').scrollIntoView({block: 'start'});
  $('tab-settings').focus();
});
