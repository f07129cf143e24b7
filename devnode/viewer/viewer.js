// The secure viewer. The link key lives in the fragment and never leaves this page: the server
// sees only its authenticator, hands over the server key after the reader's address is
// confirmed with a mailed code, and the message is decrypted here with WebCrypto (crypto.js).
// Message content is only ever put into the page as text (textContent), never as markup.
import {fromBase64, fromBase64URL, hex, linkAuthenticator, openRecord, normalizePassphrase, toBase64, haveCrypto} from './crypto.js';
import {safeName, download} from './js/files.js';
import {fmtDate, fmtTime} from './js/dates.js';

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const MAX_REPLY_FILES = 20, MAX_REPLY_BYTES = 10000000, MAX_REPLY_TEXT = 60000;

// Everything the page knows; nothing of it is stored anywhere.
const st = {id: '', api: '', linkKey: null, auth: '', sender: '', expires: '', email: '',
  session: '', serverKey: null, record: null, contentHash: null, payload: null};

// ---- talking to the server ----
class Unreachable extends Error {}
// POSTs JSON to the viewer's API; resolves with {status, body}. No cookies, no referrer.
async function api(name, fields) {
  let res;
  try {
    res = await fetch(st.api + name, {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(fields), credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer',
      redirect: 'error', mode: 'same-origin'});
  } catch (e) { throw new Unreachable(String(e)); }
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  if (!body || typeof body !== 'object') body = {};
  return {status: res.status, body};
}

// ---- views ----
function show(view, focusId) {
  for (const s of document.querySelectorAll('[data-view]')) s.hidden = s.dataset.view !== view;
  const target = focusId ? $(focusId) : document.querySelector(`[data-view="${view}"] h1`);
  if (target) target.focus();
  window.scrollTo(0, 0);
}
function setText(id, text) { $(id).textContent = text == null ? '' : String(text); }
function fail(id, text, input) {
  setText(id, text);
  if (input) { $(input).setAttribute('aria-invalid', text ? 'true' : 'false'); if (text) $(input).focus(); }
}
function busy(button, on, label) {
  const b = $(button);
  if (on) { b.dataset.label = b.textContent; b.textContent = label; } else if (b.dataset.label) b.textContent = b.dataset.label;
  b.disabled = on;
  b.closest('form')?.setAttribute('aria-busy', on ? 'true' : 'false');
}
const STATES = {withdrawn: 'withdrawn', expired: 'expired', unknown: 'unknown'};
// A message that is gone or never was has its own view; true when one was shown.
function gone(body) {
  const v = STATES[body.state] || STATES[body.error];
  if (v) show(v);
  return !!v;
}
let retry = null;
function problem(text, again) {
  setText('error-text', text);
  retry = again;
  $('error-retry').hidden = !again;
  show('error');
}
const UNREACHABLE = 'The service that keeps this message could not be reached. Check your internet connection and try again.';
const ODD = 'The service that keeps this message gave an answer this page does not understand. Try again in a moment.';

// Written as the sender's program writes dates: "29 Dec 2026, 18:20".
function longDate(text) { return typeof text === 'string' && !isNaN(new Date(text).getTime()) ? fmtTime(text) : ''; }
function dayOf(text) { return typeof text === 'string' && !isNaN(new Date(text).getTime()) ? fmtDate(text) : ''; }
function size(n) {
  if (n < 1000) return n + (n === 1 ? ' byte' : ' bytes');
  if (n < 1000000) return Math.round(n / 100) / 10 + ' KB';
  return Math.round(n / 100000) / 10 + ' MB';
}
function list(v) { return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []; }
function str(v) { return typeof v === 'string' ? v : ''; }

