// Reading protected mail: the local IMAP proxy that the mail program reads the mailbox through.
// Its state is loaded with the rest of Automatic protection (auto.js polls it).
import {$, el, setText, show, busy, onSubmit} from '../dom.js';
import {errText, num, fmtTime} from '../text.js';
import {api} from '../api.js';

// How the verdict counters are named on the page, in this order; others follow as they come.
const OUTCOMES = [['verified', 'Verified'], ['signed_claimed', 'Signed'], ['tampered', 'ALTERED'],
  ['suspicious', 'Suspicious'], ['could_not_check', 'Not checked'], ['unprotected', 'Unprotected']];
let loaded = null;  // load(), once the module below is ready

// `watch` is the watcher's status answer: its server fills an empty form.
export async function loadImapProxy(watch) {
  const p = await api('/api/imapproxy/status');
  if (errText(p)) {
    // A program without the proxy answers that it has no such route: the section is not offered.
    show('imapproxy-section', !/HTTP 404|no such/i.test(errText(p)));
    setText('imapproxy-last', errText(p));
    return;
  }
  show('imapproxy-section', true);
  const on = !!p.running;
  setText('imapproxy-state', on ? 'Your mail program can read protected mail' : 'Off');
  $('imapproxy-state').className = on ? 'state on' : 'state';
  const listen = typeof p.listen === 'string' && p.listen ? p.listen : '127.0.0.1:1143';
  const cut = listen.lastIndexOf(':');
  setText('imapproxy-host', cut > 0 ? listen.slice(0, cut) : '127.0.0.1');
  setText('imapproxy-port', cut > 0 ? listen.slice(cut + 1) : '1143');
  show('imapproxy-howto', on);
  const up = typeof p.upstream === 'string' ? p.upstream : '';
  const upCut = up.lastIndexOf(':');
  if (!$('imapproxy-host-in').value && !$('imapproxy-port-in').value) {
    // What runs, else what the watcher uses: the same mailbox either way.
    const set = watch && watch.settings && typeof watch.settings === 'object' ? watch.settings : null;
    if (upCut > 0) fillServer(up.slice(0, upCut), up.slice(upCut + 1));
    else if (set && set.host) fillServer(set.host, set.port || 993);
  }
  const stats = $('imapproxy-stats');
  stats.replaceChildren(stat('Connections', num(p.connections)), stat('Opened', num(p.opened)));
  const verdicts = p.verdicts && typeof p.verdicts === 'object' ? p.verdicts : {};
  const names = new Map(OUTCOMES);
  const order = [...OUTCOMES.map(([k]) => k), ...Object.keys(verdicts).filter((k) => !names.has(k)).sort()];
  for (const k of order) if (num(verdicts[k]) > 0) stats.append(stat(names.get(k) || k.replace(/_/g, ' '), num(verdicts[k])));
  const last = typeof p.last_error === 'string' && p.last_error ? 'Last issue: ' + p.last_error +
    (typeof p.last_time === 'string' && p.last_time ? ' (' + fmtTime(p.last_time) + ')' : '') : '';
  setText('imapproxy-last', last);
  $('imapproxy-stop').disabled = !on;
  $('imapproxy-start').textContent = on ? 'Apply changed settings' : 'Read through Corvane';
  $('imapproxy-start').classList.toggle('second', on);
}

function stat(name, value) { return el('div', null, el('dt', null, name), el('dd', null, String(value))); }

// Fills the server fields when they are empty (from discovery or the watcher's settings).
export function fillServer(host, port) {
  if ($('imapproxy-host-in').value) return;
  $('imapproxy-host-in').value = host;
  $('imapproxy-port-in').value = port;
  $('imapproxy-tls').checked = Number(port) !== 143;
}

export function onImapProxyChange(fn) { loaded = fn; }

onSubmit($('imapproxy-form'), async () => {
  setText('imapproxy-err', '');
  const host = $('imapproxy-host-in').value.trim();
  const port = parseInt($('imapproxy-port-in').value, 10);
  const listen = $('imapproxy-listen').value.trim() === '' ? 0 : parseInt($('imapproxy-listen').value, 10);
  if (!host || !(port > 0 && port < 65536)) { setText('imapproxy-err', 'Enter your incoming mail server and its port, or press Find my settings above.'); return; }
  if (!(listen >= 0 && listen < 65536)) { setText('imapproxy-err', 'The port for your mail program is a number up to 65535; leave it empty for 1143.'); return; }
  const r = await api('/api/imapproxy/start', {host, port, implicittls: $('imapproxy-tls').checked, listenport: listen});
  if (errText(r)) setText('imapproxy-err', errText(r));
  if (loaded) await loaded();
});
$('imapproxy-stop').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('imapproxy-err', '');
  const r = await api('/api/imapproxy/stop', {});
  if (errText(r)) setText('imapproxy-err', errText(r));
  if (loaded) await loaded();
}));
