// Check: a received message pasted in, and the verdict on it. A whole message (its source, with
// headers) may be pasted with From and Subject left empty. Its files are offered as downloads
// and its HTML rendering only as text: nothing of a message becomes part of this page.
import {$, el, setText, onSubmit, reveal} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';
import {verdictCard, fileList} from './verdict.js';

const KNOWN = [];  // known senders: always sent empty
// A message's source starts with header fields, one of them From, and a blank line after them.
const HEADERS = /^(?:[!-9;-~]+:[^\n]*\n(?:[ \t][^\n]*\n)*)+\n/;
// The sender, subject and text of a whole message, or null when `text` is not one. The program
// reads the message itself from "raw"; these serve a program that reads only the three fields.
function splitWhole(text) {
  const t = text.replace(/\r\n/g, '\n');
  const m = HEADERS.exec(t);
  if (!m) return null;
  const fields = {};
  for (const f of m[0].replace(/\n[ \t]+/g, ' ').split('\n')) {
    const c = f.indexOf(':');
    if (c > 0) { const k = f.slice(0, c).toLowerCase(); if (!(k in fields)) fields[k] = f.slice(c + 1).trim(); }
  }
  if (!('from' in fields)) return null;
  const addr = /<([^<>\s]+@[^<>\s]+)>/.exec(fields.from);
  return {from: addr ? addr[1] : fields.from, subject: fields.subject || '', body: t.slice(m[0].length)};
}

onSubmit($('check-form'), async () => {
  setText('check-err', '');
  const out = $('check-out');
  out.textContent = '';  // an earlier verdict must not stand beside the new message
  out.setAttribute('aria-busy', 'true');
  const from = $('check-from').value.trim(), subject = $('check-subject').value, body = $('check-body').value;
  const whole = !from && !subject ? splitWhole(body) : null;
  const req = whole ? {...whole, raw: body, known: KNOWN, with_files: true} : {from, subject, body, known: KNOWN, with_files: true};
  const r = await api('/api/check', req);
  out.removeAttribute('aria-busy');
  if (errText(r)) { setText('check-err', errText(r)); return; }
  const card = verdictCard(r.verdict, true);
  if (!whole && !subject.trim()) card.append(el('p', {class: 'note small', id: 'verdict-subject'}, 'The subject was left empty, so it was not checked.'));
  out.append(card);
  if (typeof r.decrypted === 'string' && r.decrypted) {
    out.append(el('h3', {class: 'section', id: 'decrypted-title'}, 'Decrypted message'), el('pre', {id: 'check-decrypted', tabindex: '0', 'aria-labelledby': 'decrypted-title'}, r.decrypted));
  }
  const files = Array.isArray(r.files) ? r.files : [];
  if (files.length) {
    out.append(el('h3', {class: 'section', id: 'check-files-title'}, files.length === 1 ? 'A file of this message' : 'Files of this message'),
      fileList(files, 'check-files'),
      el('p', {class: 'note small'}, 'Open files only if the verdict above is good and you expected them from this sender.'));
  }
  if (typeof r.html === 'string' && r.html) {
    // Shown as its source, never opened: it could load pictures from elsewhere or imitate this page.
    out.append(el('details', {class: 'section', id: 'check-html'},
      el('summary', null, 'The HTML version of this message, as text'),
      el('pre', {tabindex: '0', id: 'check-html-source'}, r.html)));
  }
  reveal(card);
});
