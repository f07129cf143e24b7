// Check: a received message pasted in, and the verdict on it.
import {$, el, setText, onSubmit, reveal} from '../dom.js';
import {errText} from '../text.js';
import {api} from '../api.js';

const KNOWN = [];  // known senders: always sent empty
const RISK = {good: ['✓', 'Verified'], neutral: ['i', 'Not confirmed'], caution: ['!', 'Caution'], danger: ['✗', 'Danger']};

onSubmit($('check-form'), async () => {
  setText('check-err', '');
  const out = $('check-out');
  out.textContent = '';  // an earlier verdict must not stand beside the new message
  out.setAttribute('aria-busy', 'true');
  const r = await api('/api/check', {from: $('check-from').value.trim(), subject: $('check-subject').value,
    body: $('check-body').value, known: KNOWN});
  out.removeAttribute('aria-busy');
  if (errText(r)) { setText('check-err', r.error); return; }
  const v = r.verdict && typeof r.verdict === 'object' ? r.verdict : {};
  const risk = Object.prototype.hasOwnProperty.call(RISK, v.risk) ? v.risk : 'neutral';
  const card = el('div', {class: 'verdict ' + risk, id: 'verdict'});
  card.append(el('div', {class: 'head'},
    el('span', {class: 'icon', 'aria-hidden': 'true'}, RISK[risk][0]),
    el('div', null, el('p', {class: 'risk-word'}, RISK[risk][1]),
      el('h3', {id: 'verdict-headline'}, String(v.headline || '')))),
    el('p', {class: 'detail', id: 'verdict-detail'}, String(v.detail || '')));
  const org = v.organisation && typeof v.organisation === 'object' ? v.organisation : null;
  if (org && org.legal_name) {
    const where = [org.domain, org.country].filter((x) => typeof x === 'string' && x).join(', ');
    card.append(el('p', {class: 'org', id: 'verdict-org'}, '✓ ' + org.legal_name + (where ? ' (' + where + ')' : '')));
  }
  const sig = Array.isArray(v.signals) ? v.signals.filter((s) => s && typeof s.detail === 'string' && s.detail) : [];
  if (sig.length) card.append(el('ul', {id: 'verdict-signals', 'aria-label': 'What Corvane found'}, ...sig.map((s) => el('li', null, s.detail))));
  out.append(card);
  if (typeof r.decrypted === 'string' && r.decrypted) {
    out.append(el('h3', {class: 'section', id: 'decrypted-title'}, 'Decrypted message'), el('pre', {id: 'check-decrypted', tabindex: '0', 'aria-labelledby': 'decrypted-title'}, r.decrypted));
  }
  reveal(card);
});
