// Secure links: the links this account sent, withdrawn on request.
import {$, el, setText, show, busy} from '../dom.js';
import {errText, fmtDate, num} from '../text.js';
import {api} from '../api.js';
import {onTab} from './tabs.js';

export async function loadLinks() {
  const r = await api('/api/secure/list');
  setText('links-err', errText(r));
  if (errText(r)) return;
  const list = Array.isArray(r.sent) ? r.sent.filter((x) => x && typeof x === 'object') : [];
  const ul = $('links-list');
  ul.textContent = '';
  show('links-empty', list.length === 0);
  for (const s of list) {
    const replies = num(s.replies);
    let state;
    if (s.state === 'withdrawn') state = 'withdrawn';
    else if (s.state === 'expired') state = 'expired';
    else state = 'until ' + fmtDate(s.expires);
    state += ' · ' + replies + (replies === 1 ? ' reply' : ' replies');
    const to = Array.isArray(s.to) ? s.to.join(', ') : '';
    const li = el('li', null, el('div', {class: 'what'},
      el('strong', null, typeof s.subject === 'string' && s.subject ? s.subject : '(no subject)'),
      el('span', {class: 'small'}, 'To ' + to),
      el('br'),
      el('span', {class: 'small muted'}, 'Sent ' + fmtDate(s.created) + ' · ' + state)));
    if (s.state === 'waiting') {
      const w = el('button', {type: 'button', class: 'danger small'}, 'Withdraw');
      const yes = el('button', {type: 'button', class: 'small solid-danger'}, 'Withdraw it');
      const no = el('button', {type: 'button', class: 'second small'}, 'Keep it');
      const err = el('p', {class: 'err', role: 'alert'});
      const ask = el('div', {class: 'confirm', hidden: ''},
        el('p', null, 'Withdraw this link? The recipients can no longer open it.'),
        el('div', {class: 'actions'}, yes, no), err);
      w.addEventListener('click', () => { ask.hidden = false; yes.focus(); });
      no.addEventListener('click', () => { ask.hidden = true; w.focus(); });
      yes.addEventListener('click', () => busy(yes, async () => {
        err.textContent = '';
        const a = await api('/api/secure/revoke', {id: String(s.id || '')});
        if (errText(a)) err.textContent = errText(a); else await loadLinks();
      }));
      li.append(w, ask);
    }
    ul.append(li);
  }
}

$('links-reload').addEventListener('click', (ev) => busy(ev.currentTarget, loadLinks));
onTab((name) => { if (name === 'links') loadLinks(); });
