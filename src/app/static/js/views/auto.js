// Automatic protection: the outgoing proxy, the incoming watcher and start at login. Their state
// is polled while the tab is shown in the main view.
import {$, setText, show, busy, onSubmit} from '../dom.js';
import {errText, num, sentence} from '../text.js';
import {api} from '../api.js';
import {onView} from '../state.js';
import {onTab, currentTab} from './tabs.js';
import {loadImapProxy, fillServer, onImapProxyChange} from './imapproxy.js';
import {loadActivity} from './activity.js';

let timer = null;
function stop() { clearInterval(timer); timer = null; }

export function startAutoPoll() {
  stop();
  load();
  timer = setInterval(load, 5000);
}
// Called by the main view each time it is drawn.
export function resumeAutoPoll() { if (currentTab() === 'auto') startAutoPoll(); }

onView((name) => { if (name !== 'main') stop(); });
onTab((name) => {
  stop();
  if (name === 'auto') { loadAutostart(); startAutoPoll(); }
});

async function load() {
  const [p, w] = await Promise.all([api('/api/proxy/status'), api('/api/watch/status')]);
  if (errText(p)) setText('proxy-last', errText(p));
  else {
    const on = !!p.running;
    setText('proxy-state', on ? 'Automatic protection is on' : 'Automatic protection is off');
    $('proxy-state').className = on ? 'state on' : 'state';
    const listen = typeof p.listen === 'string' && p.listen ? p.listen : '127.0.0.1:1025';
    const cut = listen.lastIndexOf(':');
    setText('proxy-host', cut > 0 ? listen.slice(0, cut) : '127.0.0.1');
    setText('proxy-port', cut > 0 ? listen.slice(cut + 1) : '1025');
    show('proxy-howto', on);
    // The running proxy's upstream fills an empty form, so a new page shows what is in use.
    const up = typeof p.upstream === 'string' ? p.upstream : '';
    const upCut = up.lastIndexOf(':');
    if (upCut > 0 && !$('proxy-host-in').value && !$('proxy-port-in').value) {
      $('proxy-host-in').value = up.slice(0, upCut);
      $('proxy-port-in').value = up.slice(upCut + 1);
    }
    setText('ps-sent', num(p.sent)); setText('ps-signed', num(p.signed)); setText('ps-encrypted', num(p.encrypted));
    setText('ps-secure', num(p.secure)); setText('ps-raw', num(p.passed_raw));
    setText('proxy-last', typeof p.last_error === 'string' && p.last_error ? 'Last issue: ' + p.last_error : '');
    $('proxy-stop').disabled = !on;
    // Turning on again is how changed settings take effect.
    $('proxy-start').textContent = on ? 'Apply changed settings' : 'Turn on automatic protection';
    $('proxy-start').classList.toggle('second', on);
    // Offered where the program has the choice, once there are outgoing settings to keep it with.
    const held = p.send_unprotected_when_locked;
    show('proxy-locked-box', typeof held === 'boolean' && (on || upCut > 0));
    if (typeof held === 'boolean' && !$('proxy-locked').disabled) $('proxy-locked').checked = held;
  }
  if (errText(w)) setText('watch-last', errText(w));
  else {
    const st = w.stats && typeof w.stats === 'object' ? w.stats : {};
    const on = !!st.running;
    setText('watch-state', on ? 'Checking incoming mail' : 'Not checking incoming mail');
    $('watch-state').className = on ? 'state on' : 'state';
    setText('ws-checked', num(st.checked)); setText('ws-verified', num(st.verified)); setText('ws-signed', num(st.signed));
    setText('ws-tampered', num(st.tampered)); setText('ws-suspicious', num(st.suspicious));
    setText('watch-last', typeof st.last_error === 'string' && st.last_error ? 'Last issue: ' + st.last_error : '');
    const set = w.settings && typeof w.settings === 'object' ? w.settings : null;
    if (set) {
      if (!$('watch-host').value && set.host) $('watch-host').value = set.host;
      if (!$('watch-port').value && set.port) $('watch-port').value = set.port;
      if (!$('watch-user').value && set.username) $('watch-user').value = set.username;
    }
    setText('watch-saved', set && w.have_password ? 'A saved password is used when you leave the password field empty.' : '');
    $('watch-stop').disabled = !on;
  }
  await Promise.all([loadImapProxy(errText(w) ? null : w), loadActivity()]);
}

