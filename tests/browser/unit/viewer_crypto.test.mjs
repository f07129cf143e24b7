// The secure viewer's cryptography module, loaded as the viewer loads it, against the values the
// sender's C++ code is held to (src/protect/secure_message_test.cc, computed independently there),
// and opening a record end to end. No browser: Node's WebCrypto is the same API.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {webcrypto} from 'node:crypto';
import * as c from '../../../devnode/viewer/crypto.js';
import {safeName} from '../../../src/app/static/js/files.js';

const fill = (n, b) => new Uint8Array(n).fill(b);
const hexOf = (h) => Uint8Array.from(h.match(/../g), (x) => parseInt(x, 16));

test('derivations match the sender\'s golden values', async () => {
  assert.equal(c.hex(await c.contentHash(fill(12, 0x33), fill(16, 0x44))),
    '0247073b976dbaa45d2812846a857ecc5a9c9e739376d80010fde288923280fb');
  assert.equal(c.hex(await c.openKey(fill(32, 1), fill(32, 2), fill(32, 3))),
    'bfca25445ae8575b517bac89eac2aa8e012f77bff6b17868eb4d102497f6379a');
  assert.equal(await c.keyCommit(fill(32, 4)), '00f75e73152e240fef0f596cd552376f964723436e5f4f1efdd24bbc541d84cc');
  // The node keeps SHA-256 of the authenticator: the C++ LinkCheck(LinkAuthenticator(key)).
  assert.equal(c.hex(await c.sha256(await c.linkAuthenticator(fill(32, 1)))),
    'acbebf1d739a13094583346deffb2fe1c47fafac3ee7f00bd405b4a2bcd0712c');
  // A passphrase typed decomposed with white space around: trimmed, NFC, 600,000 rounds.
  const salt = hexOf('0247073b976dbaa45d2812846a857ecc5a9c9e739376d80010fde288923280fb');
  const typed = '  pa\u0308ss \n';
  assert.equal(c.normalizePassphrase(typed), 'p\u00e4ss');
  assert.equal(c.hex(await c.passKey(c.normalizePassphrase(typed), salt)),
    '03c398bd400870e4fbd62714658b24c68124428d82b4897e5eb0313acb03a818');
  assert.deepEqual(await c.passKey('', salt), new Uint8Array(32));
  assert.equal(c.normalizePassphrase('\u3000\u00a0x\u2029'), 'x');
});

test('Base64 is read strictly', () => {
  const cases = [
    ['AAEC', [0, 1, 2]], ['AAE=', [0, 1]], ['', []],
    ['AAE', null], ['AA=E', null], ['AA\nEC', null], ['AA-_', null], [7, null],
  ];
  for (const [s, want] of cases) assert.deepEqual(c.fromBase64(s), want && Uint8Array.from(want), String(s));
  const url = [['AAEC', [0, 1, 2]], ['-_8', [0xfb, 0xff]], ['AAE=', null], ['A', null], ['AAF', null], ['+/8', null]];
  for (const [s, want] of url) assert.deepEqual(c.fromBase64URL(s), want && Uint8Array.from(want), s);
});

// A record sealed the way the sender's code seals one (BuildSecureMessage), here with WebCrypto.
async function seal(payload, linkKey, serverKey, pass) {
  const s = webcrypto.subtle;
  const aes = async (key, iv, data) => new Uint8Array(await s.encrypt({name: 'AES-GCM', iv},
    await s.importKey('raw', key, 'AES-GCM', false, ['encrypt']), data));
  const contentKey = fill(32, 0x5a), iv = fill(12, 7), wrapIv = fill(12, 9);
  const ct = await aes(contentKey, iv, new TextEncoder().encode(JSON.stringify(payload)));
  const hash = await c.contentHash(iv, ct);
  const open = await c.openKey(linkKey, serverKey, await c.passKey(c.normalizePassphrase(pass), hash));
  const wrap = c.concat(wrapIv, await aes(open, wrapIv, contentKey));
  return {iv: c.toBase64(iv), ct: c.toBase64(ct), wrap_link: c.toBase64(wrap), key_commit: await c.keyCommit(contentKey)};
}

