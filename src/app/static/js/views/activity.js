// Recent messages: what went out through the proxy and how, and the verdicts on incoming mail,
// newest first. Loaded with the rest of Automatic protection (auto.js polls it).
import {$, el, setText, show} from '../dom.js';
import {errText, fmtTime, asSentence} from '../text.js';
import {api} from '../api.js';

const PROTECTION = {
  encrypted: ['Encrypted and signed', 'good'], signed: ['Signed only', 'caution'],
  secure_link: ['Sent as a secure link', 'good'], unprotected: ['Sent unprotected', 'danger'],
  held: ['Held: not sent yet', 'caution'],
};
const OUTCOME = {
  verified: ['Verified', 'good'], secure_reply: ['Secure reply', 'good'], signed_claimed: ['Signed, not confirmed', ''],
  tampered: ['ALTERED', 'danger'], wrong_key: ['ALTERED', 'danger'], suspicious: ['Suspicious', 'danger'],
  key_changed: ['Suspicious', 'danger'], not_addressed: ['Not for you', 'caution'],
  could_not_check: ['Not checked yet', 'caution'], unprotected: ['Not protected', ''],
};
let drawn = null;

const str = (v) => (typeof v === 'string' ? v : '');
const items = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

export async function loadActivity() {
  const r = await api('/api/activity');
  if (errText(r)) { show('activity-section', false); return; }
  show('activity-section', true);
  const out = items(r.outgoing), inc = items(r.incoming);
  const sig = JSON.stringify([out, inc]);
  if (sig === drawn) return;  // redrawn only when it changed, so a poll keeps the reader's place
  drawn = sig;
  const ol = $('activity-out');
  ol.replaceChildren(...out.map((m) => {
    const [word, tone] = PROTECTION[m.protection] || [str(m.protection) || 'Unknown', ''];
    const to = Array.isArray(m.to) ? m.to.filter((x) => typeof x === 'string').join(', ') : '';
    return el('li', null, el('div', {class: 'what'},
      el('strong', null, str(m.subject) || '(no subject)'),
      el('span', {class: 'small'}, el('span', {class: 'tag ' + tone}, word), ' To ' + (to || 'no recipient')),
      str(m.reason) ? el('span', {class: 'small muted'}, ' · ' + asSentence(str(m.reason))) : null,
      el('br'), el('span', {class: 'when'}, fmtTime(m.time))));
  }));
  show('activity-out-empty', out.length === 0);
  const il = $('activity-in');
  il.replaceChildren(...inc.map((m) => {
    const [word, tone] = OUTCOME[m.outcome] || [str(m.outcome).replace(/_/g, ' ') || 'Unknown', ''];
    return el('li', null, el('div', {class: 'what'},
      el('strong', null, str(m.subject) || '(no subject)'),
      el('span', {class: 'small'}, el('span', {class: 'tag ' + tone}, word), ' From ' + (str(m.from) || 'an unknown sender')),
      str(m.why) ? el('span', {class: 'small muted'}, ' · ' + asSentence(str(m.why))) : null,
      el('br'), el('span', {class: 'when'}, fmtTime(m.time))));
  }));
  show('activity-in-empty', inc.length === 0);
}
