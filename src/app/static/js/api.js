// The one way to call the program, with the session's token.
import {state, showGone} from './state.js';

const CODE_RE = /(?:^#|&)c=([0-9a-f]{32})(?=&|$)/;
const TEXT = {
  notRunning: 'Corvane is not running any more. Open it again from its icon; it opens a new page.',
  restarted: 'Corvane was restarted since this page opened. Open it again from its icon; it opens a new page, and you can close this one.',
  notOpened: 'This page was not opened by Corvane, or its link was already used. Open Corvane again from its icon.'
};

let token = null;
try { token = sessionStorage.getItem('cvnToken'); } catch (e) { token = null; }

function forgetToken() {
  token = null;
  try { sessionStorage.removeItem('cvnToken'); } catch (e) { /* storage off */ }
}

// True when the address carries a one-time code (a new address typed into this same tab).
export const hasCode = () => CODE_RE.test(location.hash);

// Trades the one-time code in the address for the session's token, once.
export async function startSession() {
  const m = CODE_RE.exec(location.hash);
  if (!m) return;
  history.replaceState(null, '', location.pathname);
  try {
    const r = await fetch('/api/session', {method: 'POST', cache: 'no-store', credentials: 'omit',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({code: m[1]})});
    let t = null;
    if (r.ok) { const v = await r.json(); if (v && typeof v.token === 'string' && v.token) t = v.token; }
    if (t) { token = t; try { sessionStorage.setItem('cvnToken', t); } catch (e) { /* storage off */ } }
    else forgetToken();
  } catch (e) { forgetToken(); }
}

// GET without fields, POST with them. It never throws: failures come back as {error}.
export async function api(path, fields) {
  if (state.view === 'gone') return {error: 'not allowed'};
  const init = {headers: {'X-Corvane': token || ''}, cache: 'no-store', credentials: 'omit'};
  if (fields !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(fields);
  }
  let res, body;
  try {
    res = await fetch(path, init);
    body = await res.text();
  } catch (e) {
    showGone(TEXT.notRunning);
    return {error: 'Corvane is not running.'};
  }
  if (res.status === 403) {
    showGone(token ? TEXT.restarted : TEXT.notOpened);
    return {error: 'not allowed'};
  }
  try {
    const v = JSON.parse(body);
    if (v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) { /* not JSON */ }
  return {error: 'Corvane gave an answer this page could not read (HTTP ' + res.status + ').'};
}

// Asks the program to stop; its answer may never come, as it is going away.
export async function quit() {
  try {
    await fetch('/api/quit', {method: 'POST', cache: 'no-store', credentials: 'omit',
      headers: {'X-Corvane': token || '', 'Content-Type': 'application/json'}, body: '{}'});
  } catch (e) { /* it is going away: expected */ }
  forgetToken();
}
