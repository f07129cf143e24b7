// Reading values out of answers and writing them for people.

// The error of an answer as a sentence: the program's own short reasons ("wrong passphrase")
// start with a capital and end with a full stop, like the page's.
export const errText = (r) => (r && typeof r.error === 'string' && r.error) ? asSentence(r.error) : '';
export function asSentence(t) {
  // An address that starts the sentence keeps its own spelling.
  if (/^[a-z]/.test(t) && !/^\S*@/.test(t)) t = t.charAt(0).toUpperCase() + t.slice(1);
  return /[A-Za-z0-9)\]"'”]$/.test(t) ? t + '.' : t;
}
export const num = (v) => (typeof v === 'number' && isFinite(v)) ? v : 0;

// Ends a sentence taken from an answer, which may or may not carry its own full stop.
export const sentence = (t) => /[.!?…]$/.test(t) ? t : t + '.';

export {fmtDate, fmtTime} from './dates.js';

export function sizeText(n) {
  if (n < 1000) return n + ' bytes';
  if (n < 1000000) return (n / 1000).toFixed(n < 10000 ? 1 : 0) + ' kB';
  return (n / 1000000).toFixed(1) + ' MB';
}