// ---- the steps ----
async function begin() {
  show('loading');
  if (!haveCrypto()) return problem('This browser cannot decrypt the message. Open the link in an up-to-date browser such as Firefox, Chrome, Safari or Edge.', null);
  const m = /^(.*)\/m\/([0-9a-fA-F]{64})\/?$/.exec(location.pathname);
  if (!m) return show('unknown');
  st.id = m[2].toLowerCase();
  st.api = m[1] + '/api/';
  const key = fromBase64URL(location.hash.replace(/^#/, ''));
  if (!key || key.length !== 32) return show('damaged');
  st.linkKey = key;
  st.auth = hex(await linkAuthenticator(key));
  let r;
  try { r = await api('start', {id: st.id, auth: st.auth}); } catch (e) { return problem(UNREACHABLE, begin); }
  if (gone(r.body)) return;
  if (r.body.state !== 'open' || typeof r.body.from_email !== 'string') return problem(ODD, begin);
  st.sender = r.body.from_email;
  st.expires = str(r.body.expires);
  setText('email-sender', st.sender);
  setText('email-pass', r.body.pass === true ? `You will also need the password that ${st.sender} gives you in another way than e-mail.` : '');
  const until = dayOf(st.expires);
  setText('email-until', until ? `You can open it until ${until}.` : '');
  show('email');
}

function validEmail(e) { return e.length <= 254 && /^[^\s@"<>(),;:\\]+@[^\s@"<>(),;:\\]+\.[^\s@"<>(),;:\\]+$/.test(e); }
const WAIT = 'Too many codes were asked for in a short time. Wait a few minutes, then try again.';

async function askCode(fromCodeView) {
  const errId = fromCodeView ? 'code-err' : 'email-err';
  const r = await api('code', {id: st.id, auth: st.auth, email: st.email});
  if (gone(r.body)) return false;
  if (r.body.ok === true) return true;
  if (r.body.error === 'too_many' || r.status === 429) fail(errId, WAIT);
  else if (r.body.error === 'bad_email') fail(errId, 'That is not an e-mail address. Enter it like name@example.com.', fromCodeView ? null : 'email-in');
  else fail(errId, ODD);
  return false;
}

$('email-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const email = $('email-in').value.trim().toLowerCase();
  if (!validEmail(email)) return fail('email-err', 'Enter your e-mail address, like name@example.com.', 'email-in');
  fail('email-err', '', 'email-in');
  st.email = email;
  busy('email-go', true, 'Sending…');
  try {
    if (await askCode(false)) {
      setText('code-email', email);
      $('code-in').value = '';
      fail('code-err', '', 'code-in');
      setText('code-note', '');
      $('code-go').disabled = false;
      show('code');
    }
  } catch (e) { fail('email-err', UNREACHABLE); } finally { busy('email-go', false); }
});

$('code-new').addEventListener('click', async () => {
  fail('code-err', '', 'code-in');
  setText('code-note', '');
  busy('code-new', true, 'Sending…');
  try {
    if (await askCode(true)) {
      $('code-in').value = '';
      $('code-go').disabled = false;
      setText('code-note', 'A new code is on its way. Only the newest code works.');
      $('code-in').focus();
    }
  } catch (e) { fail('code-err', UNREACHABLE); } finally { busy('code-new', false); }
});

$('code-other').addEventListener('click', () => { fail('email-err', '', 'email-in'); show('email', 'email-in'); });

$('code-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  setText('code-note', '');
  const code = $('code-in').value.replace(/[\s-]/g, '');
  if (!/^[0-9]{6}$/.test(code)) return fail('code-err', 'The code has six digits. Type it as it is in the e-mail.', 'code-in');
  busy('code-go', true, 'Checking…');
  let r;
  try { r = await api('verify', {id: st.id, auth: st.auth, email: st.email, code}); } catch (e) {
    busy('code-go', false);
    return fail('code-err', UNREACHABLE);
  }
  busy('code-go', false);
  const b = r.body;
  if (gone(b)) return;
  if (b.ok === true) {
    const serverKey = fromBase64(b.server_key);
    if (typeof b.session !== 'string' || !serverKey || !b.message || typeof b.message !== 'object')
      return problem(ODD, null);
    st.session = b.session;
    st.serverKey = serverKey;
    st.record = b.message;
    st.contentHash = null;
    if (b.message.pass === true) {
      setText('pass-sender', st.sender);
      $('pass-in').value = '';
      fail('pass-err', '', 'pass-in');
      return show('pass', 'pass-in');
    }
    return reveal('');
  }
  $('code-in').select();
  if (b.error === 'wrong_code') {
    const n = Number(b.tries_left);
    const left = Number.isInteger(n) && n >= 0 ? ` You can try ${n} more ${n === 1 ? 'time' : 'times'}.` : '';
    return fail('code-err', 'That code is not right.' + left, 'code-in');
  }
  if (b.error === 'code_used_up') {
    $('code-go').disabled = true;
    fail('code-err', 'That code was tried too many times and no longer works. Send yourself a new code.');
    return $('code-new').focus();
  }
  if (b.error === 'no_code') {
    fail('code-err', 'That code has expired. Send yourself a new code.');
    return $('code-new').focus();
  }
  if (b.error === 'too_many' || r.status === 429) return fail('code-err', WAIT);
  fail('code-err', ODD);
});

$('pass-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const pass = normalizePassphrase($('pass-in').value);
  if (pass === '') return fail('pass-err', 'Enter the password that came with this message.', 'pass-in');
  fail('pass-err', '', 'pass-in');
  setText('pass-note', 'Opening… this takes a moment.');
  busy('pass-go', true, 'Opening…');
  try { await reveal(pass); } finally {
    busy('pass-go', false);
    setText('pass-note', '');
  }
});

async function reveal(pass) {
  let how;
  try {
    const o = await openRecord(st.record, st.linkKey, st.serverKey, pass, st.contentHash);
    how = o.how;
    st.contentHash = o.hash;
    if (o.how === 'ok') st.payload = o.payload;
  } catch (e) { how = 'broken'; }
  if (how === 'wrong' && st.record.pass === true) {
    fail('pass-err', 'That password is not right. Check it (capital letters count) and try again.', 'pass-in');
    $('pass-in').select();
    return;
  }
  if (how !== 'ok') return show('broken');
  render(st.payload);
}

function render(p) {
  const name = str(p.from_name).trim(), from = str(p.from) || st.sender;
  setText('msg-from-name', name);
  setText('msg-from', name ? `<${from}>` : from);
  setText('msg-subject', str(p.subject) || '(no subject)');
  setText('msg-sent', longDate(p.sent) || str(p.sent));
  setText('msg-to', list(p.to).join(', '));
  const cc = list(p.cc);
  setText('msg-cc', cc.join(', '));
  $('msg-cc-row').hidden = cc.length === 0;
  // Mail carries CR LF line ends; the page shows plain line breaks, and copies them as such.
  setText('msg-body', str(p.body).replace(/\r\n?/g, '\n'));
  const ul = $('msg-files');
  ul.replaceChildren();
  const files = Array.isArray(p.attachments) ? p.attachments : [];
  for (const f of files) {
    const data = f && fromBase64(f.data);
    if (!data) continue;
    const fname = safeName(f.name);
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.className = 'fname';
    label.textContent = fname;
    const sz = document.createElement('span');
    sz.className = 'fsize';
    sz.textContent = size(data.length);
    label.append(sz);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'second small';
    b.textContent = 'Download';
    b.setAttribute('aria-label', 'Download ' + fname);
    b.addEventListener('click', () => download(data, fname));
    li.append(label, b);
    ul.append(li);
  }
  $('msg-files-box').hidden = ul.children.length === 0;
  setText('reply-who', name || from);
  setText('reply-who2', name || from);
  show('message');
}

// ---- reply ----
$('reply-text').addEventListener('input', () => fail('reply-err', '', 'reply-text'));
$('reply-files').addEventListener('change', () => {
  fail('reply-err', '', 'reply-text');
  const ul = $('reply-chosen');
  ul.replaceChildren();
  for (const f of $('reply-files').files) {
    const li = document.createElement('li');
    li.textContent = `${safeName(f.name)} (${size(f.size)})`;
    ul.append(li);
  }
});

$('reply-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  fail('reply-err', '');
  const text = $('reply-text').value;
  const chosen = Array.from($('reply-files').files);
  if (text.trim() === '' && chosen.length === 0) return fail('reply-err', 'Write a reply or add a file first.', 'reply-text');
  if (utf8.encode(text).length > MAX_REPLY_TEXT) return fail('reply-err', 'The reply is too long. Shorten it, or send the rest as a file.', 'reply-text');
  if (chosen.length > MAX_REPLY_FILES) return fail('reply-err', `You can add at most ${MAX_REPLY_FILES} files.`);
  let total = 0;
  for (const f of chosen) {
    if (f.size === 0) return fail('reply-err', `The file ${safeName(f.name)} is empty. Leave it out.`);
    total += f.size;
  }
  if (total > MAX_REPLY_BYTES) return fail('reply-err', 'The files are too large together: at most 10 MB.');
  busy('reply-go', true, 'Sending…');
  try {
    const files = [];
    for (const f of chosen) {
      const entry = {name: safeName(f.name), data: toBase64(new Uint8Array(await f.arrayBuffer()))};
      if (f.type) entry.type = f.type;
      files.push(entry);
    }
    const r = await api('reply', {session: st.session, text, files});
    if (r.body.ok === true) {
      $('reply-form').hidden = true;
      setText('reply-done-text', `${str(st.payload.from_name).trim() || st.sender} will find it in their mailbox. It is encrypted, so only they can read it.`);
      $('reply-done').hidden = false;
      $('reply-done-title').focus();
      $('reply-text').value = '';
      $('reply-files').value = '';
      $('reply-chosen').replaceChildren();
      return;
    }
    if (gone(r.body)) return;
    if (r.body.error === 'session' || r.body.error === 'no_session' || r.status === 401 || r.status === 403)
      return fail('reply-err', 'This page has been open too long to send a reply. Open the link from the e-mail again and confirm your address once more.');
    fail('reply-err', str(r.body.message) || 'The reply could not be sent. Try again in a moment.');
  } catch (e) {
    fail('reply-err', e instanceof Unreachable ? UNREACHABLE : 'The files could not be read. Choose them again.');
  } finally { busy('reply-go', false); }
});

$('reply-again').addEventListener('click', () => {
  $('reply-done').hidden = true;
  $('reply-form').hidden = false;
  $('reply-text').focus();
});

$('error-retry').addEventListener('click', () => { if (retry) retry(); });

// A link mended in the address bar changes only the fragment, which reloads nothing.
window.addEventListener('hashchange', () => {
  Object.assign(st, {session: '', serverKey: null, record: null, contentHash: null, payload: null});
  begin().catch(() => problem(ODD, begin));
});
begin().catch(() => problem(ODD, begin));
