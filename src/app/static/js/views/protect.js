// Protect: sign or encrypt a text to paste into the mail program, or send it as a secure link.
import {$, setText, show, busy, onSubmit, reveal} from '../dom.js';
import {errText, sizeText} from '../text.js';
import {api} from '../api.js';
import {currentTab} from './tabs.js';
import {loadLinks} from './links.js';

const MAX_FILES = 20, MAX_BYTES = 10000000, SLOW_BYTES = 2000000;

function chosenFiles() { return Array.from($('protect-files').files || []); }
// The reason the chosen files cannot go, or '' when they can.
function filesProblem(files) {
  if (files.length > MAX_FILES) return 'You chose ' + files.length + ' files; a secure link can carry at most ' + MAX_FILES + '.';
  const total = files.reduce((n, f) => n + f.size, 0);
  if (total > MAX_BYTES) return 'The files come to ' + total.toLocaleString('en') + ' bytes; a secure link can carry at most 10 MB (10,000,000 bytes) of files together.';
  return '';
}
function clearFiles() { $('protect-files').value = ''; filesChanged(); }
function filesChanged() {
  const files = chosenFiles();
  show('files-clear', files.length > 0);
  $('protect-err').classList.remove('as-warn');
  const bad = filesProblem(files);
  setText('protect-err', bad);
  const total = files.reduce((n, f) => n + f.size, 0);
  let note = '';
  if (files.length && !bad) {
    note = (files.length === 1 ? '1 file' : files.length + ' files') + ', ' + sizeText(total) + ': ' + files.map((f) => f.name).join(', ');
    if (total > SLOW_BYTES) note += '. These files are large: uploading them can take a minute.';
  }
  setText('files-note', note);
}
$('protect-files').addEventListener('change', filesChanged);
$('files-clear').addEventListener('click', () => { clearFiles(); setText('protect-err', ''); $('protect-files').focus(); });

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const fr = new FileReader();
    fr.onload = () => { const s = String(fr.result); resolve(s.slice(s.indexOf(',') + 1)); };
    fr.onerror = () => reject(fr.error);
    fr.readAsDataURL(file);
  });
}

function showProtected(title, hint, text) {
  setText('protect-out-title', title);
  setText('protect-out-hint', hint);
  setText('protect-result', text);
  setText('protect-copied', '');
  show('protect-out', true);
  reveal($('protect-out'));
}

let lastEncrypt = true;
async function protect(confirmed, encrypt) {
  lastEncrypt = encrypt;
  const r = await api('/api/protect', {to: $('protect-to').value.trim(), subject: $('protect-subject').value,
    body: $('protect-body').value, encrypt, confirmed});
  if (r.warn) {
    setText('protect-err', errText(r) || 'Not every recipient can read an encrypted message.');
    $('protect-err').classList.add('as-warn');
    show('protect-anyway-box', true);
    return;
  }
  if (errText(r)) { setText('protect-err', errText(r)); return; }
  if (typeof r.body === 'string') showProtected(encrypt ? 'Encrypted and signed message' : 'Signed message', 'Copy it into your mail program and send it as it is.', r.body);
}

async function sendSecure() {
  const files = chosenFiles();
  const bad = filesProblem(files);
  if (bad) { setText('protect-err', bad); return; }
  const to = $('protect-to').value.split(/[\s,;]+/).filter((x) => x);
  if (!to.length) { setText('protect-err', 'Name at least one recipient.'); return; }
  if (files.reduce((n, f) => n + f.size, 0) > SLOW_BYTES) setText('files-note', 'Uploading the files; this can take a minute…');
  let attachments;
  try {
    attachments = await Promise.all(files.map(async (f) => ({name: f.name, type: f.type || 'application/octet-stream', data: await readBase64(f)})));
  } catch (e) { setText('protect-err', 'A file could not be read: ' + (e && e.message ? e.message : e)); return; }
  const r = await api('/api/secure/send', {to, subject: $('protect-subject').value, body: $('protect-body').value,
    attachments, passphrase: $('secure-pass').value.normalize('NFC').trim(), days: Number($('secure-days').value)});
  setText('files-note', '');
  if (errText(r)) { setText('protect-err', errText(r)); return; }
  showProtected('Secure link sent', 'Send this notice to the recipients from your mail program; it holds their link.', typeof r.notice === 'string' ? r.notice : '');
  $('secure-pass').value = '';
  clearFiles();
  if (currentTab() === 'links') loadLinks();
}

onSubmit($('protect-form'), async (btn) => {
  setText('protect-err', ''); $('protect-err').classList.remove('as-warn'); show('protect-anyway-box', false); show('protect-out', false);
  if (btn.id === 'protect-secure') { await sendSecure(); return; }
  if (chosenFiles().length) { setText('protect-err', 'Files can only be sent with a secure link. Remove them, or press Send as secure link.'); return; }
  await protect(false, btn.id === 'protect-encrypt');
});
// "Encrypt anyway" answers the warning about one recipient: another recipient needs its own answer.
$('protect-to').addEventListener('input', () => {
  if ($('protect-anyway-box').hidden) return;
  show('protect-anyway-box', false);
  setText('protect-err', ''); $('protect-err').classList.remove('as-warn');
});
$('protect-anyway').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('protect-err', ''); $('protect-err').classList.remove('as-warn'); show('protect-anyway-box', false);
  await protect(true, lastEncrypt);
}));
$('protect-copy').addEventListener('click', async () => {
  const text = $('protect-result').textContent;
  try { await navigator.clipboard.writeText(text); setText('protect-copied', 'Copied.'); }
  catch (e) {
    const range = document.createRange(); range.selectNodeContents($('protect-result'));
    const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
    setText('protect-copied', 'Selected: press Ctrl+C or ⌘C to copy.');
  }
});
