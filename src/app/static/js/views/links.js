// Secure links: the links this account sent, withdrawn on request.
import {$, el, setText, show, busy} from '../dom.js';
import {errText, fmtDate, fmtTime, num} from '../text.js';
import {api} from '../api.js';
import {onTab} from './tabs.js';
import {verdictCard, fileList} from './verdict.js';

// The replies to one sent link, opened by the program with this account's key.
async function showReplies(id, box, btn) {
  box.hidden = false;
  box.replaceChildren(el('p', {class: 'muted small', role: 'status'}, 'Opening the replies…'));
  const r = await api('/api/secure/replies', {id});
  if (errText(r)) { box.replaceChildren(el('p', {class: 'err', role: 'alert'}, errText(r))); return; }
  const list = Array.isArray(r.replies) ? r.replies.filter((x) => x && typeof x === 'object') : [];
  if (!list.length) { box.replaceChildren(el('p', {class: 'note'}, 'The network holds no reply to this link any more.')); return; }
  box.replaceChildren(...list.map((x) => {
    const who = typeof x.author === 'string' && x.author ? x.author : '';
    const item = el('div', {class: 'reply'},
      el('p', {class: 'small muted'}, (who ? 'From ' + who : 'A reply') + (x.time ? ' · ' + fmtTime(x.time) : '')),
      verdictCard(x.verdict, false));
    if (typeof x.text === 'string' && x.text) item.append(el('pre', {tabindex: '0', class: 'reply-text'}, x.text));
    const files = Array.isArray(x.files) ? x.files : [];
    if (files.length) item.append(fileList(files), el('p', {class: 'note small'}, 'Open files only if you expected them from ' + (who || 'this sender') + '.'));
    return item;
  }));
  btn.setAttribute('aria-expanded', 'true');
}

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
    let box = null;
    if (replies > 0) {
      box = el('div', {class: 'replies', hidden: ''});
      const read = el('button', {type: 'button', class: 'second small', 'aria-expanded': 'false'}, replies === 1 ? 'Read the reply' : 'Read the ' + replies + ' replies');
      read.addEventListener('click', () => {
        if (read.getAttribute('aria-expanded') === 'true') { box.hidden = true; read.setAttribute('aria-expanded', 'false'); return; }
        busy(read, () => showReplies(String(s.id || ''), box, read));
      });
      li.append(read);
    }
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
    if (box) li.append(box);
    ul.append(li);
  }
}

$('links-reload').addEventListener('click', (ev) => busy(ev.currentTarget, loadLinks));
onTab((name) => { if (name === 'links') loadLinks(); });