test('a record opens with its keys, and says why it does not otherwise', async () => {
  const link = fill(32, 1), server = fill(32, 2);
  const payload = {subject: 'Quarterly figures', body: 'Hello', attachments: []};
  const r = await seal(payload, link, server, '');
  const ok = await c.openRecord(r, link, server, '');
  assert.equal(ok.how, 'ok');
  assert.deepEqual(ok.payload, payload);
  assert.equal(ok.hash.length, 32);

  const locked = await seal(payload, link, server, 'pa\u0308ss');
  assert.equal((await c.openRecord(locked, link, server, '')).how, 'wrong');
  assert.equal((await c.openRecord(locked, link, server, c.normalizePassphrase(' p\u00e4ss '))).how, 'ok');

  const flip = (b64, i) => { const b = c.fromBase64(b64); b[i] ^= 1; return c.toBase64(b); };
  const cases = [
    ['another link key', r, fill(32, 3), server, 'wrong'],
    ['another server key', r, link, fill(32, 3), 'wrong'],
    ['a changed ciphertext', {...r, ct: flip(r.ct, 0)}, link, server, 'broken'],
    ['a commitment to another key', {...r, key_commit: 'b'.repeat(64)}, link, server, 'broken'],
    ['a short wrap', {...r, wrap_link: c.toBase64(fill(59, 0))}, link, server, 'broken'],
    ['no server key', r, link, null, 'broken'],
    ['an iv of 16 bytes', {...r, iv: c.toBase64(fill(16, 7))}, link, server, 'broken'],
  ];
  for (const [what, rec, l, sk, want] of cases) assert.equal((await c.openRecord(rec, l, sk, '')).how, want, what);
  // With a password the content hash salts the pass key: a changed ciphertext cannot be told
  // from a wrong password, unless the hash comes from the first try (as the viewer keeps it).
  const pass = c.normalizePassphrase('p\u00e4ss');
  const first = await c.openRecord(locked, link, server, 'wrong one');
  assert.equal(first.how, 'wrong');
  assert.equal((await c.openRecord({...locked, ct: flip(locked.ct, 0)}, link, server, pass)).how, 'wrong');
  assert.equal((await c.openRecord({...locked, ct: flip(locked.ct, 0)}, link, server, pass, first.hash)).how, 'broken');
});

test('file names are made safe to save', () => {
  const cases = [
    ['invoice.pdf', 'invoice.pdf'], ['../../etc/passwd', 'passwd'], ['C:\\Users\\x\\a.exe', 'a.exe'],
    ['..hidden', 'hidden'], ['report\u202Efdp.exe', 'reportfdp.exe'], ['a\u0000b\nc.txt', 'abc.txt'],
    ['', 'file'], ['...', 'file'], [null, 'file'], ['x'.repeat(300) + '.txt', 'x'.repeat(116) + '.txt'],
    ['é'.repeat(200), 'é'.repeat(120)],
  ];
  for (const [name, want] of cases) assert.equal(safeName(name), want, String(name));
  for (const [name] of cases) assert.equal(safeName(safeName(name)), safeName(name));
});

test('dates are written one way, on the page and in the viewer', async () => {
  const {fmtDate, fmtTime} = await import('../../../src/app/static/js/dates.js');
  assert.equal(fmtDate('2026-12-29T12:00:00Z'), '29 Dec 2026');
  assert.equal(fmtDate('2026-12-29T12:00:00.123456789Z'), '29 Dec 2026');  // the program's nanoseconds
  assert.match(fmtTime('2026-12-29T12:00:00Z'), /^29 Dec 2026, \d\d:\d\d$/);
  assert.equal(fmtDate('not a date'), 'not a date');
  assert.equal(fmtTime(undefined), '');
});
