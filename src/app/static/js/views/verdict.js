// A verdict as the page shows it, for Check and for secure replies; files as downloads.
import {el} from '../dom.js';
import {sizeText} from '../text.js';
import {download, safeName} from '../files.js';

const RISK = {good: ['✓', 'Verified'], neutral: ['i', 'Not confirmed'], caution: ['!', 'Caution'], danger: ['✗', 'Danger']};
// Words of the verdicts that a person may not know, explained when they appear.
const TERMS = [
  [/Kelvora network/, 'Kelvora network', 'the public record Corvane checks keys and signing times against; nobody can change what it holds.'],
  [/validators/, 'Validators', 'the independent servers that keep that record and confirm each entry.'],
  [/trusted gateway|gateway/, 'Gateway', 'a service the validators allow to confirm e-mail addresses with a one-time code.'],
];

// The card of verdict `v`; `ids` names its parts (the Check tab's have fixed ids).
export function verdictCard(v, ids) {
  v = v && typeof v === 'object' ? v : {};
  const risk = Object.prototype.hasOwnProperty.call(RISK, v.risk) ? v.risk : 'neutral';
  const id = (name) => (ids ? {id: name} : {});
  const card = el('div', {class: 'verdict ' + risk, ...id('verdict')});
  card.append(el('div', {class: 'head'},
    el('span', {class: 'icon', 'aria-hidden': 'true'}, RISK[risk][0]),
    el('div', null, el('p', {class: 'risk-word'}, RISK[risk][1]),
      el('h3', id('verdict-headline'), String(v.headline || '')))),
    el('p', {class: 'detail', ...id('verdict-detail')}, String(v.detail || '')));
  const org = v.organisation && typeof v.organisation === 'object' ? v.organisation : null;
  if (org && org.legal_name) {
    const where = [org.domain, org.country].filter((x) => typeof x === 'string' && x).join(', ');
    card.append(el('p', {class: 'org', ...id('verdict-org')}, '✓ ' + org.legal_name + (where ? ' (' + where + ')' : '')));
  }
  const sig = Array.isArray(v.signals) ? v.signals.filter((s) => s && typeof s.detail === 'string' && s.detail) : [];
  if (sig.length) card.append(el('ul', {...id('verdict-signals'), 'aria-label': 'What Corvane found'}, ...sig.map((s) => el('li', null, s.detail))));
  const said = [String(v.detail || ''), ...sig.map((s) => s.detail)].join(' ');
  const terms = TERMS.filter(([re]) => re.test(said));
  if (terms.length) {
    card.append(el('details', {class: 'terms'}, el('summary', null, 'What these words mean'),
      el('dl', null, ...terms.map(([, word, meaning]) => el('div', null, el('dt', null, word), el('dd', null, meaning))))));
  }
  return card;
}

// A list of files with a Download button each; `files` holds {name, type, size, data (Base64)}.
// Files without readable data are listed without a button.
export function fileList(files, listId) {
  const ul = el('ul', {class: 'file-list', ...(listId ? {id: listId} : {})});
  for (const f of files) {
    if (!f || typeof f !== 'object') continue;
    const name = safeName(f.name);
    const bytes = typeof f.data === 'string' ? fromBase64(f.data) : null;
    const size = bytes ? bytes.length : (typeof f.size === 'number' ? f.size : 0);
    const label = el('span', {class: 'fname'}, name, el('span', {class: 'fsize'},
      [typeof f.type === 'string' && f.type ? f.type : '', sizeText(size)].filter((x) => x).join(' · ')));
    const li = el('li', null, label);
    if (bytes) {
      const b = el('button', {type: 'button', class: 'second small', 'aria-label': 'Download ' + name}, 'Download');
      b.addEventListener('click', () => download(bytes, name));
      li.append(b);
    }
    ul.append(li);
  }
  return ul;
}

function fromBase64(s) {
  if (s.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  try {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch (e) { return null; }
}
