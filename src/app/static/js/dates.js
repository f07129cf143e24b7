// Dates written one way on the page and in the secure viewer, which has this file built in.

// As the verdicts write them: "29 Dec 2026", with the time
// "29 Dec 2026, 18:11" in this computer's time zone.
const DAY = new Intl.DateTimeFormat('en-GB', {day: 'numeric', month: 'short', year: 'numeric'});
const TIME = new Intl.DateTimeFormat('en-GB', {hour: '2-digit', minute: '2-digit', hourCycle: 'h23'});
function parseDate(s) {
  if (typeof s !== 'string' || !s) return null;
  const d = new Date(s.replace(/(\.\d{3})\d+/, '$1'));
  return isNaN(d.getTime()) ? null : d;
}
export function fmtDate(s) {
  const d = parseDate(s);
  return d ? DAY.format(d) : (typeof s === 'string' ? s : '');
}
export function fmtTime(s) {
  const d = parseDate(s);
  return d ? DAY.format(d) + ', ' + TIME.format(d) : (typeof s === 'string' ? s : '');
}

