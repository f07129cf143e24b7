// Reading values out of answers and writing them for people.

export const errText = (r) => (r && typeof r.error === 'string' && r.error) ? r.error : '';
export const num = (v) => (typeof v === 'number' && isFinite(v)) ? v : 0;

// Ends a sentence taken from an answer, which may or may not carry its own full stop.
export const sentence = (t) => /[.!?…]$/.test(t) ? t : t + '.';

export function fmtDate(s) {
  if (typeof s !== 'string' || !s) return '';
  const d = new Date(s.replace(/(\.\d{3})\d+/, '$1'));
  if (isNaN(d.getTime())) return s;
  return d.toLocaleDateString(undefined, {year: 'numeric', month: 'short', day: 'numeric'});
}

export function sizeText(n) {
  if (n < 1000) return n + ' bytes';
  if (n < 1000000) return (n / 1000).toFixed(n < 10000 ? 1 : 0) + ' kB';
  return (n / 1000000).toFixed(1) + ' MB';
}
