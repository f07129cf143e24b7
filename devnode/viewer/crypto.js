// The secure message's cryptography, as the sender's program does it: the derivations of the
// link authenticator, content hash, pass key, open key and key commitment, and opening a record
// with WebCrypto. Pure functions of their inputs; nothing is kept.
const utf8 = new TextEncoder();
const subtle = globalThis.crypto && globalThis.crypto.subtle;

export const TAG_AUTH = 'corvane-secure-link-auth:v1';
export const TAG_CONTENT = 'corvane-secure-content:v1';
export const TAG_PASS = 'corvane-secure-pass:v1';
export const TAG_OPEN = 'corvane-secure-open:v1';
export const TAG_COMMIT = 'corvane-secure-ck:v1';
export const PASS_ROUNDS = 600000;

// True when this browser can do the work at all.
export const haveCrypto = () => !!subtle;

// ---- bytes ----
export function concat(...parts) {
  const list = parts.map((p) => (typeof p === 'string' ? utf8.encode(p) : p));
  const out = new Uint8Array(list.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of list) { out.set(p, at); at += p.length; }
  return out;
}
export function u32be(n) { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; }
export function hex(bytes) { return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''); }
function fromBinary(s) { const b = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
// Standard Base64 with padding; null when it is not that.
export function fromBase64(s) {
  if (typeof s !== 'string' || s.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  try { return fromBinary(atob(s)); } catch (e) { return null; }
}
// URL-safe Base64 without padding, read strictly: it must give back exactly the same text.
export function fromBase64URL(s) {
  if (!/^[A-Za-z0-9_-]*$/.test(s) || s.length % 4 === 1) return null;
  let std = s.replace(/-/g, '+').replace(/_/g, '/');
  while (std.length % 4) std += '=';
  const b = fromBase64(std);
  if (!b || toBase64(b).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '') !== s) return null;
  return b;
}
export async function sha256(bytes) { return new Uint8Array(await subtle.digest('SHA-256', bytes)); }
async function sha512(bytes) { return new Uint8Array(await subtle.digest('SHA-512', bytes)); }
async function aesOpen(key, iv, data) {
  const k = await subtle.importKey('raw', key, {name: 'AES-GCM'}, false, ['decrypt']);
  return new Uint8Array(await subtle.decrypt({name: 'AES-GCM', iv, tagLength: 128}, k, data));
}

// ---- the derivations of a secure message ----
// What the server is shown of the link key: the key itself never leaves the page.
export async function linkAuthenticator(linkKey) { return sha256(concat(TAG_AUTH, linkKey)); }
export async function contentHash(iv, ct) {
  return (await sha512(concat(TAG_CONTENT, u32be(iv.length), iv, u32be(ct.length), ct))).slice(0, 32);
}
// Trimmed of Unicode white space (the White_Space property, as the sender's program trims), then NFC.
export function normalizePassphrase(text) {
  const ws = '[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
  return String(text).replace(new RegExp('^' + ws + '+|' + ws + '+$', 'g'), '').normalize('NFC');
}
// 32 zero bytes without a passphrase, else PBKDF2-SHA-256 over the tagged content hash.
export async function passKey(pass, salt) {
  if (pass === '') return new Uint8Array(32);
  const k = await subtle.importKey('raw', utf8.encode(pass), 'PBKDF2', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits(
    {name: 'PBKDF2', hash: 'SHA-256', salt: concat(TAG_PASS, salt), iterations: PASS_ROUNDS}, k, 256));
}
export async function openKey(linkKey, serverKey, passKeyBytes) {
  return sha256(concat(TAG_OPEN, linkKey, serverKey, passKeyBytes));
}
export async function keyCommit(contentKey) { return hex(await sha256(concat(TAG_COMMIT, contentKey))); }

// Opens a secure message record (its JSON fields iv, ct, wrap_link, key_commit) with the link
// key, the server key and the passphrase ('' for none). `hash` is the record's content hash when
// already worked out (it is the same for every passphrase tried). Resolves with
//   {how: 'ok', payload, hash}  the decrypted JSON object
//   {how: 'wrong', hash}        the key does not unwrap (the passphrase, if any)
//   {how: 'broken', hash}       the record does not hold together
export async function openRecord(r, linkKey, serverKey, pass, hash) {
  const iv = fromBase64(r.iv), ct = fromBase64(r.ct), wrap = fromBase64(r.wrap_link);
  if (!iv || iv.length !== 12 || !ct || ct.length < 16 || !wrap || wrap.length !== 60 ||
      typeof r.key_commit !== 'string' || !serverKey || serverKey.length !== 32) return {how: 'broken', hash: hash || null};
  if (!hash) hash = await contentHash(iv, ct);
  const open = await openKey(linkKey, serverKey, await passKey(pass, hash));
  let key;
  try { key = await aesOpen(open, wrap.slice(0, 12), wrap.slice(12)); } catch (e) { return {how: 'wrong', hash}; }
  if (key.length !== 32) return {how: 'broken', hash};
  if (await keyCommit(key) !== r.key_commit.toLowerCase()) return {how: 'broken', hash};
  let plain;
  try { plain = await aesOpen(key, iv, ct); } catch (e) { return {how: 'broken', hash}; }
  try {
    const p = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(plain));
    if (!p || typeof p !== 'object' || Array.isArray(p)) return {how: 'broken', hash};
    return {how: 'ok', payload: p, hash};
  } catch (e) { return {how: 'broken', hash}; }
}