async function loadAutostart() {
  const r = await api('/api/autostart');
  if (errText(r)) { setText('autostart-err', errText(r)); return; }
  $('autostart').checked = !!r.enabled;
  $('autostart').disabled = r.supported === false;
}
$('autostart').addEventListener('change', async () => {
  const box = $('autostart');
  setText('autostart-err', '');
  box.disabled = true;
  const r = await api('/api/autostart', {enable: box.checked});
  box.disabled = false;
  if (errText(r)) { setText('autostart-err', errText(r)); box.checked = !box.checked; return; }
  box.checked = !!r.enabled;
  box.disabled = r.supported === false;
});

$('discover-go').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('discover-found', ''); setText('discover-warn', ''); setText('proxy-err', '');
  const s = await api('/api/status');
  if (errText(s)) { setText('proxy-err', errText(s)); return; }
  const r = await api('/api/discover', {email: s.email || ''});
  if (errText(r)) { setText('proxy-err', errText(r)); return; }
  if (!r.found || !r.settings || typeof r.settings !== 'object') {
    setText('discover-found', 'No settings found' + (typeof r.reason === 'string' && r.reason ? ': ' + sentence(r.reason) : '.') + ' Ask your mail provider for its outgoing server.');
    return;
  }
  const m = r.settings;
  $('proxy-host-in').value = m.smtp_host || '';
  $('proxy-port-in').value = m.smtp_port || '';
  $('proxy-tls').checked = !!m.implicit_tls;
  setText('discover-found', 'Found: ' + (m.provider || '') + ' (' + (m.source === 'builtin' ? 'known provider' : String(m.source || '')) + ')');
  setText('discover-warn', typeof m.app_password_note === 'string' ? m.app_password_note : '');
  if (m.imap_host) fillServer(m.imap_host, m.imap_port || 993);
  if (!$('watch-host').value && m.imap_host) {
    $('watch-host').value = m.imap_host;
    $('watch-port').value = m.imap_port || 993;
    if (!$('watch-user').value) $('watch-user').value = s.email || '';
  }
}));

onSubmit($('proxy-form'), async () => {
  setText('proxy-err', '');
  const host = $('proxy-host-in').value.trim();
  const port = parseInt($('proxy-port-in').value, 10);
  if (!host || !(port > 0 && port < 65536)) { setText('proxy-err', 'Enter your outgoing mail server and its port, or press Find my settings.'); return; }
  const r = await api('/api/proxy/start', {host, port, implicittls: $('proxy-tls').checked, listenport: 1025});
  if (errText(r)) setText('proxy-err', errText(r));
  await load();
});
$('proxy-locked').addEventListener('change', async () => {
  const box = $('proxy-locked');
  setText('proxy-locked-err', '');
  box.disabled = true;
  const r = await api('/api/proxy/settings', {sendunprotectedwhenlocked: box.checked});
  box.disabled = false;
  if (errText(r)) { setText('proxy-locked-err', errText(r)); box.checked = !box.checked; return; }
  if (typeof r.send_unprotected_when_locked === 'boolean') box.checked = r.send_unprotected_when_locked;
});
onImapProxyChange(load);
$('proxy-stop').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('proxy-err', '');
  const r = await api('/api/proxy/stop', {});
  if (errText(r)) setText('proxy-err', errText(r));
  await load();
}));

onSubmit($('watch-form'), async () => {
  setText('watch-err', '');
  const port = parseInt($('watch-port').value, 10);
  const r = await api('/api/watch/start', {host: $('watch-host').value.trim(), port: port > 0 ? port : 993,
    username: $('watch-user').value.trim(), password: $('watch-pass').value});
  if (errText(r)) setText('watch-err', errText(r)); else $('watch-pass').value = '';
  await load();
});
$('watch-stop').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
  setText('watch-err', '');
  const r = await api('/api/watch/stop', {});
  if (errText(r)) setText('watch-err', errText(r));
  await load();
}));
